// A playback error in WebKitGTK, the engine of the program's window, is no
// dead end: the player keeps its bar shown with the focus (ring drawn) on
// ▶, now "Try again", and OK or the play key starts the same film again
// from where it stood. The test provider refuses the film's first request
// only, as a provider that still counted a connection does. ▶ says "Try
// again" in words too, and the start again keeps the subtitles as they were.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { after, before, describe, test } from 'node:test';
import { startAccountServer } from '../lib/accountServer.mjs';
import { makeFilms } from '../lib/films.mjs';
import { startHelper } from '../lib/helper.mjs';
import { bundle } from '../lib/pageBundle.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';
import { launchWebKit, webkitAvailable } from '../lib/webkit.mjs';
import { startRoutingProxy } from '../lib/webkitApp.mjs';

const skip = !webkitAvailable() && 'WebKitWebDriver, MiniBrowser or Xvfb missing';
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

describe('WebKitGTK: a playback error starts again by ▶', { skip, timeout: 8 * 60000 }, () => {
  let helper;
  let provider;
  let proxy;
  let wk;
  let accounts;
  const remux = [];
  // The answer every /remux/ request gets instead of the helper's, while set.
  let remuxRefusal = null;

  before(async () => {
    const dir = await makeFilms(['seek.mkv', 'tracks.mkv']);
    [helper, provider, accounts] = await Promise.all([startHelper(), startTestProvider(['--media-dir', dir]), startAccountServer()]);
    const script = await bundle('player');
    proxy = await startRoutingProxy(null);
    // The helper's page with its style sheet, the player's test module in
    // place of the product's main script.
    proxy.route(`${helper.origin}/assets/index-`, (req, res, forward) => {
      if (new URL(req.url).pathname.endsWith('.js')) res.writeHead(200, { 'content-type': 'text/javascript' }).end('');
      else forward();
    });
    proxy.route(`${helper.origin}/__e2e/player.js`, (req, res) => res.writeHead(200, { 'content-type': 'text/javascript' }).end(script));
    proxy.route(`${helper.origin}/remux/`, (req, res, forward) => {
      remux.push(new URL(req.url).searchParams);
      if (remuxRefusal) res.writeHead(503, { 'content-type': 'text/plain; charset=UTF-8' }).end(remuxRefusal);
      else forward();
    });
    wk = await launchWebKit({ width: 1280, height: 800, proxy: proxy.address });
    await wk.navigate(`${helper.origin}/`);
    await wk.execute(async () => {
      localStorage.setItem('brellowind.player.v1', JSON.stringify({ subLang: 'off' }));
      window.__errors = [];
      addEventListener('error', (e) => window.__errors.push(String(e.message)));
      await import('/__e2e/player.js');
    });
  });

  after(async () => {
    const errors = wk ? await wk.execute(() => window.__errors ?? []).catch(() => []) : [];
    await wk?.close();
    await proxy?.close();
    await Promise.all([helper?.stop(), provider?.stop(), accounts?.stop()]);
    assert.deepEqual(errors, [], 'no page errors');
  });

  const player = () =>
    wk.execute(async () => {
      await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
      const v = window.playerTest.video();
      const el = document.activeElement;
      return {
        error: document.querySelector('.player-msg.error')?.textContent ?? null,
        idle: document.querySelector('.player').classList.contains('idle'),
        focus: el?.getAttribute('aria-label') ?? null,
        words: el?.querySelector('.retry-words')?.textContent ?? null,
        ring: el?.matches(':focus-visible') ?? false,
        time: v.currentTime,
        playing: !v.paused && v.readyState >= 3,
      };
    });

  // Each case a film of its own (the query makes the address): the first
  // request is refused, the key given starts it again.
  for (const [key, address] of [
    ['Enter', '/movie/u/p/seek.mkv?refusefirst=503&case=ok'],
    [' ', '/movie/u/p/seek.mkv?refusefirst=503&case=space'],
  ]) {
    test(`“${key === ' ' ? 'Space' : key}” on the error starts the film again at its resume point`, async () => {
      const asked = remux.length;
      await wk.execute((url) => window.playerTest.open({ url, title: 'Seek film', startAt: 300 }), `${provider.origin}${address}`);
      await wk.waitFor(() => document.querySelector('.player-msg.error'), { timeout: 60000, what: 'the playback error' });
      // Longer than the bar's hiding time: the error keeps the bar and the
      // focus, with its ring, on the control that starts again.
      await pause(4500);
      const failed = await player();
      assert.ok(failed.error, 'an error is shown');
      assert.deepEqual([failed.idle, failed.focus, failed.words, failed.ring], [false, 'Try again', 'Try again', true], JSON.stringify(failed));
      const shot = join(tmpdir(), `quorvellan-player-error-${key === ' ' ? 'space' : 'enter'}-${process.pid}.png`);
      await wk.screenshot(shot);
      console.log(`# the error with the focus on ▶: ${shot}`);

      await wk.press(key);
      await wk.waitFor(() => !document.querySelector('.player-msg.error') && window.playerTest.video().currentTime > 301, {
        timeout: 60000,
        what: 'the film playing again past 5:01',
      });
      const again = await player();
      assert.ok(again.time < 330, `from where it stood, not from the start: at ${again.time}`);
      // Two streams asked for, both from 5:00.
      const starts = remux.slice(asked).map((q) => Number(q.get('t')));
      assert.deepEqual(starts, [300, 300]);
      assert.equal(again.focus, 'Pause', 'the focus stays on ▶, which pauses now');
      assert.equal(again.words, null, 'the words go with the error');
      await wk.execute(() => window.playerTest.unmount());
    });
  }

  // The subtitle tracks that show (the player's empty cue-display track
  // aside), by label: the online one has none.
  const showing = () =>
    wk.execute(() =>
      [...window.playerTest.video().textTracks].filter((t) => t.mode === 'showing' && t.label !== 'Cue display').map((t) => t.label),
    );

  test('a start again keeps the online subtitles alone, with the film’s own off', async () => {
    await wk.execute(
      async (u, k) => {
        // Stored preferences ask for the film's English subtitles.
        localStorage.setItem('brellowind.player.v1', JSON.stringify({ subLang: 'eng' }));
        await window.playerTest.signIn(u, k);
      },
      accounts.url,
      accounts.key,
    );
    const asked = remux.length;
    await wk.execute(
      (url) => window.playerTest.open({ url, title: 'Night Drive (2019)', tmdb: 4101 }),
      `${provider.origin}/movie/u/p/tracks.mkv?case=online`,
    );
    await wk.waitFor(() => window.playerTest.video().currentTime > 1, { timeout: 60000, what: 'the film playing' });
    await wk.waitFor(() => document.activeElement?.getAttribute('aria-label') === 'Pause', { what: 'the focus on ▶' });
    assert.deepEqual(await showing(), ['Subtitles'], 'the film’s own subtitles show first');

    // Online subtitles in place of the film's own.
    await wk.execute(() => document.querySelector('button[aria-label="Playback settings"]').click());
    await wk.waitFor(() => document.querySelector('.player-menu [aria-label="Find subtitles online"] .pill'), { what: 'the menu' });
    await wk.execute(() =>
      [...document.querySelectorAll('.player-menu [aria-label="Find subtitles online"] .pill')].find((p) => p.textContent === 'English').click(),
    );
    await wk.waitFor(() => document.querySelector('.player-menu .menu-hit'), { timeout: 30000, what: 'the online results' });
    await wk.execute(() => document.querySelector('.player-menu .menu-hit').click());
    await wk.waitFor(() => document.querySelector('.player-menu .menu-hit.active'), { timeout: 30000, what: 'the online subtitles chosen' });
    await wk.press('Escape');
    assert.deepEqual(await showing(), [''], 'the online subtitles show alone');

    // A move far ahead whose new stream the helper cannot give: an error.
    remuxRefusal = 'This video could not be converted.';
    try {
      await wk.execute(() => (window.playerTest.video().currentTime = 150));
      await wk.waitFor(() => document.querySelector('.player-msg.error'), { timeout: 60000, what: 'the playback error' });
    } finally {
      remuxRefusal = null;
    }
    await wk.waitFor(() => document.activeElement?.getAttribute('aria-label') === 'Try again', { what: 'the focus on “Try again”' });
    const before = remux.length;
    await wk.press('Enter');
    await wk.waitFor(() => !document.querySelector('.player-msg.error') && window.playerTest.video().currentTime > 151, {
      timeout: 60000,
      what: 'the film playing again past 2:31',
    });
    // Long enough for a subtitle turned on to reach its track.
    await pause(3000);
    assert.deepEqual(await showing(), [''], 'the online subtitles still show alone');
    const again = remux.slice(before);
    assert.ok(again.length >= 1, 'the film was asked for again');
    assert.deepEqual(
      again.map((q) => q.get('s')),
      again.map(() => null),
      `no stream asks for the film's own subtitles: ${again.map((q) => q.toString()).join(' | ')}`,
    );
    assert.ok(remux.length > asked);
    await wk.execute(() => window.playerTest.unmount());
  });
});
