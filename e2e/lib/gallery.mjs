// Builds the test-only gallery page (e2e/gallery/) with the web project's own
// Vite and React, and serves the result on a free loopback port.
import { createReadStream, mkdtempSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const galleryDir = fileURLToPath(new URL('../gallery/', import.meta.url));
const webProject = fileURLToPath(new URL('../../orlet-player/', import.meta.url));
const fromWebProject = createRequire(join(webProject, 'package.json'));
const load = async (name) => import(pathToFileURL(fromWebProject.resolve(name)).href);

export async function buildGallery() {
  const vite = await load('vite');
  const react = (await load('@vitejs/plugin-react')).default;
  const outDir = mkdtempSync(join(tmpdir(), 'quorvellan-gallery-'));
  const modules = join(webProject, 'node_modules');
  await vite.build({
    configFile: false,
    root: galleryDir,
    base: '/',
    logLevel: 'warn',
    plugins: [react()],
    // The gallery's own files reach React where the web project has it.
    resolve: { alias: { react: join(modules, 'react'), 'react-dom': join(modules, 'react-dom') } },
    build: { outDir, emptyOutDir: true, reportCompressedSize: false },
  });
  return outDir;
}

const TYPES = {
  '.html': 'text/html; charset=UTF-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.ttf': 'font/ttf',
  '.png': 'image/png',
};

export function serveDirectory(dir) {
  const root = resolve(dir);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    let size = -1;
    try {
      if (file.startsWith(root + sep)) size = statSync(file).isFile() ? statSync(file).size : -1;
    } catch {
      size = -1;
    }
    if (size < 0) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Content-Length': size });
    createReadStream(file).pipe(res);
  });
  return new Promise((ok) => {
    server.listen(0, '127.0.0.1', () => {
      ok({
        origin: `http://127.0.0.1:${server.address().port}`,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

// The built gallery on a loopback port; `stop` closes it and removes the build.
export async function startGallery() {
  const dir = await buildGallery();
  const served = await serveDirectory(dir);
  return {
    origin: served.origin,
    url: (query = '') => `${served.origin}/${query ? `?${query}` : ''}`,
    async stop() {
      await served.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Loads a gallery page and waits until it has mounted and taken its first
// focus.
export async function openGalleryPage(page, url) {
  await page.goto(url);
  await page.waitForFunction(() => window.__gallery?.ready);
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
}

// A short name of the focused element, read from the document: its test
// name, focus id or label.
export function focusedName(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    return el.getAttribute('data-case') ?? el.getAttribute('data-focus-id') ?? el.getAttribute('aria-label') ?? el.tagName;
  });
}
