// Test pages built from the web project's own source modules. The product
// bundle has no screen yet for what some tests drive, and a test adds nothing
// to it: an entry module under e2e/pages/ imports the real modules (npm
// packages included) and is bundled here with the web project's esbuild, then
// served to the page on the helper's origin, so /proxy/, local storage and
// IndexedDB are the page's own. Workers are the embedded ones. Pages that
// show screens need the web build's own handling of pictures and flags
// (`?raw`, `import.meta.glob`): they are bundled with the web project's Vite.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const webProject = fileURLToPath(new URL('../../orlet-player/', import.meta.url));
const pages = fileURLToPath(new URL('../pages/', import.meta.url));
const built = new Map();
const fromWebProject = createRequire(`${webProject}package.json`);

async function viteBundle(name) {
  const load = async (module) => import(pathToFileURL(fromWebProject.resolve(module)).href);
  const vite = await load('vite');
  const react = (await load('@vitejs/plugin-react')).default;
  const outDir = mkdtempSync(join(tmpdir(), 'quorvellan-page-'));
  const modules = join(webProject, 'node_modules');
  try {
    await vite.build({
      configFile: false,
      root: pages,
      logLevel: 'warn',
      plugins: [react()],
      resolve: { alias: { react: join(modules, 'react'), 'react-dom': join(modules, 'react-dom') } },
      define: { 'process.env.NODE_ENV': '"production"' },
      build: {
        outDir,
        emptyOutDir: true,
        reportCompressedSize: false,
        // One file: pictures and flags inline.
        assetsInlineLimit: () => true,
        rollupOptions: {
          input: `${pages}${name}.jsx`,
          output: { format: 'es', entryFileNames: 'page.js', inlineDynamicImports: true },
          preserveEntrySignatures: 'strict',
        },
      },
    });
    return readFileSync(join(outDir, 'page.js'), 'utf8');
  } finally {
    rmSync(outDir, { recursive: true, force: true });
  }
}

async function bundle(name, vite) {
  if (vite) {
    if (!built.has(`vite:${name}`)) built.set(`vite:${name}`, viteBundle(name));
    return built.get(`vite:${name}`);
  }
  if (!built.has(name)) {
    const esbuild = fromWebProject('esbuild');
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
        })
        .then((r) => r.outputFiles[0].text),
    );
  }
  return built.get(name);
}

// Serves e2e/pages/<name>.jsx as /__e2e/<name>.js to every page of `context`
// (`vite`: bundled with Vite).
export async function serveTestPages(context, { vite = false } = {}) {
  await context.route('**/__e2e/*.js', async (route) => {
    const name = new URL(route.request().url()).pathname.slice('/__e2e/'.length, -'.js'.length);
    if (!/^[\w-]+$/.test(name)) return route.fulfill({ status: 404, body: 'no such test page' });
    try {
      return route.fulfill({ status: 200, contentType: 'text/javascript', body: await bundle(name, vite) });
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
