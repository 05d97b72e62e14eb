// Player start-up: the time from the play request to the first decoded
// frame (requestVideoFrameCallback) for live HLS, live MPEG-TS, films through
// /remux/ (640x360 and 1080p, cold and with their ends warmed), the direct
// MP4, and from a seek 15 minutes into a 20-minute film to the next frame; a plain <video>
// on the same direct MP4 through the proxy is the reference, measured in the
// same run. Headless Chromium against the real helper and the test provider;
// a fresh helper per scenario, so the pacing gate and the ends cache start
// empty. Prints figures; not a test. Build first (scripts/build), then:
//
//   cd e2e && node bench/player.bench.mjs [runs]
import { launchBrowser } from '../lib/browser.mjs';
import { makeFilms } from '../lib/films.mjs';
import { eventually, startHelper } from '../lib/helper.mjs';
import { openTestPage, serveTestPages } from '../lib/pageBundle.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';

const runs = Number(process.argv[2] ?? 5);
const median = (list) => [...list].sort((x, y) => x - y)[Math.floor(list.length / 2)];
const ms = (v) => `${Math.round(v)} ms`;

const dir = await makeFilms(['film.mkv', 'film1080.mkv', 'seek.mkv', 'direct.mp4']);
const provider = await startTestProvider(['--media-dir', dir]);
const browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
await serveTestPages(browser.context);
const { page } = browser;

// The page's time of the next decoded frame, from now.
const FIRST_FRAME = `new Promise((ok) => {
  const v = document.querySelector('.player video') ?? document.querySelector('video');
  v.requestVideoFrameCallback(() => ok(performance.now()));
})`;

async function openPage(helper) {
  await openTestPage(page, helper.origin, 'player');
}

// Play request to first frame, in the page's clock.
async function playerFirstFrame(helper, url, { live = false, warm = false } = {}) {
  await openPage(helper);
  if (warm) {
    await page.evaluate((u) => {
      window.playerTest.setMaxConnections(3);
      window.playerTest.helperUrls.warmVideo(u);
    }, url);
    // The ends arrive in the background; the movie page warms when it opens.
    await new Promise((r) => setTimeout(r, 1500));
  }
  return page.evaluate(
    async ([u, live, wait]) => {
      const t0 = performance.now();
      window.playerTest.open({ url: u, title: 'Bench', live });
      while (!document.querySelector('.player video')) await new Promise((r) => setTimeout(r, 2));
      const t1 = await eval(wait);
      return t1 - t0;
    },
    [url, live, FIRST_FRAME],
  );
}

async function plainVideoFirstFrame(helper, url) {
  await openPage(helper);
  return page.evaluate(
    async ([u, wait]) => {
      const v = document.createElement('video');
      v.muted = false;
      v.autoplay = true;
      document.body.append(v);
      const t0 = performance.now();
      v.src = `${window.__BRELLOWIND_HELPER__}?url=${encodeURIComponent(u)}`;
      const t1 = await eval(wait);
      return t1 - t0;
    },
    [url, FIRST_FRAME],
  );
}

async function seekToFrame(helper, url) {
  await openPage(helper);
  await page.evaluate((u) => window.playerTest.open({ url: u, title: 'Bench' }), url);
  await eventually(() => page.evaluate(() => window.playerTest.video().currentTime > 0.5), { timeout: 30000 });
  return page.evaluate(async (wait) => {
    const v = window.playerTest.video();
    const t0 = performance.now();
    v.currentTime = 900;
    const t1 = await eval(wait);
    return t1 - t0;
  }, FIRST_FRAME);
}

async function scenario(name, measure) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const helper = await startHelper();
    try {
      times.push(await measure(helper));
    } finally {
      await helper.stop();
    }
  }
  console.log(`${name.padEnd(44)} median ${ms(median(times)).padStart(8)}   (${times.map(ms).join(', ')})`);
  return median(times);
}

try {
  const film = (name) => `${provider.origin}/movie/u/p/${name}`;
  // The channels run before the first measurement, as a provider's would.
  await fetch(`${provider.origin}/channel/bench/index.m3u8`);
  console.log(`${runs} runs each; Chromium ${browser.context.browser()?.version() ?? ''}`.trim());
  const reference = await scenario('plain <video>, direct MP4 (reference)', (h) => plainVideoFirstFrame(h, `${provider.origin}/direct/direct`));
  const direct = await scenario('player, direct MP4', (h) => playerFirstFrame(h, `${provider.origin}/direct/direct`));
  await scenario('player, live HLS', (h) => playerFirstFrame(h, `${provider.origin}/channel/bench/index.m3u8`, { live: true }));
  await scenario('player, live MPEG-TS', (h) => playerFirstFrame(h, `${provider.origin}/live/u/p/bench.ts`, { live: true }));
  await scenario('player, /remux/ 640x360 Matroska, cold', (h) => playerFirstFrame(h, film('film.mkv')));
  await scenario('player, /remux/ 640x360 Matroska, warmed', (h) => playerFirstFrame(h, film('film.mkv'), { warm: true }));
  await scenario('player, /remux/ 1080p Matroska, cold', (h) => playerFirstFrame(h, film('film1080.mkv')));
  await scenario('player, /remux/ 1080p Matroska, warmed', (h) => playerFirstFrame(h, film('film1080.mkv'), { warm: true }));
  await scenario('player, /remux/ seek outside the buffer', (h) => seekToFrame(h, film('seek.mkv')));
  console.log(`player over plain <video> on the direct MP4: ${(direct / reference).toFixed(2)}x`);
} finally {
  await browser.close();
  await provider.stop();
}
