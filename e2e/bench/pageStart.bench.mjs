// Page start from a warm catalogue cache: the time from the page's start
// (navigation) to the first cached part in the page's state, and to the
// cached films, for a provider account of 100,000 channels and 200,000 films,
// in Chromium against the real helper and the test provider. Prints figures;
// not a test. Build first (scripts/build), then:
//
//   cd e2e && node bench/pageStart.bench.mjs [runs]
import { launchBrowser } from '../lib/browser.mjs';
import { eventually, startHelper } from '../lib/helper.mjs';
import { openTestPage, serveTestPages } from '../lib/pageBundle.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';

const runs = Number(process.argv[2] ?? 7);
const median = (list) => [...list].sort((x, y) => x - y)[Math.floor(list.length / 2)];
const ms = (v) => `${Math.round(v)} ms`;

const [helper, provider] = await Promise.all([startHelper(), startTestProvider()]);
const browser = await launchBrowser();
await serveTestPages(browser.context);
const { page } = browser;
const source = { kind: 'xtream', id: 'bench', name: 'Bench', server: provider.origin, username: 'big', password: 'secret' };

async function start() {
  await openTestPage(page, helper.origin, 'library');
  const boot = await page.evaluate(() => performance.now());
  await page.evaluate((s) => window.libraryTest.start(s), source);
  return boot;
}

const loadedEvents = () => page.evaluate(() => window.libraryTest.events.filter((e) => e.kind === 'loaded' && e.counts));

try {
  // Fill the cache: one full load.
  const t0 = Date.now();
  await start();
  const filled = await eventually(async () => {
    const events = await page.evaluate(() => window.libraryTest.events);
    const p = events.filter((e) => e.kind === 'progress' && e.value).at(-1)?.value;
    return p && ['live', 'movie', 'series'].every((k) => p.part[k] === 100) ? events : undefined;
  }, { timeout: 300000, interval: 250 });
  if (!filled) throw new Error('the first load did not finish');
  const counts = filled.filter((e) => e.kind === 'loaded' && e.counts).at(-1).counts;
  console.log(`cold load (download, parse, cache): ${ms(Date.now() - t0)} for ${counts.live.toLocaleString('en')} channels, ${counts.movie.toLocaleString('en')} films`);

  // The reference: one IndexedDB read of the cached channels on the page
  // itself, after a fresh start, without a worker or chunks.
  const directRead = async () => {
    await openTestPage(page, helper.origin, 'library');
    return page.evaluate(async () => {
      const t = performance.now();
      const db = await new Promise((ok, fail) => {
        const o = indexedDB.open('brellowind', 1);
        o.onsuccess = () => ok(o.result);
        o.onerror = () => fail(o.error);
      });
      const record = await new Promise((ok) => {
        const r = db.transaction('playlists').objectStore('playlists').get('bench:live');
        r.onsuccess = () => ok(r.result);
      });
      db.close();
      if (record.items.length !== 100000) throw new Error('the cached channels are missing');
      return performance.now() - t;
    });
  };
  const reference = [];
  const first = [];
  const films = [];
  const boots = [];
  for (let i = 0; i < runs; i++) {
    boots.push(await start());
    const shown = await eventually(async () => {
      const events = await loadedEvents();
      return events.some((e) => e.counts.movie > 0) ? events : undefined;
    }, { timeout: 60000, interval: 20 });
    first.push(shown[0].t);
    films.push(shown.find((e) => e.counts.movie > 0).t);
    await page.evaluate(() => window.libraryTest.cancel());
    reference.push(await directRead());
  }
  console.log(`warm start, median of ${runs} (from navigation start):`);
  console.log(`  page booted, test module loaded:        ${ms(median(boots))}`);
  console.log(`  first cached part (100,000 channels):   ${ms(median(first))}   [${first.map(ms).join(', ')}]`);
  console.log(`  cached films (200,000) in the state:    ${ms(median(films))}   [${films.map(ms).join(', ')}]`);
  console.log(`  reference, one direct read of the cached channels on the page: ${ms(median(reference))}`);
  console.log(`  first cached part minus boot, against the reference: ${(median(first.map((t, i) => t - boots[i])) / median(reference)).toFixed(1)}x`);
  console.log(`  target: first cached part under 1000 ms: ${median(first) < 1000 ? 'met' : 'missed'}`);
} finally {
  await browser.close();
  await Promise.all([helper.stop(), provider.stop()]);
}
