// The browse screens with a large catalogue, in headless Chromium on the
// signed-in app (the real helper, account server and the test provider's
// "huge" account: 50,000 channels, 200,000 films, 20,000 series and a guide
// of 500,000 programmes). Prints figures; not a test.
//
//   - main-thread long tasks (over 50 ms) from the page's start (the
//     catalogue in the cache) until the guide's programmes are on the live
//     TV screen (target: none over 200 ms);
//   - time from choosing a section (the key press) to the end of the first
//     frame that shows it;
//   - key to frame while the down key is held in the channel list and in the
//     film grid: for each press, the time from the key event to the end of
//     the next frame's rendering work (p50/p95; target p95 under 16 ms),
//     beside the same measure in the same run on the gallery's bare windowed
//     list and grid of the same lengths (the reference: how much the screens
//     add to the windowed lists, whatever else the machine is doing).
//
//   - the same held keys in WebKitGTK (the window's engine) on the same
//     account signed in there, beside Chromium's and the engine's floor (a
//     plain list of 360 focusable rows without a style sheet); run again,
//     saying so, when WebKitGTK's web process crashes under it.
//
//   cd e2e && node bench/browse.bench.mjs [--presses 300 --interval 33]
import { loadavg } from 'node:os';
import { launchBrowser } from '../lib/browser.mjs';
import { INTERVAL, PLAIN_LIST_PAGE, PRESSES, againAfterWebKitCrash, holdDownInWebKit, ms, recordKeys, percentile, webkitLine } from './figures.mjs';
import { startBrowseApp } from '../lib/browseApp.mjs';
import { openGalleryPage, startGallery } from '../lib/gallery.mjs';
import { eventually } from '../lib/helper.mjs';
import { webkitAvailable } from '../lib/webkit.mjs';
import { startWebKitBrowseApp } from '../lib/webkitApp.mjs';

// In the page from its start: every long task, and the page's handling of
// each message from the catalogue and guide workers (its start and length),
// so that a long task can be put down to what ran in it.
function observeLongTasks() {
  window.__longTasks = [];
  window.__messages = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  const PageWorker = window.Worker;
  window.Worker = class extends PageWorker {
    constructor(url, options) {
      super(url, options);
      this.kind = String(url).includes('epgWorker') ? 'guide' : 'catalogue';
    }

    set onmessage(handler) {
      super.onmessage = (event) => {
        const start = performance.now();
        try {
          return handler.call(this, event);
        } finally {
          window.__messages.push({ kind: this.kind, start, end: performance.now() });
        }
      };
    }

    get onmessage() {
      return super.onmessage;
    }
  };
}

// From the next key event to the end of the first frame in which `selector`
// exists: installed before the key is sent, read with `sectionTime`.
function timeToSection(selector) {
  window.__section = new Promise((resolve) => {
    window.addEventListener(
      'keydown',
      (event) => {
        const at = event.timeStamp;
        const frame = () => {
          if (!document.querySelector(selector)) return requestAnimationFrame(frame);
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve(performance.now() - at);
          channel.port2.postMessage(0);
          return undefined;
        };
        requestAnimationFrame(frame);
      },
      { capture: true, once: true },
    );
  });
}

