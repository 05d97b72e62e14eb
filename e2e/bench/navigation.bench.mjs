// Holding the down key in long lists, in headless Chromium and in WebKitGTK
// (the window's engine) on the gallery page: a windowed channel list of
// 200,000 rows and a poster grid of 50,000 posters, and in WebKitGTK also a
// plain list of 360 focusable rows without the style sheet (the engine's
// floor). For each of 300 key presses (sent at a held key's repeat rate)
// it records the time from the key event to the end of the next frame's
// rendering work, and the number of rows in the document after that frame.
// It also traces the renderer and prints its threads' CPU time per key press,
// which, unlike the times above, does not grow when other processes take the
// machine's cores (the load average is printed too). WebKitGTK gets the
// presses through its WebDriver, which hands on the next press only once the
// page has taken the last: a page slower than the key's rate stretches the
// 300 presses beyond 300 x 33 ms, and that time is printed too. Prints
// figures; not a test.
//
//   cd e2e && npm run bench [-- --presses 300 --interval 33]
import { loadavg } from 'node:os';
import { launchBrowser } from '../lib/browser.mjs';
import { INTERVAL, PLAIN_LIST_PAGE, PRESSES, holdDownInWebKit, ms, percentile, webkitLine } from './figures.mjs';
import { openGalleryPage, startGallery } from '../lib/gallery.mjs';
import { launchWebKit, webkitAvailable } from '../lib/webkit.mjs';

const RUNS = [
  { name: 'channel list, 200,000 rows', query: 'page=list&rows=200000', rows: '.lv-row', start: '[data-focus-id="ch:c0"]' },
  { name: 'poster grid, 50,000 posters', query: 'page=grid&posters=50000', rows: '.pgrid-cell', start: '[data-focus-id="it:p0"]' },
];

// Installed in the page before the keys: one record per key event.
function install(rowSelector) {
  const records = [];
  window.addEventListener(
    'keydown',
    (event) => {
      const record = { at: event.timeStamp, done: 0, rows: 0, window: 0 };
      records.push(record);
      requestAnimationFrame(() => {
        // A message sent from the frame callback arrives once that frame's
        // style, layout and paint are done.
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          record.done = performance.now();
          record.rows = document.querySelectorAll(rowSelector).length;
          record.window = Number(document.querySelector('[data-window]').dataset.window);
        };
        channel.port2.postMessage(0);
      });
    },
    { capture: true },
  );
  window.__bench = records;
}

// CPU time of the renderer's main, compositor and display threads in the
// trace, in milliseconds.
function threadTimes(events) {
  const names = new Map();
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') names.set(`${e.pid}:${e.tid}`, e.args.name);
  const sums = {};
  for (const e of events) {
    if (e.ph !== 'X' || e.name !== 'RunTask' || !e.tdur) continue;
    const thread = names.get(`${e.pid}:${e.tid}`);
    if (['CrRendererMain', 'Compositor', 'VizCompositorThread'].includes(thread)) sums[thread] = (sums[thread] ?? 0) + e.tdur / 1000;
  }
  return sums;
}

async function traced(cdp, work) {
  const events = [];
  const collect = (e) => events.push(...e.value);
  cdp.on('Tracing.dataCollected', collect);
  const complete = new Promise((ok) => cdp.once('Tracing.tracingComplete', ok));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
  await work();
  await cdp.send('Tracing.end');
  await complete;
  cdp.off('Tracing.dataCollected', collect);
  return threadTimes(events);
}

// Presses ArrowDown PRESSES times at the held key's rate, then lets go.
async function holdDown(page) {
  const started = Date.now();
  for (let i = 0; i < PRESSES; i++) {
    await page.keyboard.down('ArrowDown');
    const wait = started + (i + 1) * INTERVAL - Date.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
  await page.keyboard.up('ArrowDown');
  await page.waitForTimeout(300);
}

// In WebKitGTK: a page opened, the focus put on `start`, the down key held.
async function webkitRun(wk, url, start) {
  await wk.navigate(url);
  await wk.waitFor((s) => document.querySelector(s) !== null, { timeout: 120000, what: start }, start);
  await wk.execute((s) => document.querySelector(s).focus(), start);
  return holdDownInWebKit(wk);
}

const gallery = await startGallery();
const chromium = {};
const browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
const { page } = browser;
const cdp = await browser.context.newCDPSession(page);
try {
  console.log(`${PRESSES} presses of ArrowDown, one every ${INTERVAL} ms, at 1280x800`);
  console.log(`load average before: ${loadavg().map((l) => l.toFixed(1)).join(' ')} on this machine`);
  for (const run of RUNS) {
    // Pass 1: the times and the rows, without tracing.
    const loadStart = Date.now();
    await openGalleryPage(page, gallery.url(run.query));
    const loaded = Date.now() - loadStart;
    await page.focus(run.start);
    await page.evaluate(install, run.rows);
    const initialRows = await page.evaluate((s) => document.querySelectorAll(s).length, run.rows);
    await holdDown(page);
    const result = await page.evaluate(() => ({
      records: window.__bench,
      focus: (document.activeElement.closest('.pgrid-cell') ?? document.activeElement).querySelector?.('[data-focus-id]')
        ?.dataset.focusId ?? document.activeElement.dataset.focusId,
    }));
    // Pass 2: the same presses on a fresh page, traced for the CPU time.
    await openGalleryPage(page, gallery.url(run.query));
    await page.focus(run.start);
    const cpu = await traced(cdp, () => holdDown(page));

    const lat = result.records.filter((r) => r.done).map((r) => r.done - r.at).sort((a, b) => a - b);
    chromium[run.name] = lat;
    const rows = result.records.map((r) => r.rows);
    const over = result.records.filter((r) => r.rows > r.window).length;
    const perPress = (name) => ms((cpu[name] ?? 0) / PRESSES);
    console.log(`\n${run.name} (loaded in ${loaded} ms, ${initialRows} rows at first)`);
    console.log(`  key events ${result.records.length}, measured ${lat.length}; focus ended on ${result.focus}`);
    console.log(
      `  key to frame: p50 ${ms(percentile(lat, 50))}, p95 ${ms(percentile(lat, 95))}, p99 ${ms(percentile(lat, 99))}, max ${ms(lat.at(-1))}` +
        `  (target p95 < 16 ms: ${percentile(lat, 95) < 16 ? 'met' : 'NOT met'})`,
    );
    console.log(
      `  rows in the document: max ${Math.max(...rows)}, last ${rows.at(-1)}; ` +
        `frames with more rows than the window: ${over} (window: 120 rows plus steps of 120)`,
    );
    console.log(
      `  CPU per key press (traced pass): main thread ${perPress('CrRendererMain')}, compositor ${perPress('Compositor')}, display ${perPress('VizCompositorThread')}`,
    );
  }
} finally {
  await browser.close();
}

// WebKitGTK: the floor first, then the two lists; Chromium's figures of
// this run beside them.
try {
  if (!webkitAvailable()) {
    console.log('\nWebKitGTK: not run (WebKitWebDriver, MiniBrowser or Xvfb missing)');
  } else {
    const wk = await launchWebKit({ width: 1280, height: 800 });
    try {
      console.log(`\nWebKitGTK, the same presses; load average: ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
      console.log(webkitLine('plain list, 360 rows (the floor)', await webkitRun(wk, PLAIN_LIST_PAGE, 'button')));
      for (const run of RUNS) console.log(webkitLine(run.name, await webkitRun(wk, gallery.url(run.query), run.start), chromium[run.name]));
    } finally {
      await wk.close();
    }
  }
} finally {
  await gallery.stop();
}
