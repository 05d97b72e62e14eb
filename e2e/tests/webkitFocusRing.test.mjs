// Where the page places the focus itself (the first focus of a screen, the
// place kept on coming back, a dialog's button), WebKitGTK shows the focus
// ring when the last input was a key and not when it was the pointer. Each
// place is reached by keys right after a click: the engine's own guess
// keeps the ring off after a click until the focus is moved by Tab or an
// arrow, so a keyboard or remote user would not see where the focus is.
// The signed-in app with the test provider, in MiniBrowser.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { webkitAvailable } from '../lib/webkit.mjs';
import { startWebKitBrowseApp } from '../lib/webkitApp.mjs';

const skip = !webkitAvailable() && 'WebKitWebDriver, MiniBrowser or Xvfb missing';

describe('WebKitGTK: the focus the page places shows its ring after a key', { skip, timeout: 8 * 60000 }, () => {
  let app;
  let wk;

  before(async () => {
    app = await startWebKitBrowseApp();
    wk = app.wk;
    await wk.execute(() => {
      window.__errors = [];
      addEventListener('error', (e) => window.__errors.push(String(e.message)));
    });
  });

  after(async () => {
    const errors = wk ? await wk.execute(() => window.__errors ?? []).catch(() => []) : [];
    await app?.stop();
    assert.deepEqual(errors, [], 'no page errors');
  });

  // The focused control's name and whether the engine draws its ring, once
  // the page has painted.
  const focus = () =>
    wk.execute(async () => {
      await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
      const el = document.activeElement;
      if (!el || el === document.body) return { name: null, ring: false };
      const name = el.getAttribute('data-focus-id') ?? el.getAttribute('aria-label') ?? el.textContent.trim();
      return { name, ring: el.matches(':focus-visible') };
    });
  // Waits until the focus is on a control whose name passes `want` (a
  // string, a pattern, or null for any), then gives the focus.
  async function focusOn(want, what, timeout = 20000) {
    const matches = (name) => (want === null ? name !== null : typeof want === 'string' ? name === want : want.test(name ?? ''));
    let at;
    for (const end = Date.now() + timeout; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
      at = await focus();
      if (matches(at.name)) return at;
    }
    assert.fail(`${what}: the focus is on ${JSON.stringify(at)}, not ${want}`);
  }
  const waitShown = (selector) =>
    wk.waitFor((s) => [...document.querySelectorAll(s)].some((e) => e.getClientRects().length > 0), { timeout: 30000, what: selector }, selector);
  const gone = (selector) => wk.waitFor((s) => !document.querySelector(s), { timeout: 15000, what: `${selector} gone` }, selector);
  const PLAY = /^(Play|Pause|Try again)$/;
  // Each test starts at home, whatever the one before left open.
  async function home() {
    for (let i = 0; i < 5 && !(await wk.execute(() => Boolean(document.querySelector('.app-home .hm-card')))); i++) {
      await wk.press('Escape');
      await new Promise((r) => setTimeout(r, 300));
    }
    await waitShown('.app-home .hm-card');
  }
  // The focus is on `want` and shows the ring (`ring`) or not.
  async function expect(want, what, ring = true, timeout = undefined) {
    const at = await focusOn(want, what, timeout);
    assert.equal(at.ring, ring, `${what} (${at.name}): the focus ring ${ring ? 'shows' : 'is off'}`);
  }

  test('home, films and series: clicked open without the ring; back and OK by keys show it', async () => {
    await home();
    for (const [tile, screen, first] of [
      ['movie', '.app-movie', /^it:m/],
      ['series', '.app-series', /^it:s/],
    ]) {
      await wk.click(`[data-focus-id="tile:${tile}"]`);
      await waitShown(`${screen} .pcard`);
      // (After a click it may stay on the screen's back button.)
      await expect(null, `${tile}: the first focus after a click`, false);
      await wk.press('Escape');
      await waitShown('.app-home .hm-card');
      await expect(/^tile:/, `home, come back to by the back key from ${tile}`);
      for (let i = 0; i < 3 && (await focus()).name !== `tile:${tile}`; i++) await wk.press('ArrowRight');
      await wk.press('Enter');
      await waitShown(`${screen} .pcard`);
      await expect(first, `${tile}: the first focus after OK`);
      await wk.press('Escape');
      await waitShown('.app-home .hm-card');
    }
  });

  test('live TV: a channel played by the pointer; back to the kept row and OK into the player by keys show the ring', async () => {
    await home();
    await wk.click('[data-focus-id="tile:live"]');
    await waitShown('.app-live .lv-ch');
    await expect('ch:l1001', 'live TV: the first focus after a click', false);
    // A click shows the channel, a second one plays it.
    await wk.click('[data-focus-id="ch:l1002"]');
    await wk.waitFor(() => document.querySelector('.lv-ch.sel')?.getAttribute('data-focus-id') === 'ch:l1002', { what: 'BBC News shown' });
    await wk.click('[data-focus-id="ch:l1002"]');
    await waitShown('.player');
    // ▶, named by what it does: this playlist's channels have no stream,
    // which the player may already say (▶ then starts again).
    await expect(PLAY, 'the player opened by a click', false);
    await wk.press('Escape');
    await gone('.player');
    await expect('ch:l1002', 'the row kept after leaving the player by the back key');
    await wk.press('Enter');
    await waitShown('.player');
    await expect(PLAY, 'the player opened by OK');
    await wk.press('Escape');
    await gone('.player');
    await expect('ch:l1002', 'the row kept after leaving the player again');
    await wk.press('Escape');
    await waitShown('.app-home .hm-card');
    await expect('tile:live', 'home after live TV');
  });

  test('settings, the playlist form and home after adding a playlist with the fields clicked and Enter typed', async () => {
    await home();
    await wk.click('.topbar [aria-label="Settings"]');
    await waitShown('.settings');
    await expect('Add playlist', 'settings: the first focus after a click', false);
    await wk.press('Enter');
    await waitShown('form.auth-card');
    await expect('Xtream Codes', 'the playlist form opened by OK');
    await wk.press('Escape');
    await gone('form.auth-card');
    await expect('Add playlist', 'settings after the form was left by the back key');
    // The form filled in by clicking each field and typing; Enter adds. A
    // playlist that takes seconds to load: the first focus waits for its
    // home screen (not the top bar beside the loading mark).
    await wk.press('Enter');
    await waitShown('form.auth-card');
    for (const [field, text] of [
      ['form.auth-card input[placeholder="My playlist"]', 'Second'],
      ['form.auth-card input[placeholder="http://example.com:8080"]', app.provider.origin],
      ['form.auth-card label.grow input[type="text"]', 'crawl'],
      ['form.auth-card input[type="password"]', 'secret'],
    ]) {
      await wk.click(field);
      await wk.type(text);
    }
    await wk.press('Enter');
    await gone('form.auth-card');
    await expect(/^tile:/, 'home after adding a playlist by Enter', true, 120000);
  });

  test('the account dialog: opened by the pointer without the ring; closed and opened again by keys with it', async () => {
    await home();
    await wk.click('.topbar [aria-label="Your account"]');
    await waitShown('.account-card .devices li');
    await expect('Close', 'the account dialog opened by a click', false);
    await wk.press('Enter');
    await gone('.account-card');
    await expect('Your account', 'the account button after the dialog was closed by OK');
    await wk.press('Enter');
    await waitShown('.account-card .devices li');
    await expect('Close', 'the account dialog opened by OK');
    await wk.press('Escape');
    await gone('.account-card');
  });
});
