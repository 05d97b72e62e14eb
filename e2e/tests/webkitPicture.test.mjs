// A converted film's picture in WebKitGTK, the engine of the program's
// window: what the window shows while the audio track and the subtitles are
// changed with the film paused, once it plays on, and while a seek back over
// ground not loaded waits for its new stream. Each screenshot's picture is
// compared with FFmpeg's decode of the same moment of the film; a picture
// that is neither that nor black (no picture yet) is a broken one.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { makeFilms } from '../lib/films.mjs';
import { eventually, startHelper } from '../lib/helper.mjs';
import { bundle } from '../lib/pageBundle.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';
import { launchWebKit, webkitAvailable } from '../lib/webkit.mjs';
import { startRoutingProxy } from '../lib/webkitApp.mjs';

const skip = !webkitAvailable() && 'WebKitWebDriver, MiniBrowser or Xvfb missing';

// The film (640x360) fills the 1280x800 viewport's width at 2x, from y 40.
// The part compared lies clear of the bars, the menu and the spinner.
const AREA = { x: 20, y: 140, width: 540, height: 300 };
const FILM_TOP = 40;
// Mean difference per colour channel (0-255): the film's own picture is
// within a few units of FFmpeg's decode, a grey smear some 100 away.
const SAME = 8;
const DARK = 6;

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

