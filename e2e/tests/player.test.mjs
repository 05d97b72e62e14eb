// The player in Chromium against the real helper (FFmpeg's conversion, the
// stream proxy and its pacing), the test provider's films and live channels,
// and the account server: films through the converted stream with seeking,
// audio and subtitle choice, resume and progress; live HLS and MPEG-TS with
// the live edge and reconnects; the direct-play fallback; every message for
// refusals and failures; keys; online subtitles.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { startAccountServer } from '../lib/accountServer.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { makeFilms } from '../lib/films.mjs';
import { eventually, startHelper } from '../lib/helper.mjs';
import { openTestPage, serveTestPages } from '../lib/pageBundle.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';

const FILMS = ['film.mkv', 'film.mp4', 'hevc.mkv', 'seek.mkv', 'direct.mp4', 'unconvertible.mp4'];
const PREFS_KEY = 'brellowind.player.v1';

describe('the player', { timeout: 10 * 60000 }, () => {
  let helper;
  let provider;
  let accounts;
  let browser;
  let page;
  let consoleLines = [];
  let remuxRequests = [];

  before(async () => {
    const dir = await makeFilms(FILMS);
    [provider, accounts] = await Promise.all([startTestProvider(['--media-dir', dir]), startAccountServer()]);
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
    await Promise.all([provider?.stop(), accounts?.stop()]);
  });

  // A fresh page with stored player settings (or none), then the player.
  async function play(request, prefs) {
    consoleLines = [];
    remuxRequests = [];
    await openTestPage(page, helper.origin, 'player');
    await page.evaluate(
      ([key, prefs]) => (prefs ? localStorage.setItem(key, JSON.stringify(prefs)) : localStorage.removeItem(key)),
      [PREFS_KEY, prefs ?? null],
    );
    const url = request.url.startsWith('http') ? request.url : `${provider.origin}${request.url}`;
    await page.evaluate((r) => window.playerTest.open(r), { title: 'Test film', ...request, url });
  }

  const videoState = () =>
    page.evaluate(() => {
      const v = window.playerTest.video();
      const ranges = [];
      for (let i = 0; i < v.buffered.length; i++) ranges.push([v.buffered.start(i), v.buffered.end(i)]);
      const seekable = v.seekable.length ? v.seekable.end(v.seekable.length - 1) : 0;
      return {
        time: v.currentTime,
        duration: v.duration,
        frames: v.getVideoPlaybackQuality().totalVideoFrames,
        paused: v.paused,
        ranges,
        seekable,
        error: document.querySelector('.player-msg.error')?.textContent ?? null,
      };
    });

  // Waits until the position passes `seconds` with frames decoded.
  async function playsPast(seconds, timeout = 20000) {
    const state = await eventually(async () => {
      const s = await videoState();
      return s.time > seconds && s.frames > 0 ? s : undefined;
    }, { timeout, interval: 200 });
    assert.ok(state, `playback passed ${seconds} s: ${JSON.stringify(await videoState())}`);
    return state;
  }

  // The error shown once it reads `expected` (or the last one seen).
  async function shownError(expected, timeout = 20000) {
    let seen = null;
    await eventually(async () => {
      seen = (await videoState()).error;
      return seen === expected;
    }, { timeout, interval: 200 });
    return seen;
  }

  const cueTexts = () =>
    page.evaluate(() =>
      [...window.playerTest.video().textTracks]
        .filter((t) => t.label === 'Subtitles')
        .flatMap((t) => [...(t.cues ?? [])].map((c) => c.text)),
    );

  test('a Matroska film plays through the converted stream with subtitles, and switches its audio by the menu', async () => {
    await play({ url: '/movie/u/p/film.mkv' }, { subLang: 'eng' });
    const first = await playsPast(1);
    assert.equal(Math.round(first.duration), 20, 'X-Duration sized the film');
    // The English SubRip track was chosen by the stored language: the stream
    // restarted with s=0 and the cues came from /subs/.
    assert.ok(remuxRequests.some((q) => q.get('s') === '0'), 'a request carried s=0');
    const cues = await eventually(async () => {
      const texts = await cueTexts();
      return texts.includes('First cue in English') && texts.includes('Second cue in English') ? texts : undefined;
    }, { timeout: 15000 });
    assert.ok(cues, 'the English cues arrived');
    assert.equal(new Set(cues).size, cues.length, 'each cue once');

    // Audio by keys: the settings button, the menu, the French track.
    await page.locator('.player').hover();
    await page.locator('button[aria-label="Playback settings"]').click();
    const audio = page.locator('.player-menu [role="radiogroup"][aria-label="Audio"] .pill');
    assert.deepEqual(await audio.allTextContents(), ['English', 'Français 5.1']);
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    await eventually(async () => remuxRequests.some((q) => q.get('a') === '1'), { timeout: 15000 });
    assert.equal(await page.locator('.player-menu [aria-label="Audio"] .pill.active').textContent(), 'Français 5.1');
    const before = (await videoState()).time;
    await playsPast(before + 1.5);
    assert.equal(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), PREFS_KEY)).audioLang, 'fra');
    // Escape closes the menu first, then the player.
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.player-menu').count(), 0);
    await page.keyboard.press('Escape');
    await page.locator('.e2e-closed').waitFor();
  });

  test('a seek outside the buffered media asks for a new stream from there', async () => {
    // The reading pauses 90 s ahead of the position, far before 15 minutes.
    await play({ url: '/movie/u/p/seek.mkv' });
    const playing = await playsPast(0.5);
    assert.ok(!playing.ranges.some(([s, e]) => s <= 900 && e > 900), JSON.stringify(playing.ranges));
    const requests = remuxRequests.length;
    await page.evaluate(() => (window.playerTest.video().currentTime = 900));
    const state = await playsPast(901, 20000);
    assert.ok(state.ranges.some(([s, e]) => s <= 901 && e > 901));
    const fresh = remuxRequests.slice(requests);
    assert.equal(fresh.length, 1, 'one request for the seek');
    assert.equal(fresh[0].get('t'), '900.00');
    // A seek inside what is buffered sends nothing.
    await page.evaluate(() => (window.playerTest.video().currentTime = 902));
    await new Promise((r) => setTimeout(r, 600));
    assert.equal(remuxRequests.length, requests + 1);
  });

  test('a film resumes from its stored position and its progress reaches the account server', async () => {
    await openTestPage(page, helper.origin, 'player');
    const userId = await page.evaluate(([u, k]) => window.playerTest.signIn(u, k), [accounts.url, accounts.key]);
    assert.ok(userId);
    consoleLines = [];
    remuxRequests = [];
    const url = `${provider.origin}/movie/u/p/film.mkv`;
    await page.evaluate((url) => window.playerTest.open({ url, title: 'Test film', startAt: 8, progressKey: 'x:p|u:m1' }), url);
    await playsPast(8.2);
    assert.equal(remuxRequests[0].get('t'), '8.00', 'the first request starts at the resume point');
    await eventually(async () => (await page.evaluate(() => window.playerTest.progress.length)) >= 1, { timeout: 15000 });
    const reports = await page.evaluate(() => window.playerTest.progress);
    assert.ok(reports[0].position >= 8 && Math.round(reports[0].duration) === 20, JSON.stringify(reports));
    // Closing the player pushes within seconds.
    await page.evaluate(() => window.playerTest.stage.close());
    const remote = await eventually(
      async () => {
        const synced = await page.evaluate(() => window.playerTest.account.readSynced());
        return synced.remote?.progress?.['x:p|u:m1'];
      },
      { timeout: 15000, interval: 500 },
    );
    assert.ok(remote && remote.position >= 8 && remote.name === 'Test film', JSON.stringify(remote));
  });

  test('live HLS plays and stays near the live edge; arrows zap', async () => {
    await play({ url: '/channel/e2e/index.m3u8', live: true, zap: true });
    const start = await playsPast(1, 20000);
    await new Promise((r) => setTimeout(r, 6000));
    const later = await videoState();
    assert.ok(later.time > start.time + 4, 'time advances');
    assert.ok(later.seekable - later.time < 8, `near the live edge: ${later.seekable - later.time} s behind`);
    assert.ok(consoleLines.some((l) => /^\[player\] hls live playing after \d+ ms$/.test(l)));
    // With the controls visible an arrow moves the focus; hidden, it zaps.
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('PageDown');
    assert.deepEqual(await page.evaluate(() => window.playerTest.zaps), [-1, 1]);
  });

  test("the media warm-up plays its clip through hls.js off the page, never ends its source, and lets go of it", async () => {
    await openTestPage(page, helper.origin, 'player');
    const result = await page.evaluate(async () => {
      // Ending a source and then dropping its element is what crashed
      // WebKitGTK's media framework: the warm-up must never do it.
      let ended = 0;
      const end = MediaSource.prototype.endOfStream;
      MediaSource.prototype.endOfStream = function (...args) {
        ended += 1;
        return end.apply(this, args);
      };
      const played = await window.playerTest.warmUp();
      await new Promise((r) => setTimeout(r, 300));
      MediaSource.prototype.endOfStream = end;
      return { played, ended, videos: document.querySelectorAll('video').length };
    });
    assert.deepEqual(result, { played: true, ended: 0, videos: 0 });
  });

  test('live MPEG-TS plays, reconnects after provider resets with its messages, then gives up', async () => {
    await play({ url: '/live/u/p/chan.ts?drop=3', live: true });
    await playsPast(0.5);
    assert.equal(await shownError('This stream could not be played.', 2 * 60000), 'This stream could not be played.');
    const reconnects = consoleLines.filter((l) => l.startsWith('[player] live stream dropped'));
    assert.deepEqual(reconnects, [1, 2, 3].map((n) => `[player] live stream dropped, reconnecting (${n}/3)`));
    const live = await provider.requests('/live/u/p/chan.ts');
    assert.equal(live.length, 4, 'the first connection and three reconnects');
    assert.ok(helper.log().includes('page console.info: [player] live stream dropped, reconnecting (3/3)'));
  });

  test("a conversion that fails for a reason not the provider's plays the MP4 directly", async () => {
    await play({ url: '/movie/u/p/unconvertible.mp4' });
    await playsPast(1);
    assert.ok(consoleLines.includes('[player] converter failed, playing directly: This video could not be converted'));
  });

  const FAILURES = [
    ['a converted MP4 the provider does not have', { url: '/movie/u/p/film.mp4?status=404' },
      "Your provider doesn't have this video available right now (error 404). Try another version of it, or try again later."],
    ['a direct film refused with 403', { url: '/direct/direct?status=403' },
      "Your provider doesn't have this video available right now (error 403). Try another version of it, or try again later."],
    ['a direct film refused with 458', { url: '/direct/direct?status=458' },
      'Your provider refused this video (error 458). It may allow one stream at a time, or be blocking requests for a few minutes: try again later.'],
    ['a Matroska film whose conversion fails', { url: '/movie/u/p/film.mkv?status=404' }, 'This video could not be converted'],
    ['an HEVC film this browser cannot decode', { url: '/movie/u/p/hevc.mkv' }, 'This video format is not supported here.'],
    ['an HLS playlist that is an error page', { url: '/hls/error.m3u8', live: true },
      'This stream could not be played. Check that your playlist is active.'],
  ];
  for (const [name, request, message] of FAILURES) {
    test(`message: ${name}`, async () => {
      await play(request);
      assert.equal(await shownError(message, 30000), message);
    });
  }

  test('a direct MP4 plays; keys pause, seek, change the volume and keep paused controls', async () => {
    await play({ url: '/direct/direct' });
    await playsPast(1);
    await page.keyboard.press('Space');
    await eventually(async () => (await videoState()).paused);
    assert.equal(await page.locator('button.big').getAttribute('aria-label'), 'Play');
    await new Promise((r) => setTimeout(r, 3500));
    assert.equal(await page.locator('.player.idle').count(), 0, 'a paused video keeps its controls');
    const at = (await videoState()).time;
    // On the seek slider the arrows seek by 10 s.
    await page.locator('.scrub').focus();
    await page.keyboard.press('ArrowRight');
    assert.ok(Math.abs((await videoState()).time - Math.min(at + 10, 9)) < 0.5, 'forward 10 s, at most 1 s before the end');
    await page.keyboard.press('k');
    await eventually(async () => !(await videoState()).paused);
    // Hidden controls: ArrowDown lowers the volume with a toast.
    await page.evaluate(() => (window.playerTest.video().currentTime = 0));
    await page.locator('.player.idle').waitFor({ timeout: 15000 });
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.locator('.player-osd').textContent(), 'Volume 90%');
    assert.equal(await page.evaluate(() => window.playerTest.video().volume), 0.9);
    await page.keyboard.press('m');
    assert.equal(await page.locator('.player-osd').textContent(), 'Muted');
  });

  test('online subtitles: search by language, download, show as cues', async () => {
    await openTestPage(page, helper.origin, 'player');
    await page.evaluate(([u, k]) => window.playerTest.signIn(u, k), [accounts.url, accounts.key]);
    const url = `${provider.origin}/direct/direct`;
    await page.evaluate((url) => window.playerTest.open({ url, title: 'Night Drive (2019)', tmdb: 4101 }), url);
    await playsPast(0.5);
    await page.locator('.player').hover();
    await page.locator('button[aria-label="Playback settings"]').click();
    const group = page.locator('.player-menu [aria-label="Find subtitles online"]');
    await group.locator('.pill', { hasText: 'English' }).click();
    const hits = group.locator('.menu-hit');
    await hits.first().waitFor();
    assert.equal(await hits.count(), 2);
    assert.match(await hits.nth(0).locator('small').textContent(), /^5,120 downloads$/);
    assert.equal(await hits.nth(1).locator('small').textContent(), '830 downloads · for the hard of hearing');
    await hits.first().click();
    await page.locator('.player-menu .menu-hit.active').waitFor();
    const online = await page.evaluate(() => {
      const t = [...window.playerTest.video().textTracks].find((x) => x.label === '');
      return { mode: t.mode, cues: [...t.cues].map((c) => [c.startTime, c.text]) };
    });
    assert.equal(online.mode, 'showing');
    assert.deepEqual(online.cues[0], [2, 'Night Drive (en) line 1']);
    assert.equal(await page.locator('.player-menu [aria-label="Subtitles"] .pill.active').textContent(), 'English · online');
    // Timing moves the cues.
    await page.locator('.player-menu .pill', { hasText: 'Later' }).click();
    assert.equal(await page.locator('.player-menu .menu-value').textContent(), '+0.5 s');
    const moved = await page.evaluate(() => [...window.playerTest.video().textTracks].find((x) => x.label === '').cues[0].startTime);
    assert.equal(moved, 2.5);
  });
});
