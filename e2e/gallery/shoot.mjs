// Screenshots of the gallery for looking at the theme by eye (not a test):
// every page at 1280x800 and at a narrow width, with and without the root
// class tv, from Chromium; and from WebKitGTK (the window's engine) at
// 1280x800, the window's minimum 960x600 and as a television (files
// named ...-wk-wide, -wk-min, -wk-tv).
//
//   node gallery/shoot.mjs OUT_DIR [page ...]
//   ENGINES=webkit node gallery/shoot.mjs OUT_DIR    (one engine only)
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { launchBrowser } from '../lib/browser.mjs';
import { startGallery } from '../lib/gallery.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';
import { launchWebKit, WEBKIT_SIZES } from '../lib/webkit.mjs';

const [out = 'gallery-shots', ...only] = process.argv.slice(2);
const PAGES = {
  widgets: 'page=widgets',
  list: 'page=list&rows=5000',
  grid: 'page=grid&posters=2000',
  dialog: 'page=grid&posters=40',
  player: 'page=player&part=menu',
  loader: 'page=player&part=loader',
};
const SIZES = [
  ['wide', 1280, 800],
  ['narrow', 700, 800],
  ['phone', 390, 780],
];

const engines = (process.env.ENGINES ?? 'chromium,webkit').split(',');
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

mkdirSync(resolve(out), { recursive: true });
const provider = await startTestProvider();
const gallery = await startGallery();
const browser = engines.includes('chromium') ? await launchBrowser() : null;
try {
  if (browser) await chromiumShots();
  if (engines.includes('webkit')) await webkitShots();
} finally {
  await browser?.close();
  await gallery.stop();
  await provider.stop();
}

async function webkitShots() {
  const wk = await launchWebKit();
  try {
    for (const [name, query] of Object.entries(PAGES)) {
      if (only.length && !only.includes(name)) continue;
      for (const [size, { width, height, tv }] of WEBKIT_SIZES) {
        await wk.setSize(width, height);
        await wk.navigate(gallery.url(`${query}&images=127.0.0.1:${provider.port}${tv ? '&tv=1' : ''}`));
        await wk.waitFor(() => window.__gallery?.ready);
        await wk.execute(() => document.fonts.ready.then(() => true));
        if (name === 'dialog') await wk.execute(() => window.__gallery.openDialog('plain'));
        // The first focus is placed a frame or two after "ready".
        await wk.waitFor(() => document.activeElement && document.activeElement !== document.body, { timeout: 5000 }).catch(() => {});
        await wk.press('ArrowDown');
        await pause(400);
        if (name === 'widgets') {
          const tall = await wk.execute(() => document.documentElement.scrollHeight);
          await wk.setSize(width, Math.min(tall, 4000));
          await pause(200);
        }
        const file = join(out, `${name}-${size}.png`);
        await wk.screenshot(file);
        console.log(file);
      }
    }
  } finally {
    await wk.close();
  }
}

async function chromiumShots() {
  for (const [name, query] of Object.entries(PAGES)) {
    if (only.length && !only.includes(name)) continue;
    for (const [size, width, height] of SIZES) {
      for (const tv of [false, true]) {
        await browser.page.setViewportSize({ width, height });
        await browser.page.goto(gallery.url(`${query}&images=127.0.0.1:${provider.port}${tv ? '&tv=1' : ''}`));
        await browser.page.waitForFunction(() => window.__gallery?.ready);
        await browser.page.evaluate(() => document.fonts.ready);
        if (name === 'dialog') await browser.page.evaluate(() => window.__gallery.openDialog('plain'));
        await browser.page.keyboard.press('ArrowDown');
        await browser.page.waitForTimeout(400);
        if (name === 'widgets') {
          // The whole page in one tall window, so that fixed backgrounds and
          // the bottom bar sit where a window of that height has them.
          const tall = await browser.page.evaluate(() => document.documentElement.scrollHeight);
          await browser.page.setViewportSize({ width, height: Math.min(tall, 8000) });
          await browser.page.waitForTimeout(200);
        }
        const file = join(out, `${name}-${size}${tv ? '-tv' : ''}.png`);
        await browser.page.screenshot({ path: file });
        console.log(file);
      }
    }
  }
}