async function holdDown(page, presses) {
  await page.evaluate(recordKeys, '__keys');
  const started = Date.now();
  for (let i = 0; i < presses; i++) {
    await page.keyboard.down('ArrowDown');
    const wait = started + (i + 1) * INTERVAL - Date.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
  await page.keyboard.up('ArrowDown');
  await page.waitForTimeout(500);
  const records = await page.evaluate(() => window.__keys);
  const lat = records.filter((r) => r.done).map((r) => r.done - r.at).sort((a, b) => a - b);
  const focus = await page.evaluate(() => document.activeElement?.closest('[data-focus-id]')?.dataset.focusId);
  return { lat, events: records.length, focus };
}

function report(name, { lat, events, focus }, reference) {
  const p50 = percentile(lat, 50);
  const p95 = percentile(lat, 95);
  console.log(`\n${name}: ${events} key events, ${lat.length} measured; the focus ended on ${focus}`);
  console.log(
    `  key to frame: p50 ${ms(p50)}, p95 ${ms(p95)}, p99 ${ms(percentile(lat, 99))}, max ${ms(lat.at(-1))}` +
      `  (target p95 < 16 ms: ${p95 < 16 ? 'met' : 'NOT met'})`,
  );
  if (!reference) return;
  const r50 = percentile(reference.lat, 50);
  const r95 = percentile(reference.lat, 95);
  console.log(
    `  reference, the gallery's bare list of the same length: p50 ${ms(r50)}, p95 ${ms(r95)}; ` +
      `ratio ${(p50 / r50).toFixed(2)} at p50, ${(p95 / r95).toFixed(2)} at p95`,
  );
}

// The same held key on the gallery's windowed list or grid.
async function reference(query, start) {
  const gallery = await startGallery();
  const browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  try {
    await openGalleryPage(browser.page, gallery.url(query));
    await browser.page.focus(start);
    return await holdDown(browser.page, PRESSES);
  } finally {
    await browser.close();
    await gallery.stop();
  }
}

console.log(`load average before: ${loadavg().map((l) => l.toFixed(1)).join(' ')} on this machine`);
const began = Date.now();
const chromium = {};
const app = await startBrowseApp({ username: 'huge' });
const { page } = app;
try {
  console.log(`first start (sign-in, playlist added, all parts loaded): ${((Date.now() - began) / 1000).toFixed(1)} s`);
  await page.addInitScript(observeLongTasks);

  // The guide: a fresh page start with the catalogue in the cache; the live
  // screen is shown while the guide downloads (in the guide worker), is
  // parsed there and reaches the page in chunks.
  const download = {};
  const isGuide = (request) => decodeURIComponent(request.url()).includes('xmltv.php');
  app.device.context.on('request', (r) => isGuide(r) && (download.start = Date.now()));
  app.device.context.on('requestfinished', (r) => isGuide(r) && (download.end = Date.now()));
  await page.reload();
  await app.loaded({ full: false });
  // The first focus lands on the Live TV tile a frame after the screen.
  await eventually(() => page.evaluate(() => document.activeElement?.getAttribute('data-focus-id') === 'tile:live'), { timeout: 30000, interval: 20 });
  await page.keyboard.press('Enter');
  await page.locator('.app-live .lv-ch').first().waitFor();
  const shown = await eventually(
    () =>
      page.evaluate(() =>
        [...document.querySelectorAll('.lv-rows .chips')].some((c) => c.textContent.includes('EPG'))
          ? { at: performance.timeOrigin + performance.now(), origin: performance.timeOrigin }
          : null,
      ),
    { timeout: 600000, interval: 50 },
  );
  if (!shown) throw new Error('the guide never reached the screen');
  await page.waitForTimeout(1000);
  const { tasks, messages } = await page.evaluate(() => ({ tasks: window.__longTasks, messages: window.__messages }));
  // A long task is the guide's when a guide message was handled in it, the
  // catalogue's when a catalogue chunk was (the cached parts are read at the
  // same time), else the page's own (rendering, among others the screens
  // after the guide arrived).
  const kindOf = (t) => {
    const inside = messages.filter((m) => m.start >= t.start - 1 && m.end <= t.start + t.duration + 1);
    if (inside.some((m) => m.kind === 'guide')) return 'guide';
    return inside.length ? 'catalogue' : 'rendering';
  };
  const guideMessages = messages.filter((m) => m.kind === 'guide');
  console.log(
    `\nguide of 500,000 programmes: downloaded in ${download.end ? ((download.end - download.start) / 1000).toFixed(1) : '?'} s, ` +
      `on screen ${((shown.at - download.start) / 1000).toFixed(1)} s after its request ` +
      `(${((shown.at - shown.origin) / 1000).toFixed(1)} s after the page started), in ${guideMessages.length} messages, ` +
      `the longest handled in ${ms(Math.max(0, ...guideMessages.map((m) => m.end - m.start)))}`,
  );
  console.log("  main-thread long tasks from the page's start to 1 s after the guide showed, by what ran in them:");
  for (const kind of ['guide', 'rendering', 'catalogue']) {
    const list = tasks.filter((t) => kindOf(t) === kind).map((t) => t.duration);
    const longest = Math.max(0, ...list);
    const target = kind === 'catalogue' ? '' : `  (target none over 200 ms: ${longest <= 200 ? 'met' : 'NOT met'})`;
    console.log(`    ${kind}: ${list.length}, longest ${ms(longest)}${list.length ? `; ${list.map(Math.round).join(' ')} ms` : ''}${target}`);
  }

  // Choosing a section: from the key press to the first frame that shows it.
  console.log('\nfrom the key press choosing a section to the end of its first frame:');
  const sections = [
    ['movie', '.app-movie .pcard', 'Movies (200,000 films)'],
    ['series', '.app-series .pcard', 'Series (20,000 series)'],
    ['live', '.app-live .lv-ch', 'Live TV (50,000 channels)'],
  ];
  for (const [id, selector, label] of sections) {
    const times = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Escape');
      await page.locator('.app-home .hm-card').first().waitFor();
      await page.locator(`[data-focus-id="tile:${id}"]`).focus();
      await page.evaluate(timeToSection, selector);
      await page.keyboard.press('Enter');
      times.push(await page.evaluate(() => window.__section));
    }
    console.log(`  ${label}: ${times.map((t) => ms(t)).join(', ')}`);
  }

  // Holding the down key: in the channel list (the live screen is shown),
  // then in the film grid.
  await page.locator('.app-live .lv-ch').first().focus();
  const channels = await holdDown(page, PRESSES);
  chromium.channels = channels.lat;
  report(`channel list of 50,000, ${PRESSES} presses every ${INTERVAL} ms`, channels, await reference('page=list&rows=50000', '[data-focus-id="ch:c0"]'));
  await page.keyboard.press('Escape');
  await page.locator('[data-focus-id="tile:movie"]').focus();
  await page.keyboard.press('Enter');
  await page.locator('.app-movie .pcard').first().focus();
  const films = await holdDown(page, PRESSES);
  chromium.films = films.lat;
  report(`film grid of 200,000, ${PRESSES} presses every ${INTERVAL} ms`, films, await reference('page=grid&posters=200000', '[data-focus-id="it:p0"]'));
  console.log(`\nload average after: ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
} finally {
  await app.stop();
}

// WebKitGTK: the account signed in there with key presses, then the same
// held keys in the channel list and the film grid, and the engine's floor.
if (!webkitAvailable()) {
  console.log('\nWebKitGTK: not run (WebKitWebDriver, MiniBrowser or Xvfb missing)');
} else {
  console.log(`\nWebKitGTK, the same account and presses; load average: ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  await againAfterWebKitCrash(async () => {
    const wkApp = await startWebKitBrowseApp({ username: 'huge' });
    const { wk } = wkApp;
    const choose = async (tile, selector) => {
      await wk.waitFor((t) => document.querySelector(`[data-focus-id="${t}"]`), { timeout: 60000, what: tile }, tile);
      await wk.execute((t) => document.querySelector(`[data-focus-id="${t}"]`).focus(), tile);
      await wk.press('Enter');
      await wk.waitFor((s) => document.querySelector(s), { timeout: 120000, what: selector }, selector);
      await wk.execute((s) => document.querySelector(s).focus(), selector);
    };
    try {
      await choose('tile:live', '.app-live .lv-ch');
      console.log(webkitLine('channel list of 50,000', await holdDownInWebKit(wk), chromium.channels));
      await wk.press('Escape');
      await choose('tile:movie', '.app-movie .pcard');
      console.log(webkitLine('film grid of 200,000', await holdDownInWebKit(wk), chromium.films));
      await wk.navigate(PLAIN_LIST_PAGE);
      await wk.waitFor(() => document.querySelector('button'), { what: 'the plain list' });
      await wk.execute(() => document.querySelector('button').focus());
      console.log(webkitLine('plain list, 360 rows (the floor)', await holdDownInWebKit(wk)));
      console.log(`  load average after: ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
    } finally {
      await wkApp.stop();
    }
  });
}
