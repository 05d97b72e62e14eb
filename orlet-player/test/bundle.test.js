// Checks the real build output in dist/: exactly the files the program embeds,
// and every reference between them pointing at a file that exists.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { beforeAll, describe, expect, it } from 'vitest';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));
const HASH = '[A-Za-z0-9_-]{8}';

function listFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? listFiles(join(dir, e.name)) : ['/' + relative(dist, join(dir, e.name))],
  );
}

const KINDS = [
  ['page', /^\/index\.html$/],
  ['page icon', /^\/favicon\.svg$/],
  ['phone icon', /^\/apple-touch-icon\.png$/],
  ['main script', new RegExp(`^/assets/index-${HASH}\\.js$`)],
  ['style sheet', new RegExp(`^/assets/index-${HASH}\\.css$`)],
  ['guide worker', new RegExp(`^/assets/epgWorker-${HASH}\\.js$`)],
  ['catalogue worker', new RegExp(`^/assets/libraryWorker-${HASH}\\.js$`)],
  ['flag file', new RegExp(`^/assets/IO-${HASH}\\.svg$`)],
  ['Outfit 300', new RegExp(`^/assets/Outfit_300Light-${HASH}\\.ttf$`)],
  ['Outfit 400', new RegExp(`^/assets/Outfit_400Regular-${HASH}\\.ttf$`)],
  ['Outfit 500', new RegExp(`^/assets/Outfit_500Medium-${HASH}\\.ttf$`)],
  ['Outfit 600', new RegExp(`^/assets/Outfit_600SemiBold-${HASH}\\.ttf$`)],
];

let files = [];
const byKind = {};
const text = (path) => readFileSync(join(dist, path), 'utf8');

beforeAll(() => {
  if (!existsSync(join(dist, 'index.html'))) throw new Error('dist/ is missing: run `npm run build` first');
  files = listFiles(dist).sort();
  for (const [kind, pattern] of KINDS) byKind[kind] = files.filter((f) => pattern.test(f));
});

describe('the build output', () => {
  it('holds exactly one file of each of the twelve kinds', () => {
    expect(files).toHaveLength(12);
    for (const [kind] of KINDS) expect(byKind[kind], kind).toHaveLength(1);
  });

  it('writes the page as the program serves it', () => {
    const html = text('/index.html');
    const main = byKind['main script'][0];
    const css = byKind['style sheet'][0];
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<meta charset="UTF-8"/i);
    expect(html).toContain(
      '<meta name="viewport" content="width=device-width, initial-scale=1.0, viewport-fit=cover"',
    );
    expect(html).toContain('<meta name="theme-color" content="#0B1620"');
    expect(html).toContain('<link rel="icon" type="image/svg+xml" href="/favicon.svg"');
    expect(html).toContain('<title>Quorvellan</title>');
    const head = html.slice(0, html.indexOf('</head>'));
    expect(head).toContain(`<script type="module" crossorigin src="${main}"></script>`);
    expect(head).toContain(`<link rel="stylesheet" crossorigin href="${css}">`);
    const body = html.slice(html.indexOf('<body>') + '<body>'.length, html.indexOf('</body>'));
    expect(body.trim()).toBe('<div id="root"></div>');
  });

  it('lets the main script start both workers as modules and show the flag file', () => {
    const js = text(byKind['main script'][0]);
    for (const kind of ['guide worker', 'catalogue worker']) {
      const path = byKind[kind][0];
      expect(js).toMatch(
        new RegExp(`new Worker\\(new URL\\("${path}",import\\.meta\\.url\\),\\{type:"module"\\}\\)`),
      );
    }
    expect(js).toContain(`"${byKind['flag file'][0]}"`);
  });

  it('loads the four Outfit faces from the style sheet with swap', () => {
    const css = text(byKind['style sheet'][0]);
    const faces = css.match(/@font-face\{[^}]*\}/g) ?? [];
    expect(faces).toHaveLength(4);
    for (const [weight, kind] of [
      [300, 'Outfit 300'],
      [400, 'Outfit 400'],
      [500, 'Outfit 500'],
      [600, 'Outfit 600'],
    ]) {
      const face = faces.find((f) => f.includes(`url(${byKind[kind][0]})`));
      expect(face, kind).toBeDefined();
      expect(face).toMatch(/font-family:Outfit[;}]/);
      expect(face).toContain(`font-weight:${weight}`);
      expect(face).toContain('font-display:swap');
    }
  });

  it('refers only to files that exist, and nothing refers to the phone icon', () => {
    const referrers = ['/index.html', byKind['main script'][0], byKind['style sheet'][0]];
    const referenced = new Set();
    for (const f of referrers) {
      for (const m of text(f).matchAll(/\/(?:assets\/[\w.-]+|favicon\.svg|apple-touch-icon\.png)/g)) {
        referenced.add(m[0]);
      }
    }
    for (const path of referenced) expect(files, `${path} is referred to`).toContain(path);
    for (const path of files.filter((f) => f !== '/index.html' && f !== '/apple-touch-icon.png')) {
      expect(referenced, `${path} is used`).toContain(path);
    }
    expect(referenced).not.toContain('/apple-touch-icon.png');
  });

  it('ships icons of the right formats', () => {
    const png = readFileSync(join(dist, 'apple-touch-icon.png'));
    expect(png.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
    expect(text('/favicon.svg')).toMatch(/^<svg [^>]*xmlns="http:\/\/www\.w3\.org\/2000\/svg"/);
  });
});
