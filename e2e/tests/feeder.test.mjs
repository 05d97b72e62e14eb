// The converted-stream feeder in Chromium against the real helper (FFmpeg's
// conversion) and the test provider: a film that the provider drops mid-way
// keeps its length and plays on from a new request, and a film played again
// with remembered track languages is converted once per play.
import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { launchBrowser } from '../lib/browser.mjs';
import { makeFilms } from '../lib/films.mjs';
import { eventually, startHelper } from '../lib/helper.mjs';
import { openTestPage, serveTestPages } from '../lib/pageBundle.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';

const PREFS_KEY = 'brellowind.player.v1';

describe('the converted-stream feeder', { timeout: 5 * 60000 }, () => {
  let helper;
  let provider;
  let browser;
  let page;
  let dir;
  let consoleLines = [];
  let remuxRequests = [];

  before(async () => {
    dir = await makeFilms(['film.mkv', 'heavy.mkv']);
    provider = await startTestProvider(['--media-dir', dir]);
    browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
    page = browser.page;
    await serveTestPages(browser.context);
    page.on('console', (m) => consoleLines.push(m.text()));
    page.on('request', (r) => {
      if (r.url().includes('/remux/')) remuxRequests.push(new URL(r.url()).searchParams);
    });
  });

  // A helper of each test's own: the pacing gate's minute, the ends cache
  // and the parked sessions start empty, whatever the earlier tests asked.
  beforeEach(async () => {
    helper = await startHelper();
  });

  afterEach(async () => {
    await page?.goto('about:blank');
    await helper?.stop();
  });

  after(async () => {
    await browser?.close();
    await provider?.stop();
  });

  async function freshPage(prefs) {
    consoleLines = [];
    remuxRequests = [];
    await openTestPage(page, helper.origin, 'player');
    await page.evaluate(
      ([key, prefs]) => {
        localStorage.removeItem('brellowind.remuxTracks.v1');
        if (prefs) localStorage.setItem(key, JSON.stringify(prefs));
        else localStorage.removeItem(key);
      },
      [PREFS_KEY, prefs ?? null],
    );
  }

  const open = (request) => page.evaluate((r) => window.playerTest.open({ title: 'Test film', ...r }), request);

  const videoState = () =>
    page.evaluate(() => {
      const v = window.playerTest.video();
      if (!v) return null;
      const ranges = [];
      for (let i = 0; i < v.buffered.length; i++) ranges.push([v.buffered.start(i), v.buffered.end(i)]);
      return {
        time: v.currentTime,
        duration: v.duration,
        frames: v.getVideoPlaybackQuality().totalVideoFrames,
        ranges,
        error: document.querySelector('.player-msg.error')?.textContent ?? null,
      };
    });

  test('a film that the provider drops mid-way keeps its length and plays on from where the stream stopped', async () => {
    // The provider resets the film about half-way and refuses to resume the
    // broken connection, so FFmpeg gives up and the helper cuts the answer.
    const cutAt = Math.floor(statSync(join(dir, 'heavy.mkv')).size / 2);
    await freshPage(null);
    await open({ url: `${provider.origin}/movie/u/p/heavy.mkv?cut=${cutAt}` });
    const restarted = await eventually(async () => (remuxRequests.length >= 2 ? remuxRequests : undefined), {
      timeout: 2 * 60000,
      interval: 200,
    });
    assert.ok(restarted, `a second request followed the cut: ${consoleLines.join(' / ')}`);
    const from = Number(restarted[1].get('t'));
    assert.ok(from > 5 && from < 35, `the second request starts where the first stopped: t=${from}`);
    assert.ok(
      consoleLines.some((l) => l.startsWith('[player] the converted stream was cut off at')),
      consoleLines.join(' / '),
    );
    // The rest arrives; the film is as long as before and plays past the cut.
    const whole = await eventually(
      async () => {
        const s = await videoState();
        return s && s.ranges.length && s.ranges.at(-1)[1] > 39.5 ? s : undefined;
      },
      { timeout: 30000, interval: 200 },
    );
    assert.ok(whole, `the media after the cut arrived: ${JSON.stringify(await videoState())}`);
    assert.equal(Math.round(whole.duration), 40, 'the duration stays the film’s');
    await page.evaluate((t) => (window.playerTest.video().currentTime = t), from + 1);
    const later = await eventually(
      async () => {
        const s = await videoState();
        return s.time > from + 2 ? s : undefined;
      },
      { timeout: 20000, interval: 200 },
    );
    assert.ok(later, `playback goes on past the cut: ${JSON.stringify(await videoState())}`);
    assert.equal(later.error, null);
    assert.equal(remuxRequests.length, 2, 'no further request');
  });

  test('a film played again with remembered track languages is converted once', async () => {
    // French audio (the second track) and English subtitles (the first).
    await freshPage({ audioLang: 'fra', subLang: 'eng' });
    const url = `${provider.origin}/movie/u/p/film.mkv`;
    await open({ url, startAt: 8 });
    const first = await eventually(async () => {
      const s = await videoState();
      return s && s.time > 8.2 && s.frames > 0 ? remuxRequests.map((q) => q.toString()) : undefined;
    }, { timeout: 30000, interval: 200 });
    assert.ok(first, 'the first play started');
    // Unknown tracks: one request to learn them, one more with both choices.
    assert.equal(first.length, 2, first.join('\n'));
    assert.match(first[1], /&t=8\.00&a=1&s=0$/);

    // Resumed after a restart of the page: one request with the choice.
    await page.evaluate(() => window.playerTest.unmount());
    await openTestPage(page, helper.origin, 'player');
    remuxRequests = [];
    await open({ url, startAt: 12 });
    const again = await eventually(async () => {
      const s = await videoState();
      return s && s.time > 12.2 && s.frames > 0 ? s : undefined;
    }, { timeout: 30000, interval: 200 });
    assert.ok(again, 'the resumed play started');
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(
      remuxRequests.map((q) => [q.get('t'), q.get('a'), q.get('s')]),
      [['12.00', '1', '0']],
    );
    const cues = await eventually(
      () =>
        page.evaluate(() => {
          const t = [...window.playerTest.video().textTracks].find((x) => x.label === 'Subtitles' && x.mode === 'showing');
          const texts = [...(t?.cues ?? [])].map((c) => c.text);
          return texts.includes('Fourth cue in English') ? texts : undefined;
        }),
      { timeout: 15000, interval: 300 },
    );
    assert.ok(cues, 'the English cues, the last one of the film too, came from the one conversion');
  });
});