function rgb(args, input) {
  return execFileSync('ffmpeg', ['-v', 'error', ...args, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { input, maxBuffer: 1 << 28 });
}
const crop = (top) => `crop=${AREA.width}:${AREA.height}:${AREA.x}:${AREA.y - top}`;
// The mean difference of `shown` from `film` dimmed to the brightness that
// fits it best (a picture fading in after black is the film's too), and
// that brightness.
function compare(shown, film) {
  let dot = 0;
  let square = 0;
  for (let i = 0; i < film.length; i++) {
    dot += shown[i] * film[i];
    square += film[i] * film[i];
  }
  const k = Math.min(1, Math.max(0.05, square ? dot / square : 1));
  let sum = 0;
  for (let i = 0; i < film.length; i++) sum += Math.abs(shown[i] - k * film[i]);
  return { difference: sum / film.length, k };
}
const mean = (a) => a.reduce((s, v) => s + v, 0) / a.length;

describe('WebKitGTK: a converted film keeps a clean picture', { skip, timeout: 8 * 60000 }, () => {
  let helper;
  let provider;
  let proxy;
  let wk;
  let film;
  const remux = [];
  const decoded = new Map();
  let broken = 0;
  let script;
  let routes = [];

  before(async () => {
    const dir = await makeFilms(['tracks.mkv']);
    film = `${dir}/tracks.mkv`;
    provider = await startTestProvider(['--media-dir', dir]);
    script = await bundle('player');
    proxy = await startRoutingProxy(null);
    wk = await launchWebKit({ width: 1280, height: 800, proxy: proxy.address });
  });

  // A helper of each test's own (the pacing gate's minute, the ends cache
  // and the parked sessions start empty), with its page: its globals and
  // style sheet, but the player's test module in place of the product's
  // main script.
  beforeEach(async () => {
    helper = await startHelper();
    routes = [
      proxy.route(`${helper.origin}/assets/index-`, (req, res, forward) => {
        if (new URL(req.url).pathname.endsWith('.js')) res.writeHead(200, { 'content-type': 'text/javascript' }).end('');
        else forward();
      }),
      proxy.route(`${helper.origin}/__e2e/player.js`, (req, res) => res.writeHead(200, { 'content-type': 'text/javascript' }).end(script)),
      proxy.route(`${helper.origin}/remux/`, (req, res, forward) => {
        remux.push(new URL(req.url).searchParams);
        forward();
      }),
    ];
    await wk.navigate(`${helper.origin}/`);
    await wk.execute(async () => {
      localStorage.removeItem('brellowind.player.v1');
      await import('/__e2e/player.js');
    });
  });

  afterEach(async () => {
    await wk?.navigate('about:blank');
    for (const remove of routes) remove();
    await helper?.stop();
  });

  after(async () => {
    await wk?.close();
    await proxy?.close();
    await provider?.stop();
  });

  // FFmpeg's pictures of the film within 0.2 s of `t`, scaled and cropped as
  // the screenshot is.
  function filmPictures(t) {
    const key = t.toFixed(3);
    if (!decoded.has(key)) {
      const raw = rgb(['-ss', Math.max(0, t - 0.2).toFixed(3), '-i', film, '-t', '0.4', '-map', '0:v', '-vf', `scale=1280:720,${crop(FILM_TOP)}`]);
      const size = AREA.width * AREA.height * 3;
      const frames = [];
      for (let at = 0; at + size <= raw.length; at += size) frames.push(raw.subarray(at, at + size));
      decoded.set(key, frames);
    }
    return decoded.get(key);
  }

  const element = () =>
    wk.execute(() => {
      const v = window.playerTest.video();
      const ranges = [...Array(v.buffered.length).keys()].map((i) => `${v.buffered.start(i).toFixed(2)}-${v.buffered.end(i).toFixed(2)}`);
      return {
        time: v.currentTime,
        paused: v.paused,
        seeking: v.seeking,
        ready: v.readyState,
        // The player's spinner over its picture.
        spinner: Boolean(document.querySelector('.player-msg .spinner')),
        text: `at ${v.currentTime.toFixed(3)}, ${v.paused ? 'paused' : 'playing'}, ready ${v.readyState}${v.seeking ? ', seeking' : ''}, buffered ${ranges.join(' ') || 'none'}`,
      };
    });

  // What the window shows now: 'black', 'film' (the film's picture at the
  // element's position), 'fading' (the same, fading in) or 'broken'; paused
  // films only. `spinner`: whether the spinner was shown.
  async function look(name) {
    const png = await wk.screenshot();
    const state = await element();
    const shown = rgb(['-i', '-', '-vf', crop(0)], png);
    const best = filmPictures(state.time)
      .map((f) => compare(shown, f))
      .reduce((a, b) => (b.difference < a.difference ? b : a));
    const kind = mean(shown) < DARK ? 'black' : best.difference >= SAME ? 'broken' : best.k > 0.9 ? 'film' : 'fading';
    let file = '';
    if (kind === 'broken') {
      file = join(tmpdir(), `quorvellan-picture-${process.pid}-${++broken}.png`);
      writeFileSync(file, png);
    }
    return {
      name,
      kind,
      spinner: state.spinner,
      difference: Number(best.difference.toFixed(1)),
      state: state.text + (state.spinner ? ', spinner' : '') + (file ? ` (${file})` : ''),
    };
  }

  // Looks at the window until `done()` holds; every look must show the film
  // or black, and with `spinner` black only under the spinner.
  async function watch(what, done, { timeout = 40000, spinner = false } = {}) {
    const looks = [];
    const end = Date.now() + timeout;
    for (;;) {
      const seen = await look(what);
      looks.push(seen);
      if (await done(seen)) break;
      assert.ok(Date.now() < end, `${what}: no end in sight: ${story(looks)}`);
    }
    const broken = looks.filter((l) => l.kind === 'broken' || (spinner && l.kind === 'black' && !l.spinner));
    assert.deepEqual(broken.map(told), [], `${what}: a broken picture, or black without the spinner, was shown: ${story(looks)}`);
    return looks;
  }
  const told = (l) => `${l.kind} (${l.difference}) ${l.state}`;
  const story = (looks) => looks.map(told).join('\n  ');

  const focused = () => wk.execute(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent?.trim());
  async function pressUntil(key, name, limit = 15) {
    for (let i = 0; i < limit && (await focused()) !== name; i++) await wk.press(key);
    assert.equal(await focused(), name);
  }
  // The element has moved since the look `since` (onto the new stream's
  // media) and holds its position, with its picture shown.
  const seeks = () => wk.execute(() => window.__seeked);
  const settled = async (since) => {
    const s = await element();
    const refilling = await wk.execute(() => window.playerTest.video().hasAttribute('data-refilling'));
    return (await seeks()) > since && !s.seeking && s.ready >= 3 && !refilling;
  };

  // The film played from 2:26 for a few seconds, then paused by its key;
  // its seeks counted from here.
  async function playedThenPaused() {
    await wk.execute((url) => window.playerTest.open({ url, title: 'Tracks', startAt: 146 }), `${provider.origin}/movie/u/p/tracks.mkv`);
    await wk.waitFor(() => window.playerTest.video()?.currentTime > 148.5 && !window.playerTest.video().paused, {
      timeout: 60000,
      what: 'the film playing from 2:26',
    });
    await wk.execute(() => {
      window.__seeked = 0;
      window.playerTest.video().addEventListener('seeked', () => (window.__seeked += 1));
    });
    await wk.press(' ');
    await wk.waitFor(() => window.playerTest.video().paused, { what: 'paused' });
  }

  test('a track change while paused keeps the film’s picture, and play moves on at once', async () => {
    await playedThenPaused();
    const paused = await look('paused');
    assert.equal(paused.kind, 'film', told(paused));

    // The menu by keys: the French track, then the English subtitles.
    await wk.press('Tab');
    await pressUntil('Tab', 'Playback settings');
    await wk.press('Enter');
    await wk.waitFor(() => document.querySelector('.player-menu'), { what: 'the menu' });
    await pressUntil('ArrowRight', 'Français 5.1', 3);
    // Subtitles are turned on five times (off between): the same media again
    // over what is buffered broke the picture once, and the first turn (the
    // engine's first text track shown) left the window black until the new
    // stream's picture came.
    const subtitlesOn = async () => {
      await pressUntil('ArrowRight', 'English', 3);
      await wk.press('Enter');
    };
    const subtitlesAgain = async () => {
      await pressUntil('ArrowLeft', 'Off', 3);
      await wk.press('Enter');
      await subtitlesOn();
    };
    const changes = [
      [() => wk.press('Enter'), 'a', '1'],
      [async () => (await wk.press('ArrowDown'), subtitlesOn()), 's', '0'],
      ...Array.from({ length: 4 }, () => [subtitlesAgain, 's', '0']),
    ];
    for (const [round, [change, key, value]] of changes.entries()) {
      const what = `change ${round + 1}, ${key}=${value}`;
      const asked = remux.length;
      const at = (await element()).time;
      const moved = await seeks();
      await change();
      // The paused picture stays throughout, or black shows the spinner.
      const looks = await watch(what, async () => remux.slice(asked).some((q) => q.get(key) === value) && (await settled(moved)), {
        spinner: true,
      });
      // A few looks more: the move onto the new stream's media ends.
      for (let i = 0; i < 4; i++) looks.push(...(await watch(`${what}, after`, async () => true, { spinner: true })));
      const last = looks.at(-1);
      assert.equal(last.kind, 'film', `${what}: ${story(looks)}`);
      // At most onto the new stream's first frame, just after the position.
      assert.ok(Math.abs((await element()).time - at) < 0.6, 'still at the paused position');
    }

    // Play: the clock and the picture move on together, into the next
    // English cue (2:31.021 to 2:33.021).
    await wk.press('Escape');
    await wk.waitFor(() => !document.querySelector('.player-menu'), { what: 'the menu closed' });
    const from = (await element()).time;
    await wk.press(' ');
    await eventually(async () => (await element()).time > Math.max(from + 1.5, 151.3), { timeout: 20000, interval: 100 });
    await wk.press(' ');
    await wk.waitFor(() => window.playerTest.video().paused, { what: 'paused again' });
    const later = await look('played on');
    assert.equal(later.kind, 'film', told(later));
    const cues = await wk.execute(() =>
      [...window.playerTest.video().textTracks].filter((t) => t.mode === 'showing').flatMap((t) => [...(t.activeCues ?? [])].map((c) => c.text)),
    );
    assert.deepEqual(cues, ['Cue 16 in English'], `the subtitles shown ${later.state}`);
  });

  test('a seek back over ground not loaded shows black, then the film’s picture at its position', async () => {
    await playedThenPaused();
    await wk.press('Tab');
    await pressUntil('Tab', 'Seek', 20);
    // Twice: each time before what the last stream brought.
    for (const round of [1, 2]) {
      const before = (await element()).time;
      const asked = remux.length;
      const moved = await seeks();
      // The seek bar by keys: two steps of 10 s back, out of what is buffered.
      await wk.press('ArrowLeft', 'ArrowLeft');
      const looks = await watch(`seek ${round}`, async () => remux.length > asked && (await settled(moved)));
      for (let i = 0; i < 4; i++) looks.push(...(await watch(`seek ${round}, after`, async () => true)));
      const at = (await element()).time;
      assert.ok(Math.abs(at - (before - 20)) < 1, `moved 20 s back: ${at}`);
      assert.equal(remux.length - asked, 1, 'one new stream');
      assert.equal(looks.at(-1).kind, 'film', story(looks));
    }
  });
});
