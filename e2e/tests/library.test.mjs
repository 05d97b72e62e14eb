// Library loading in Chromium against the real helper and the test provider:
// a provider account with 100,000 channels and 200,000 films loads through the
// embedded catalogue workers with progress, is cached in IndexedDB, and shows
// from the cache on the next start before any download ends.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from '../lib/browser.mjs';
import { eventually, startHelper } from '../lib/helper.mjs';
import { openTestPage, serveTestPages } from '../lib/pageBundle.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';

const MINUTE = 60000;

describe('library loading', () => {
  let helper;
  let provider;
  let browser;
  let page;

  before(async () => {
    [helper, provider] = await Promise.all([startHelper(), startTestProvider()]);
    browser = await launchBrowser();
    page = browser.page;
    await serveTestPages(browser.context);
  });

  after(async () => {
    await browser?.close();
    await Promise.all([helper?.stop(), provider?.stop()]);
  });

  const source = () => ({ kind: 'xtream', id: 'big-1', name: 'Big', server: provider.origin, username: 'slowbig', password: 'secret' });
  const events = () => page.evaluate(() => window.libraryTest.events);
  const lastOf = (list, kind) => list.filter((e) => e.kind === kind).at(-1);

  // Every started part has ended (done or failed).
  async function settled(parts) {
    return eventually(
      async () => {
        const list = await events();
        const progress = lastOf(list, 'progress')?.value;
        return progress && parts.every((p) => progress.part[p] === 100 || progress.part[p] === -1) ? list : undefined;
      },
      { timeout: 3 * MINUTE, interval: 250 },
    );
  }

  test('200,000 films load through the workers with progress, then show from the cache', { timeout: 6 * MINUTE }, async () => {
    await openTestPage(page, helper.origin, 'library');
    await page.evaluate((s) => window.libraryTest.start(s), source());
    const first = await settled(['live', 'movie', 'series']);
    assert.ok(first, 'the first load ended');
    assert.deepEqual(first.filter((e) => e.kind === 'error' && e.value), []);
    const loaded = lastOf(first, 'loaded');
    assert.deepEqual(loaded.counts, { live: 100000, movie: 200000, series: loaded.counts.series });
    assert.ok(loaded.counts.series > 0);
    assert.ok(loaded.expires > Date.now(), 'the account expiry from the login');
    assert.match(loaded.epgUrl, /\/xmltv\.php\?username=slowbig&password=secret$/);

    // Progress rose while the lists arrived, each part below 100 until done.
    const progress = first.filter((e) => e.kind === 'progress' && e.value).map((e) => e.value);
    const movie = progress.map((p) => p.part.movie).filter((v) => v !== undefined);
    assert.ok(movie.some((v) => v > 0 && v < 100), `film progress in between: ${movie.join(' ')}`);
    assert.deepEqual(movie, [...movie].sort((a, b) => a - b), 'film progress never goes back');
    assert.equal(movie.at(-1), 100);
    // The overall figure covers the parts started so far, so it may drop
    // when films and series join; it never shows 100.
    const overall = progress.map((p) => p.overall);
    assert.ok(overall.every((v) => v >= 0 && v <= 99), overall.join(' '));
    assert.ok(overall.some((v) => v > 0 && v < 99), overall.join(' '));
    const published = first.filter((e) => e.kind === 'loaded' && e.counts);
    assert.deepEqual(published[0].counts.movie, 0, 'live was shown before the films arrived');

    // The next start: the cached parts are on screen before the live download
    // ends, and the equal downloads publish nothing again.
    await openTestPage(page, helper.origin, 'library');
    await page.evaluate((s) => window.libraryTest.start(s), source());
    const second = await settled(['live']);
    const shown = second.filter((e) => e.kind === 'loaded' && e.counts);
    assert.deepEqual(shown.at(-1).counts, loaded.counts);
    const liveDone = second.find((e) => e.kind === 'progress' && e.value?.part.live === 100);
    assert.ok(shown[0].t < liveDone.t, 'the cache showed before the download ended');
    assert.ok(shown.every((e) => e.t < liveDone.t), 'nothing published again after the equal download');
    assert.equal(lastOf(second, 'progress').value.part.movie, undefined, 'fresh cached films are not downloaded');
    assert.equal(shown.at(-1).firstFilm, loaded.firstFilm);
  });
});
