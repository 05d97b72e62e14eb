// The first moments of a stream in WebKitGTK, the engine of the program's
// window: OK pressed again before a film's first picture leaves it playing
// (no loader stands over a paused film), and a live MPEG-TS channel that
// the provider refuses says so at once, with its status, under one steady
// loader and without reconnecting; ▶ then reads "Try again" on the screen,
// at the usual window, the window's minimum and on a television. A live
// channel that played and then breaks (the provider resets it, or goes
// silent) is reconnected and plays again, and is given up on with the
// message after three reconnects: WebKitGTK reads an answer that the
// helper broke off to its end, with no error.
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { makeFilms } from '../lib/films.mjs';
import { startHelper } from '../lib/helper.mjs';
import { bundle } from '../lib/pageBundle.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';
import { WEBKIT_SIZES, launchWebKit, webkitAvailable } from '../lib/webkit.mjs';
import { startRoutingProxy } from '../lib/webkitApp.mjs';

const skip = !webkitAvailable() && 'WebKitWebDriver, MiniBrowser or Xvfb missing';
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

describe('WebKitGTK: the start of a stream', { skip, timeout: 10 * 60000 }, () => {
  let provider;
  let script;

  before(async () => {
    const dir = await makeFilms(['seek.mkv']);
    provider = await startTestProvider(['--media-dir', dir]);
    script = await bundle('player');
  });

  after(async () => {
    await provider?.stop();
  });

  // A helper, routing proxy and browser of the test's own, on the helper's
  // page (its globals and style sheet) with the player's test module in
  // place of the product's main script, and a watch over every frame of
  // what the player shows.
  async function stage(options) {
    const helper = await startHelper();
    const proxy = await startRoutingProxy(null);
    proxy.route(`${helper.origin}/assets/index-`, (req, res, forward) => {
      if (new URL(req.url).pathname.endsWith('.js')) res.writeHead(200, { 'content-type': 'text/javascript' }).end('');
      else forward();
    });
    proxy.route(`${helper.origin}/__e2e/player.js`, (req, res) => res.writeHead(200, { 'content-type': 'text/javascript' }).end(script));
    let wk;
    try {
      wk = await launchWebKit({ ...options, proxy: proxy.address });
      await wk.navigate(`${helper.origin}/`);
      await wk.execute(async () => {
        localStorage.removeItem('brellowind.player.v1');
        window.__errors = [];
        window.__log = [];
        addEventListener('error', (e) => window.__errors.push(String(e.message)));
        const info = console.info;
        console.info = (...a) => {
          window.__log.push(a.join(' '));
          info(...a);
        };
        await import('/__e2e/player.js');
        // Each frame: the loader (absent, shown, or done), whether the
        // element is paused and holds media, the message; the times of the
        // first "playing" and of the first key.
        const watch = { seq: [], playing: null, key: null };
        window.__watch = watch;
        addEventListener('keydown', () => (watch.key ??= performance.now()), true);
        const frame = () => {
          const video = document.querySelector('.player video');
          if (video && !video.__watched) {
            video.__watched = true;
            video.addEventListener('playing', () => {
              watch.playing ??= performance.now();
              // In order with the player's own lines.
              window.__log.push('[watch] playing');
            });
          }
          const loader = document.querySelector('.player-loader');
          const state = {
            loader: !loader ? 'none' : loader.classList.contains('done') ? 'done' : 'shown',
            paused: video ? video.paused : null,
            media: video ? video.readyState >= 1 : false,
            message: document.querySelector('.player-msg.error')?.textContent ?? null,
          };
          const last = watch.seq.at(-1);
          if (!last || JSON.stringify(last) !== JSON.stringify(state)) watch.seq.push(state);
          requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      });
    } catch (err) {
      await wk?.close();
      await proxy.close();
      await helper.stop();
      throw err;
    }
    return {
      wk,
      async close() {
        const errors = await wk.execute(() => window.__errors).catch(() => []);
        await wk.close();
        await proxy.close();
        await helper.stop();
        assert.deepEqual(errors, [], 'no page errors');
      },
    };
  }

  test('OK pressed before the first picture of a film leaves it playing, with no loader over it', async () => {
    const { wk, close } = await stage({ width: 1280, height: 800 });
    try {
      await wk.execute((url) => window.playerTest.open({ url, title: 'Seek film' }), `${provider.origin}/movie/u/p/seek.mkv?case=ok-early`);
      // The OK that started the film, pressed again once the player asks
      // the element to play.
      await wk.waitFor(() => window.playerTest.video()?.hasAttribute('src') && !window.playerTest.video().paused, {
        timeout: 30000,
        what: 'the film starting',
      });
      await wk.press('Enter');
      await wk.waitFor(() => window.__watch.playing !== null, { timeout: 60000, what: 'the film’s first picture' });
      await pause(1500);
      const seen = await wk.execute(() => {
        const v = window.playerTest.video();
        return { ...window.__watch, paused: v.paused, time: v.currentTime, started: v.hasAttribute('data-started') };
      });
      assert.ok(seen.key !== null && seen.key < seen.playing, `the key came before the first picture: ${JSON.stringify(seen)}`);
      assert.deepEqual([seen.paused, seen.started], [false, true], `the film plays: ${JSON.stringify(seen)}`);
      assert.ok(seen.time > 0.5, `and moves on: at ${seen.time}`);
      const stuck = seen.seq.filter((s) => s.loader === 'shown' && s.paused && s.media);
      assert.deepEqual(stuck, [], 'no frame showed the loader over a paused film');
    } finally {
      await close();
    }
  });

  // Opens the live channel `path` with `query`, waits for its picture, for
  // the player's first reconnect within `within` ms, and for the picture
  // again from the provider's second connection; a screenshot of that.
  // `meanwhile`, when given, runs after the first picture.
  async function reconnectsAndPlaysAgain(wk, path, query, within, shotName, meanwhile = async () => {}) {
    await wk.execute((url) => window.playerTest.open({ url, title: 'Broken channel', live: true }), `${provider.origin}${path}?${query}`);
    await wk.waitFor(() => window.__watch.playing !== null, { timeout: 60000, what: 'the channel’s first picture' });
    await meanwhile();
    await wk.waitFor(() => window.__log.some((l) => l.includes('reconnecting (1/3)')), { timeout: within, what: 'a reconnect' });
    await wk.waitFor(
      () => {
        const log = window.__log;
        const at = log.findIndex((l) => l.includes('reconnecting (1/3)'));
        const v = window.playerTest.video();
        return log.indexOf('[watch] playing', at) > at && !v.paused && v.readyState >= 3;
      },
      { timeout: 60000, what: 'the channel playing again after the reconnect' },
    );
    assert.ok((await provider.requests(path)).length >= 2, 'the reconnect reached the provider');
    const shot = join(tmpdir(), `quorvellan-player-${shotName}-${process.pid}.png`);
    await wk.screenshot(shot);
    console.log(`# the channel playing again after the reconnect (${shotName}): ${shot}`);
  }

  test('a live MPEG-TS channel that the provider resets after it played is reconnected and plays again, and says so after three reconnects', async () => {
    const { wk, close } = await stage({ width: 1280, height: 800 });
    try {
      const path = '/live/u/p/ResetAfterPlay.ts';
      // Every connection to it is reset 6 s after it was opened.
      await reconnectsAndPlaysAgain(wk, path, 'drop=6', 60000, 'reset-reconnected');
      await wk.waitFor(() => document.querySelector('.player-msg.error'), { timeout: 120000, what: 'the message after the reconnects' });
      const seen = await wk.execute(() => ({
        message: document.querySelector('.player-msg.error')?.textContent ?? null,
        spinning: Boolean(document.querySelector('.player-loader, .player-msg .spinner')),
        log: window.__log,
      }));
      assert.deepEqual([seen.message, seen.spinning], ['This stream could not be played.', false]);
      // Each connection played before it was reset and reconnected.
      assert.deepEqual(
        seen.log.filter((l) => l.includes('live stream dropped') || l === '[watch] playing'),
        ['[watch] playing', ...[1, 2, 3].flatMap((n) => [`[player] live stream dropped, reconnecting (${n}/3)`, '[watch] playing'])],
        seen.log.join('\n'),
      );
      assert.equal((await provider.requests(path)).length, 4, 'the first connection and three reconnects');
      const shot = join(tmpdir(), `quorvellan-player-reset-given-up-${process.pid}.png`);
      await wk.screenshot(shot);
      console.log(`# the reset channel given up on: ${shot}`);
    } finally {
      await close();
    }
  });

  test('a live MPEG-TS channel whose provider goes silent after it played is reconnected once the helper stops waiting, and plays again', async () => {
    const { wk, close } = await stage({ width: 1280, height: 800 });
    try {
      const path = '/live/u/p/SilentAfterPlay.ts';
      // The provider sends nothing after 4 s and keeps the connection; the
      // helper waits 30 s for more before it breaks the answer off.
      await reconnectsAndPlaysAgain(wk, path, 'stall=4', 150000, 'silent-reconnected', async () => {
        await wk.waitFor(() => document.querySelector('.player-msg .spinner'), { timeout: 60000, what: 'the spinner while the provider is silent' });
        const shot = join(tmpdir(), `quorvellan-player-silent-${process.pid}.png`);
        await wk.screenshot(shot);
        console.log(`# the spinner while the provider is silent: ${shot}`);
      });
    } finally {
      await close();
    }
  });

  // A size and the provider's answer; each with a channel of its own.
  for (const [[name, size], status] of WEBKIT_SIZES.map((s, i) => [s, i % 2 ? 404 : 403])) {
    test(`${name}: a live MPEG-TS channel answered ${status} says so at once, and ▶ reads “Try again”`, async () => {
      const { wk, close } = await stage(size);
      try {
        const path = `/live/u/p/Refused${status}${name.replace(/\W/g, '')}.ts`;
        await wk.execute((url) => window.playerTest.open({ url, title: 'Refused channel', live: true }), `${provider.origin}${path}?status=${status}`);
        await wk.waitFor(() => document.querySelector('.player-msg.error'), { timeout: 30000, what: 'the message' });
        // Long enough for a reconnect (the first came after 1 s, the next
        // after 2 s more), and past the bar's hiding time.
        await pause(4000);
        const seen = await wk.execute(async () => {
          await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
          const button = document.activeElement;
          const words = button?.querySelector('.retry-words');
          const box = words?.getBoundingClientRect();
          const style = words && getComputedStyle(words);
          return {
            message: document.querySelector('.player-msg.error')?.textContent ?? null,
            seq: window.__watch.seq,
            log: window.__log,
            idle: document.querySelector('.player').classList.contains('idle'),
            focus: button?.getAttribute('aria-label') ?? null,
            words: words?.textContent ?? null,
            // The words lie inside the window and inside their button,
            // drawn in a colour of their own against the button's.
            inside: Boolean(box && box.width > 20 && box.left >= 0 && box.right <= innerWidth && box.bottom <= innerHeight),
            inButton: Boolean(box && button.getBoundingClientRect().right >= box.right && !(button.scrollWidth > button.clientWidth)),
            visible: Boolean(style && style.visibility === 'visible' && style.display !== 'none' && style.color !== getComputedStyle(button).backgroundColor),
          };
        });
        assert.equal(seen.message, `This stream could not be played (error ${status}). Check that your playlist is active.`);
        assert.equal(seen.log.filter((l) => l.includes('reconnecting')).length, 0, seen.log.join('\n'));
        const asked = await provider.requests(path);
        assert.equal(asked.length, 1, 'the channel was asked for once');
        // The loader stood steadily until the message replaced it.
        const loader = seen.seq.map((s) => s.loader);
        const shown = loader.slice(loader.indexOf('shown')).filter((l, i, all) => i === 0 || l !== all[i - 1]);
        assert.deepEqual(shown, ['shown', 'none'], JSON.stringify(seen.seq));
        assert.deepEqual([seen.idle, seen.focus, seen.words], [false, 'Try again', 'Try again']);
        assert.ok(seen.inside && seen.inButton && seen.visible, JSON.stringify(seen));
        const shot = join(tmpdir(), `quorvellan-player-refused-${name}-${process.pid}.png`);
        await wk.screenshot(shot);
        console.log(`# the refused channel at ${name}: ${shot}`);
      } finally {
        await close();
      }
    });
  }
});
