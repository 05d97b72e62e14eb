// Test pages built from the web project's own source modules. The product
// bundle has no screen yet for what some tests drive, and a test adds nothing
// to it: an entry module under e2e/pages/ imports the real modules (npm
// packages included) and is bundled here with the web project's esbuild, then
// served to the page on the helper's origin, so /proxy/, local storage and
// IndexedDB are the page's own. Workers are the embedded ones.
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const webProject = fileURLToPath(new URL('../../orlet-player/', import.meta.url));
const pages = fileURLToPath(new URL('../pages/', import.meta.url));
const built = new Map();

// Vite's "?raw" imports (the logo's SVG text) as esbuild's text loader.
const rawImports = {
  name: 'raw',
  setup(build) {
    build.onResolve({ filter: /\?raw$/ }, (a) => ({ path: resolve(a.resolveDir, a.path.slice(0, -4)), namespace: 'raw' }));
    build.onLoad({ filter: /.*/, namespace: 'raw' }, async (a) => ({ contents: await readFile(a.path, 'utf8'), loader: 'text' }));
  },
};

// The bundled script of e2e/pages/<name>.jsx.
export async function bundle(name) {
  if (!built.has(name)) {
    const esbuild = createRequire(`${webProject}package.json`)('esbuild');
    built.set(
      name,
      esbuild
        .build({
          entryPoints: [`${pages}${name}.jsx`],
          bundle: true,
          format: 'esm',
          write: false,
          jsx: 'automatic',
          nodePaths: [`${webProject}node_modules`],
          define: { 'import.meta.env': '{}', 'process.env.NODE_ENV': '"production"' },
          logLevel: 'silent',
          plugins: [rawImports],
        })
        .then((r) => r.outputFiles[0].text),
    );
  }
  return built.get(name);
}

// Serves e2e/pages/<name>.jsx as /__e2e/<name>.js to every page of `context`.
export async function serveTestPages(context) {
  await context.route('**/__e2e/*.js', async (route) => {
    const name = new URL(route.request().url()).pathname.slice('/__e2e/'.length, -'.js'.length);
    if (!/^[\w-]+$/.test(name)) return route.fulfill({ status: 404, body: 'no such test page' });
    try {
      return route.fulfill({ status: 200, contentType: 'text/javascript', body: await bundle(name) });
    } catch (err) {
      return route.fulfill({ status: 500, contentType: 'text/plain', body: String(err?.message ?? err) });
    }
  });
}

// Opens the helper's page with its injected globals but without running the
// product's main script: the product's own screens would sign in and keep
// the user record beside the test module. The script stays readable with
// fetch (the embedded worker paths are read from it).
export async function openPageWithoutApp(page, origin) {
  await page.route(
    (url) => url.origin === origin && /^\/assets\/index-[\w-]+\.js$/.test(url.pathname),
    (route) =>
      route.request().resourceType() === 'script'
        ? route.fulfill({ status: 200, contentType: 'text/javascript', body: '' })
        : route.continue(),
  );
  await page.goto(`${origin}/`);
}

// Opens the helper's page (see openPageWithoutApp) and loads the test module
// `name` into it; returns the embedded worker paths the main script names.
export async function openTestPage(page, origin, name) {
  await openPageWithoutApp(page, origin);
  return page.evaluate(async (name) => {
    const main = document.querySelector('script[type="module"][src]').getAttribute('src');
    const source = await (await fetch(main)).text();
    const path = (worker) => source.match(new RegExp(`new Worker\\(new URL\\("(/assets/${worker}-[\\w-]{8}\\.js)"`))[1];
    window.__workers = { library: path('libraryWorker'), guide: path('epgWorker') };
    await import(`/__e2e/${name}.js`);
    return window.__workers;
  }, name);
}
