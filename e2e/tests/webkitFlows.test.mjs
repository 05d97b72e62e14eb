// The main flows by key presses in WebKitGTK, the engine of the program's
// window (MiniBrowser driven by WebKitWebDriver): the first start to a
// loaded playlist, live TV with the guide, a film through the converted
// stream with an audio change, and the account dialog. One browser, helper,
// account server and test provider for all, to keep the run short.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { makeFilms } from '../lib/films.mjs';
import { eventually } from '../lib/helper.mjs';
import { webkitAvailable } from '../lib/webkit.mjs';
import { startAccountServer } from '../lib/accountServer.mjs';
import { BUILT_ACCOUNT_SERVER } from '../lib/app.mjs';
import { focusedText, keepUnknownSession, openWebKitDevice, startWebKitBrowseApp } from '../lib/webkitApp.mjs';

const skip = !webkitAvailable() && 'WebKitWebDriver, MiniBrowser or Xvfb missing';

describe('WebKitGTK: the main flows by keys', { skip, timeout: 8 * 60000 }, () => {
  let app;
  let wk;
  let playlist;
  let started;
  // The account server that took the first one's place.
  let replaced;
  const requests = [];
  const pageErrors = [];

  before(async () => {
    const films = await makeFilms(['film.mkv']);
    // The first start, by keys, is the first test's subject; its failure is
    // reported there.
    started = startWebKitBrowseApp({ providerArgs: ['--media-dir', films] }).then((a) => {
      app = a;
      wk = a.wk;
      wk.proxy.route('', (req, res, forward) => {
        requests.push(req.url);
        forward();
      });
      return a;
    });
    started.catch(() => {});
    // An M3U playlist with one real film, served on loopback.
    playlist = createServer(async (req, res) => {
      const a = await started;
      res.writeHead(200, { 'content-type': 'audio/x-mpegurl' });
      res.end(`#EXTM3U\n#EXTINF:-1 group-title="Films",Test Film (2024)\n${a.provider.origin}/movie/u/p/film.mkv\n`);
    });
    await new Promise((ok) => playlist.listen(0, '127.0.0.1', ok));
  });

  after(async () => {
    if (wk) pageErrors.push(...(await wk.execute(() => window.__errors ?? []).catch(() => [])));
    await app?.stop();
    await replaced?.stop();
    playlist?.close();
    assert.deepEqual(pageErrors, [], 'no page errors');
  });

  const focused = () =>
    wk.execute(async () => {
      await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      return el.getAttribute('data-focus-id') ?? el.getAttribute('aria-label') ?? el.textContent.trim();
    });
  const press = async (key, times = 1) => {
    for (let i = 0; i < times; i++) await wk.press(key);
  };
  async function pressUntil(key, name, limit = 20) {
    for (let i = 0; i < limit; i++) {
      if ((await focused()) === name) return;
      await wk.press(key);
    }
    assert.equal(await focused(), name, `${key} never reached ${name}`);
  }
  // The engine's own validation of forms counted from here on.
  const countEngineChecks = () =>
    wk.execute(() => {
      if (window.__invalid === undefined) document.addEventListener('invalid', () => window.__invalid++, true);
      window.__invalid = 0;
    });
  // The focused field's label, the message it is described by, and how
  // often the engine's own validation ran.
  const focusedField = () =>
    wk.execute(() => {
      const el = document.activeElement;
      const label = el.getAttribute('aria-label') ?? el.closest('label')?.firstChild.textContent;
      const message = el.getAttribute('aria-invalid') === 'true' ? document.getElementById(el.getAttribute('aria-describedby'))?.innerText : null;
      return { label, message, invalid: window.__invalid };
    });
  // Enter in a form with an empty required field: the page's message.
  async function enterMissing(label, message) {
    await press('Enter');
    await waitShown('.field-error');
    assert.deepEqual(await focusedField(), { label, message, invalid: 0 });
  }
  const ringShown = () => wk.execute(() => document.activeElement?.matches(':focus-visible') ?? false);
  const shownText = (selector) => wk.execute((s) => document.querySelector(s)?.innerText ?? null, selector);
  const waitShown = (selector, timeout = 20000) =>
    wk.waitFor((s) => [...document.querySelectorAll(s)].some((e) => e.getClientRects().length > 0), { timeout, what: selector }, selector);
  const gone = (selector, timeout = 10000) => wk.waitFor((s) => !document.querySelector(s), { timeout, what: `${selector} gone` }, selector);
  const video = () =>
    wk.execute(() => {
      const v = document.querySelector('.player video');
      if (!v) return null;
      const ranges = [...Array(v.buffered.length).keys()].map((i) => `${v.buffered.start(i).toFixed(2)}-${v.buffered.end(i).toFixed(2)}`);
      return {
        time: v.currentTime,
        paused: v.paused,
        error: document.querySelector('.player-msg.error')?.textContent ?? null,
        state: `ready ${v.readyState} network ${v.networkState} buffered ${ranges.join(',') || 'none'} media error ${v.error?.code ?? 'none'}`,
      };
    });
  async function home() {
    for (let i = 0; i < 4 && !(await wk.execute(() => Boolean(document.querySelector('.app-home')))); i++) await press('Escape');
    await waitShown('.app-home .hm-card');
    for (let i = 0; i < 4 && !/^tile:/.test(await focused()); i++) await press('ArrowUp');
    await pressUntil('ArrowLeft', 'tile:live', 4);
  }

  // The account dialog by keys: from the top bar's account button, where an
  // earlier test may have left the focus, else from home.
  async function openAccountDialog() {
    if ((await focused()) !== 'Your account') {
      await home();
      await press('ArrowUp');
      await pressUntil('Tab', 'Your account', 4);
    }
    await press('Enter');
    await waitShown('.account-card .devices li');
  }

  test('first start: "Get started", then an Xtream account typed into the form, to the loaded home screen', async () => {
    await started;
    // Pressed by startWebKitBrowseApp: Enter on "Get started", the account
    // typed key by key, Enter in the password field.
    const tiles = () => wk.execute(() => [...document.querySelectorAll('.hm-card')].map((c) => c.getAttribute('aria-label')));
    const want = ['Live TV, 31 channels', 'Movies, 22 titles', 'Series, 6 shows'];
    await eventually(async () => JSON.stringify(await tiles()) === JSON.stringify(want), { timeout: 60000, interval: 250 });
    assert.deepEqual(await tiles(), want);
    assert.equal(await focused(), 'tile:live');
    await wk.execute(() => {
      window.__errors = [];
      addEventListener('error', (e) => window.__errors.push(String(e.message)));
    });
  });

  test('live TV: a channel, its details, the guide and back', async () => {
    await home();
    await press('Enter');
    await waitShown('.app-live .lv-ch');
    assert.equal(await focused(), 'ch:l1001');
    await press('ArrowDown');
    assert.equal(await focused(), 'ch:l1002');
    await waitShown('section[aria-label="BBC News details"]');
    assert.match(await shownText('.lv-detail .np-next'), /^Next · /);
    // Along the row to its star and the search button, down into the pane,
    // along it to the guide.
    await pressUntil('ArrowRight', 'Search Live TV', 3);
    await press('ArrowDown');
    assert.ok(await wk.execute(() => document.activeElement?.closest('.lv-detail') != null), 'in the pane');
    await pressUntil('ArrowRight', 'TV guide and replay', 4);
    await press('Enter');
    await waitShown('.lv-detail.guide-open .lv-guide');
    const guide = await wk.execute(() => {
      const el = document.activeElement;
      const li = el?.closest('li');
      const r = li?.getBoundingClientRect();
      const list = li?.parentElement.getBoundingClientRect();
      return { text: el?.textContent.trim(), past: li?.classList.contains('past'), inView: r && r.top >= list.top - 1 && r.bottom <= list.bottom + 1 };
    });
    assert.deepEqual(guide, { text: 'Replay', past: true, inView: true });
    // Back closes the guide, then leaves live TV for home.
    await press('Escape');
    await gone('.lv-detail.guide-open');
    await home();
    assert.equal(await focused(), 'tile:live');
  });

  test('live TV: a channel whose logo fails to load shows its initials in the pane, as its row does', async () => {
    await home();
    await press('Enter');
    await waitShown('.app-live .lv-ch');
    // Down the list to the sixth channel, whose logo address answers 404.
    await pressUntil('ArrowDown', 'ch:l1006', 8);
    await waitShown('.lv-detail .np-art.art');
    await waitShown('.lv-ch.sel .thumb.art');
    const art = await wk.execute(() => {
      const pane = document.querySelector('.lv-detail .np-art');
      const row = document.querySelector('.lv-ch.sel .thumb');
      const box = pane.getBoundingClientRect();
      return { pane: pane.innerText.trim(), row: row.innerText.trim(), rowArt: row.classList.contains('art'), shown: box.width > 0 && box.height > 0 };
    });
    assert.deepEqual(art, { pane: 'AJ', row: 'AJ', rowArt: true, shown: true });
    // The next channel's logo loads: it shows again.
    await press('ArrowDown');
    await waitShown('.lv-detail .np-art.logo');
    await home();
  });

  test('a film of an M3U playlist plays through the converted stream and changes its audio by the menu', async () => {
    // The playlist as a second source, chosen; the page starts from it.
    await wk.execute((url) => {
      const record = JSON.parse(localStorage.getItem('orlet.user.v1'));
      record.sources.push({ kind: 'm3u', id: 'films-1', name: 'Films', url });
      record.activeSourceId = 'films-1';
      localStorage.setItem('orlet.user.v1', JSON.stringify(record));
    }, `http://127.0.0.1:${playlist.address().port}/films.m3u`);
    await wk.reload();
    await app.loaded({ full: false });
    await waitShown('[data-focus-id="tile:movie"]');
    await wk.waitFor(() => document.querySelector('[data-focus-id="tile:movie"]')?.getAttribute('aria-label') === 'Movies, 1 title', {
      what: 'the films tile of the M3U playlist',
    });
    await pressUntil('ArrowRight', 'tile:movie', 4);
    await press('Enter');
    await waitShown('.app-movie');
    await wk.waitFor(() => document.activeElement?.getAttribute('data-focus-id')?.startsWith('it:'), { what: 'the film has the focus' });
    // The first press shows the film in the pane, the second opens its page.
    await press('Enter');
    await waitShown('.detail-page').catch(async () => {
      await press('Enter');
      await waitShown('.detail-page');
    });
    assert.equal(await focused(), 'Play');
    const before = requests.length;
    // The player's own lines and the video's events, for the message of a
    // film that does not play.
    await wk.execute(() => {
      window.__playerLog = [];
      const t0 = performance.now();
      const info = console.info;
      console.info = (...a) => {
        window.__playerLog.push(a.join(' '));
        info(...a);
      };
      const watch = () => {
        const v = document.querySelector('.player video');
        if (!v) return setTimeout(watch, 20);
        for (const e of ['loadedmetadata', 'canplay', 'playing', 'waiting', 'seeking', 'seeked', 'stalled', 'error'])
          v.addEventListener(e, () => window.__playerLog.push(`${Math.round(performance.now() - t0)} ms: ${e} at ${v.currentTime}, ready ${v.readyState}`));
      };
      watch();
    });
    await press('Enter');
    await waitShown('.player');
    const played = await eventually(async () => {
      const v = await video();
      return v && v.time > 1.5 ? v : undefined;
    }, { timeout: 60000, interval: 200 });
    const conversions = () =>
      app.helper
        .log()
        .split('\n')
        .filter((l) => / (remux|convert): /.test(l))
        .join('\n');
    assert.ok(played, `the film played: ${JSON.stringify(await video())}\n${conversions()}\n${(await wk.execute(() => window.__playerLog)).join('\n')}`);
    const remux = () => requests.slice(before).filter((u) => new URL(u).pathname.startsWith('/remux/'));
    assert.ok(remux().length > 0, 'the film came through /remux/');
    assert.ok(remux().every((u) => new URL(u).searchParams.get('url')?.endsWith('/movie/u/p/film.mkv')), remux().join('\n'));

    // The player menu: its audio row, the French track.
    // A key shows the bar; Tab walks along it to the settings button.
    await press('Tab');
    await pressUntil('Tab', 'Playback settings', 15);
    await press('Enter');
    await waitShown('.player-menu');
    const tracks = await wk.execute(() => [...document.querySelectorAll('.player-menu [aria-label="Audio"] .pill')].map((p) => p.textContent));
    assert.deepEqual(tracks, ['English', 'Français 5.1']);
    await pressUntil('ArrowRight', 'Français 5.1', 2);
    const asked = remux().length;
    await press('Enter');
    assert.ok(
      await eventually(() => remux().slice(asked).some((u) => new URL(u).searchParams.get('a') === '1'), { timeout: 10000 }),
      'the stream was asked again with the second audio track',
    );
    assert.equal(await shownText('.player-menu [aria-label="Audio"] .pill.active'), 'Français 5.1');
    const at = (await video()).time;
    assert.ok(
      await eventually(async () => (await video()).time > at + 1, { timeout: 45000, interval: 200 }),
      `playing on with the French track: ${JSON.stringify(await video())}`,
    );
    // Back closes the menu, then the player, back on the film's page.
    await press('Escape');
    await gone('.player-menu');
    await press('Escape');
    await gone('.player');
    // Back on the page; after a few seconds watched it offers to resume.
    assert.match(await focused(), /^(Play|Resume)$/);
  });

  test('the account dialog: opened from the top bar by keys, a wrong code refused, closed by back', async () => {
    await home();
    // Up to the top bar's search field, whose arrows move the caret: Tab
    // goes on to the buttons.
    await press('ArrowUp');
    assert.equal(await focused(), 'Search channels');
    await pressUntil('Tab', 'Your account', 4);
    await press('Enter');
    await waitShown('.account-card .devices li');
    const devices = await wk.execute(() => [...document.querySelectorAll('.account-card .devices li')].map((li) => li.textContent));
    assert.equal(devices.length, 1);
    assert.match(devices[0], /this device/);
    // The code field by keys, a code typed, Enter: the server refuses it.
    await pressUntil('ArrowUp', 'Add', 4);
    await press('ArrowLeft');
    assert.equal(await focused(), 'Code shown on the new device');
    // Enter on the empty field: the page's own message, not the engine's.
    await countEngineChecks();
    await enterMissing('Code shown on the new device', 'Type the code shown on the new device.');
    await wk.type('abc123');
    await gone('.account-card .field-error');
    await press('Enter');
    await waitShown('.account-card .error');
    assert.ok((await shownText('.account-card .error')).length > 0);
    // Back leaves the field for Close (not for "Unlink this device" under
    // it), then closes the dialog.
    await press('Escape');
    assert.equal(await focused(), 'Close');
    assert.ok(await ringShown(), 'Close shows the focus ring');
    assert.ok(await wk.execute(() => Boolean(document.querySelector('.account-card'))), 'still open after the first back');
    await press('Escape');
    await gone('.account-card');
    assert.equal(await focused(), 'Your account', 'the focus is back on the button that opened it');
  });

  test('the playlist form: empty required fields asked for by the page, by keys', async () => {
    // From the top bar, where the account dialog left the focus.
    await wk.click('.topbar [aria-label="Settings"]');
    await app.act.click('.settings button', { text: 'Add playlist' });
    await waitShown('form.auth-card');
    assert.equal(await focused(), 'Xtream Codes');
    await countEngineChecks();
    // Down to the name field, Enter: the first empty required field.
    await press('ArrowDown');
    assert.equal((await focusedField()).label, 'Name');
    await enterMissing('Server address', 'Enter the server address.');
    await wk.type('127.0.0.1:9');
    await gone('.auth-card .field-error');
    await enterMissing('Username', 'Enter the username.');
    // Back leaves the field, then the form.
    await press('Escape');
    await press('Escape');
    await gone('form.auth-card');
  });

  test('unlinking the only device of an account with playlists: the question offers "Add a device", which opens the code field; closed, the focus is on a control', async () => {
    await openAccountDialog();
    // An empty code tried first: its message is not kept for the next try.
    await pressUntil('ArrowUp', 'Add', 4);
    await press('ArrowLeft');
    await countEngineChecks();
    await enterMissing('Code shown on the new device', 'Type the code shown on the new device.');
    await press('ArrowDown');
    await pressUntil('ArrowLeft', 'Unlink this device', 3);
    await press('Enter');
    await waitShown('.confirm-card');
    assert.match(await shownText('.confirm-card p'), /^This is the only device linked to this account\./);
    assert.equal(await focused(), 'Cancel');
    // Asked by keys: the ring shows where the focus went, and follows the arrows.
    assert.ok(await ringShown(), 'Cancel shows the focus ring');
    await pressUntil('ArrowLeft', 'Add a device', 3);
    assert.ok(await ringShown(), '"Add a device" shows the focus ring');
    await press('Enter');
    await gone('.confirm-card');
    assert.equal(await focused(), 'Code shown on the new device');
    assert.deepEqual(await wk.execute(() => [...document.querySelectorAll('.account-card .error')].map((e) => e.textContent)), []);
    assert.equal(await wk.execute(() => document.activeElement.getAttribute('aria-invalid')), null);
    // Back leaves the field for Close, not for the unlinking just declined.
    await press('Escape');
    assert.equal(await focused(), 'Close');
    await press('Escape');
    await gone('.account-card');
    assert.ok(await focused(), 'a control holds the focus');
  });

  test('a second device linked by the code it shows: the list of devices grows without reopening the dialog', async () => {
    // The new device: its own browser and profile, on the same helper and
    // account server, asks for a code by keys.
    const other = await openWebKitDevice(app.helper, app.accounts, { width: 960, height: 600 });
    try {
      await other.waitFor(() => document.activeElement?.textContent?.trim() === 'Get started', { what: 'the new device\'s welcome screen' });
      await other.press('Tab');
      assert.match(await other.execute(focusedText), /another device/);
      await other.press('Enter');
      const code = await other.waitFor(
        () => {
          const text = document.querySelector('.foyer[data-door="link"] .big-code')?.textContent.replace(/\s/g, '');
          return /^[A-Z0-9]{6}$/.test(text ?? '') ? text : false;
        },
        { timeout: 30000, what: 'the code on the new device' },
      );

      await openAccountDialog();
      const heading = () => wk.execute(() => document.querySelector('.account-card h3')?.textContent);
      assert.equal(await heading(), 'Devices (1)');
      await pressUntil('ArrowUp', 'Add', 4);
      await press('ArrowLeft');
      assert.equal(await focused(), 'Code shown on the new device');
      await wk.type(code.toLowerCase());
      await press('Enter');
      await waitShown('.account-card .success');
      assert.match(await shownText('.account-card .success'), /^Done: .+ is linked and gets your playlists\.$/);
      // The new device signs in and registers a few seconds later: the open
      // dialog shows it by itself.
      await eventually(async () => (await heading()) === 'Devices (2)', { timeout: 45000, interval: 250 });
      assert.equal(await heading(), 'Devices (2)', 'the new device in the open dialog');
      assert.equal(await wk.execute(() => document.querySelectorAll('.account-card .devices li').length), 2);
      await other.waitFor(() => Boolean(document.querySelector('.app, .onboarding')), { timeout: 30000, what: 'the new device signed in' });
      await press('Escape');
      await press('Escape');
      await gone('.account-card');
    } finally {
      await other.close();
    }
  });

  test('the account server gone under the running page: the offline bar comes up by itself; the account dialog says it cannot read the devices, and "Try again" shows them once the server is back', async () => {
    const dialog = () =>
      wk.execute(() => ({
        heading: document.querySelector('.account-card h3').textContent,
        failed: document.querySelector('.account-card .devices-failed p')?.textContent ?? null,
        rows: document.querySelectorAll('.account-card .devices li').length,
      }));
    // The account's devices as the dialog shows them with the server there.
    await openAccountDialog();
    const listed = await dialog();
    assert.match(listed.heading, /^Devices \(\d+\)$/);
    await press('Escape');
    await gone('.account-card');
    assert.equal(await focused(), 'Your account');
    assert.equal(await wk.execute(() => Boolean(document.querySelector('.problem-bar'))), false);
    // From now on the server's address resets every connection, as a
    // stopped server's does.
    let reads = 0;
    let reachable = wk.proxy.route(`${BUILT_ACCOUNT_SERVER}/`, (req) => {
      if (req.url.includes('/rest/v1/devices')) reads++;
      req.socket.destroy();
    });
    try {
      // No key pressed: the page's own calls (its sync) find it gone.
      await waitShown('.problem-bar', 2 * 60000);
      assert.equal(await focused(), 'Your account');
      await press('Enter');
      await waitShown('.account-card .devices-failed');
      const failed = { heading: 'Devices', failed: "Can't load your devices right now.", rows: 0 };
      assert.deepEqual(await dialog(), failed);
      // Up from Close to "Try again"; pressed while the server is still
      // away, it says the same once the read has failed.
      await pressUntil('ArrowUp', 'Try again', 8);
      assert.ok(await ringShown(), '"Try again" shows the focus ring');
      const before = reads;
      await press('Enter');
      assert.ok(await eventually(() => reads > before, { timeout: 10000 }), 'the list asked for again');
      await wk.waitFor(() => document.activeElement?.textContent === 'Try again', { what: 'the read failed again' });
      assert.deepEqual(await dialog(), failed);
      // The server answers again: the list is read, the focus stays in the
      // dialog where it shows.
      reachable();
      reachable = undefined;
      await press('Enter');
      await waitShown('.account-card .devices li');
      assert.deepEqual(await dialog(), listed);
      await wk.waitFor(() => document.activeElement?.closest('.account-card') != null, { what: 'the focus in the dialog' });
      assert.ok(await ringShown(), `${await focused()} shows the focus ring`);
      // The bar goes with the next try of the registration.
      await gone('.problem-bar', 45000);
      await press('Escape');
      if (await wk.execute(() => Boolean(document.querySelector('.account-card')))) await press('Escape');
      await gone('.account-card');
    } finally {
      reachable?.();
    }
  });

  test('the account server away for a moment at start: the offline bar goes within seconds of its return', async () => {
    // The server ends; meanwhile its address resets every connection, as a
    // stopped server's does. The page starts again without it.
    const { port, db } = app.accounts;
    await app.accounts.stop();
    const reachable = wk.proxy.route(`${BUILT_ACCOUNT_SERVER}/`, (req) => req.socket.destroy());
    try {
      await wk.reload();
      await waitShown('.problem-bar', 30000);
      replaced = await startAccountServer({ db, port, subtitles: false });
    } finally {
      reachable();
    }
    const back = Date.now();
    await gone('.problem-bar', 60000);
    const took = Date.now() - back;
    // The first retry is due 5 s after the bar came up; before, it came 30 s later.
    assert.ok(took < 25000, `the bar went ${took} ms after the server came back`);
    await app.loaded();
  });

  test('a kept session whose refresh the server answers late: the page goes back to its account by itself, and stays', async () => {
    await app.loaded();
    // The live session put aside as a refused one is kept: its own refresh
    // token, the only way back.
    await wk.execute(() => {
      const key = Object.keys(localStorage).find((k) => k.endsWith('-auth-token'));
      const session = JSON.parse(localStorage.getItem(key));
      localStorage.setItem('orlet.session.kept.v1', JSON.stringify({ refresh_token: session.refresh_token, user: { id: session.user.id } }));
      localStorage.removeItem(key);
    });
    // Every refresh is answered 7 s after the server made it: longer than
    // the page waits for an offer.
    const accounts = replaced ?? app.accounts;
    let refreshes = 0;
    const late = wk.proxy.route(`${BUILT_ACCOUNT_SERVER}/auth/v1/token`, (req, res, forward) => {
      if (req.method !== 'POST') return forward();
      refreshes++;
      const body = [];
      req.on('data', (d) => body.push(d));
      req.on('end', async () => {
        const answer = await fetch(accounts.url + req.url.slice(BUILT_ACCOUNT_SERVER.length), {
          method: req.method,
          headers: Object.fromEntries(Object.entries(req.headers).filter(([name]) => !['host', 'connection', 'proxy-connection', 'content-length', 'accept-encoding'].includes(name))),
          body: Buffer.concat(body),
        });
        const text = await answer.text();
        const headers = Object.fromEntries([...answer.headers].filter(([name]) => !['content-length', 'content-encoding', 'transfer-encoding'].includes(name)));
        setTimeout(() => {
          res.writeHead(answer.status, headers);
          res.end(text);
        }, 7000);
      });
    });
    try {
      await wk.reload();
      // The start waits a moment for the offer, then says why it is out.
      await waitShown('.foyer-reason');
      // The answer comes: the page is back in its account, on its own.
      await waitShown('.app', 60000);
      assert.equal(refreshes, 1);
      assert.equal(await wk.execute(() => localStorage.getItem('orlet.session.kept.v1')), null);
    } finally {
      late();
    }
    // Past the server's reuse interval the session holds: a new start
    // checks it with the server, which takes it, and the page stays.
    await new Promise((r) => setTimeout(r, 11000));
    const checks = [];
    const watch = wk.proxy.route(`${BUILT_ACCOUNT_SERVER}/auth/v1/token`, (req, res, forward) => {
      if (req.method === 'POST') res.on('finish', () => checks.push(res.statusCode));
      forward();
    });
    try {
      await wk.reload();
      await app.loaded();
      assert.ok(await eventually(() => checks.length > 0, { timeout: 20000 }), 'the session checked at start');
      assert.deepEqual(checks, [200]);
      await wk.execute(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
      assert.equal(await wk.execute(() => Boolean(document.querySelector('.app') && !document.querySelector('.foyer'))), true);
    } finally {
      watch();
    }
  });

  test('a session the server refused, kept on this device: the welcome screen says why; "Get started" asks first and "Cancel" keeps it', async () => {
    pageErrors.push(...(await wk.execute(() => window.__errors ?? [])));
    await wk.execute(keepUnknownSession);
    await wk.reload();
    await waitShown('.foyer-reason');
    assert.equal(await shownText('.foyer-reason'), 'This device is no longer linked. Link it again or start afresh.');
    await eventually(async () => (await focused()) === 'Get started');
    await press('Enter');
    await waitShown('.confirm-card');
    assert.equal(
      await shownText('.confirm-card p'),
      'This device belonged to an account that the server does not recognise right now. Starting afresh forgets it.',
    );
    assert.equal(await focused(), 'Cancel');
    await press('Enter');
    await gone('.confirm-card');
    assert.equal(await focused(), 'Get started');
    assert.ok(await wk.execute(() => Boolean(localStorage.getItem('orlet.session.kept.v1'))));
    await wk.execute(() => {
      window.__errors = [];
      addEventListener('error', (e) => window.__errors.push(String(e.message)));
    });
  });
});
