// The welcome screen and the add-playlist form in WebKitGTK keep still while
// messages come and go. A two-line error makes the page taller than the
// window: the page's scroll bar then takes 8 px of the page's width, and a
// form centred on the page moved 4 px sideways. And a form centred on the
// window moved up and down by half of every error line that came or went
// (and back for "Loading…").
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startAccountServer } from '../lib/accountServer.mjs';
import { BUILT_ACCOUNT_SERVER } from '../lib/app.mjs';
import { startHelper } from '../lib/helper.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';
import { WEBKIT_SIZES, freePort, webkitAvailable } from '../lib/webkit.mjs';
import { openWebKitDevice, startWebKitBrowseApp } from '../lib/webkitApp.mjs';

const skip = !webkitAvailable() && 'WebKitWebDriver, MiniBrowser or Xvfb missing';
const NOT_ANSWERING = 'Your provider is not answering. Check your internet connection, or try again in a few minutes.';

describe('WebKitGTK: the add-playlist form keeps still', { skip, timeout: 5 * 60000 }, () => {
  let helper;
  let accounts;
  let wk;

  before(async () => {
    [helper, accounts] = await Promise.all([startHelper(), startAccountServer({ subtitles: false })]);
    wk = await openWebKitDevice(helper, accounts, { width: 1280, height: 800 });
  });

  after(async () => {
    await wk?.close();
    await Promise.all([helper?.stop(), accounts?.stop()]);
  });

  // The form's left edge, the error's lines and whether the page scrolls.
  const measure = () =>
    wk.execute(async () => {
      await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
      const form = document.querySelector('form.auth-card');
      const error = form.querySelector('.error');
      const lines = error ? Math.round(error.getBoundingClientRect().height / parseFloat(getComputedStyle(error).lineHeight)) : 0;
      return {
        left: form.getBoundingClientRect().left,
        lines,
        text: error?.innerText ?? null,
        scrolls: document.documentElement.scrollHeight > innerHeight,
        scrollY,
        scrollBar: innerWidth - document.documentElement.clientWidth,
      };
    });

  test('a two-line error moves the form neither at 1280x800 (where it brings the scroll bar) nor at 960x600', async () => {
    await wk.waitFor(() => document.activeElement?.textContent?.trim() === 'Get started', { what: 'the focus on "Get started"' });
    await wk.press('Enter');
    await wk.waitFor(() => document.querySelector('form.auth-card input[placeholder="http://example.com:8080"]'), { what: 'the form' });
    const sizes = WEBKIT_SIZES.filter(([name]) => name !== 'wk-tv');
    const without = {};
    for (const [name, { width, height }] of sizes) {
      await wk.setSize(width, height);
      without[name] = await measure();
      assert.equal(without[name].text, null);
    }
    assert.equal(without['wk-wide'].scrolls, false, 'at 1280x800 the form fits the window without the error');

    // The Xtream account by keys, its server a loopback port nothing
    // listens on.
    await wk.execute(() => document.querySelector('form.auth-card input[placeholder="http://example.com:8080"]').focus());
    await wk.type(`http://127.0.0.1:${await freePort()}`);
    await wk.press('Tab');
    await wk.type('user');
    await wk.press('Tab');
    await wk.type('secret');
    await wk.press('Enter');
    await wk.waitFor((text) => document.querySelector('form.auth-card .error')?.innerText === text, { timeout: 60000, what: 'the error' }, NOT_ANSWERING);

    // The error came at 960x600, where the page scrolls to show it; back at
    // 1280x800 the screen fits the window again, scrolled nowhere.
    for (const [name, { width, height }] of [...sizes].reverse()) {
      await wk.setSize(width, height);
      const shown = await measure();
      assert.equal(shown.lines, 2, `${name}: the error takes two lines`);
      if (name === 'wk-wide') assert.deepEqual([shown.scrolls, shown.scrollY], [false, 0], `${name}: the screen fits the window with the error`);
      else assert.ok(shown.scrolls, `${name}: the page scrolls with the error`);
      assert.equal(shown.left, without[name].left, `${name}: the form's left edge (scroll bar ${shown.scrollBar} px)`);
    }
  });
});

describe('WebKitGTK: fields stay where they are while messages come and go', { skip, timeout: 10 * 60000 }, () => {
  let helper;
  let accounts;
  let provider;
  const shots = mkdtempSync(join(tmpdir(), 'quorvellan-still-'));

  before(async () => {
    [helper, accounts, provider] = await Promise.all([startHelper(), startAccountServer({ subtitles: false }), startTestProvider()]);
  });

  after(async () => {
    await Promise.all([helper?.stop(), accounts?.stop(), provider?.stop()]);
  });

  // Where the screen's controls stand in the window (`selector`: the ones
  // looked at, those above the message), with the message shown and its
  // lines.
  const controls = (wk, selector, message) =>
    wk.execute(
      async (selector, message) => {
        await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
        const shown = [...document.querySelectorAll(selector)].filter((e) => e.getClientRects().length > 0);
        const error = document.querySelector(message);
        const style = error && getComputedStyle(error);
        return {
          // Places on the page: the window may scroll to bring a message
          // into sight, nothing on the page moves. A button's label changes
          // its width ("Starting…"): its top only.
          places: shown.map((e) => {
            const r = e.getBoundingClientRect();
            const at = e.tagName === 'BUTTON' ? `${r.top + scrollY}` : `${r.left}, ${r.top + scrollY}`;
            return `${e.getAttribute('placeholder') || e.getAttribute('type') || e.textContent.trim()}: ${at}`;
          }),
          lines: error ? Math.round(error.getBoundingClientRect().height / parseFloat(style.lineHeight)) : 0,
          text: error?.innerText ?? null,
          // The message and the form's submit button, as far as they are out
          // of the window (0: wholly in sight).
          hidden: [error, document.querySelector('form.auth-card button[type="submit"]')]
            .filter(Boolean)
            .map((e) => {
              const r = e.getBoundingClientRect();
              return Math.max(0, -r.top) + Math.max(0, r.bottom - innerHeight);
            }),
          scrollable: document.documentElement.scrollHeight > document.documentElement.clientHeight,
        };
      },
      selector,
      message,
    );

  // Holds back the requests of `prefix` until the returned function is called.
  const hold = (device, prefix) => {
    let release;
    const held = new Promise((r) => (release = r));
    const off = device.proxy.route(prefix, (req, res, forward) => held.then(forward));
    return () => {
      off();
      release();
    };
  };

  for (const [name, size] of WEBKIT_SIZES) {
    test(`${name}: the welcome buttons and the playlist form's fields keep their places`, async () => {
      const device = await openWebKitDevice(helper, accounts, size);
      const looked = [];
      // Every state's places equal the first's; each state's screenshot kept.
      const still = async (screen, selector, message, states) => {
        let first;
        for (const [state, reach, check] of states) {
          await reach();
          const seen = await controls(device, selector, message);
          check?.(seen);
          const file = join(shots, `${name}-${screen}-${state.replace(/\W+/g, '-')}.png`);
          await device.screenshot(file);
          looked.push(file);
          if (screen.startsWith('form')) assert.ok(seen.hidden.every((h) => h === 0), `${name}, ${state}: the message and "Add playlist" in sight (${seen.hidden})`);
          if (name === 'wk-wide') assert.equal(seen.scrollable, false, `${name}, ${screen}: ${state}: the screen fits the window`);
          first ??= seen;
          assert.ok(first.places.length >= 2, `${name}, ${screen}: the controls looked at are shown`);
          assert.deepEqual(seen.places, first.places, `${name}, ${screen}: ${state} (${seen.text})`);
        }
      };
      try {
        // The welcome screen: a start that cannot reach the account server,
        // then one under way.
        const start = size.tv ? 'Start on this TV' : 'Get started';
        await device.waitFor((t) => [...document.querySelectorAll('.foyer .btn')].some((b) => b.textContent.trim() === t), { what: start }, start);
        const press = async () => {
          await device.execute((t) => [...document.querySelectorAll('.foyer .btn')].find((b) => b.textContent.trim() === t).focus(), start);
          await device.press('Enter');
        };
        const startCall = `${BUILT_ACCOUNT_SERVER}/functions/v1/device`;
        let release;
        await still('welcome', '.foyer .btn', '.foyer-welcome .error', [
          ['no error', async () => {}],
          [
            'error',
            async () => {
              const off = device.proxy.route(startCall, (req) => req.socket.destroy());
              await press();
              await device.waitFor(() => document.querySelector('.foyer-welcome .error'), { timeout: 60000, what: 'the start error' });
              off();
            },
            (seen) => assert.ok(seen.lines >= 1),
          ],
          [
            'Starting…',
            async () => {
              release = hold(device, startCall);
              await press();
              await device.waitFor(() => document.querySelector('.foyer .btn[disabled]')?.textContent === 'Starting…', { what: 'Starting…' });
            },
          ],
        ]);
        release();
        await device.waitFor(() => document.querySelector('form.auth-card input[placeholder="http://example.com:8080"]'), { timeout: 60000, what: 'the form' });

        // The playlist form: a wrong password (one line), a server that does
        // not answer (two lines), then a try under way.
        const fill = async (server, password) => {
          await device.execute(() => {
            const field = document.querySelector('form.auth-card input[placeholder="http://example.com:8080"]');
            field.focus();
            field.select();
          });
          await device.press('Backspace');
          await device.type(server);
          await device.press('Tab');
          await device.execute(() => document.activeElement.select());
          await device.type('browse');
          await device.press('Tab');
          await device.execute(() => document.activeElement.select());
          await device.type(password);
          await device.press('Enter');
        };
        const errorReads = (text) =>
          device.waitFor((t) => document.querySelector('form.auth-card .error')?.innerText === t, { timeout: 60000, what: text }, text);
        const deadPort = `http://127.0.0.1:${await freePort()}`;
        await still('form', 'form.auth-card [role="tab"], form.auth-card input', 'form.auth-card .error', [
          ['no error', async () => {}],
          ['one-line error', () => fill(provider.origin, 'wrong').then(() => errorReads('Wrong username or password.')), (seen) => assert.equal(seen.lines, 1)],
          ['two-line error', () => fill(deadPort, 'secret').then(() => errorReads(NOT_ANSWERING)), (seen) => assert.equal(seen.lines, 2)],
        ]);
        // A playlist link the provider answers with 404.
        await still('m3u', 'form.auth-card [role="tab"], form.auth-card input', 'form.auth-card .error', [
          [
            'no error',
            async () => {
              await device.execute(() => [...document.querySelectorAll('form.auth-card [role="tab"]')].find((t) => t.textContent === 'M3U link').click());
              await device.execute(() => document.querySelector('form.auth-card input[placeholder="https://…/playlist.m3u"]').focus());
              await device.type(`${provider.origin}/no-such-list.m3u`);
            },
          ],
          [
            '404',
            async () => {
              await device.press('Enter');
              await errorReads('Could not download the playlist (404).');
            },
            (seen) => assert.ok(seen.hidden.length === 2 && seen.hidden.every((h) => h === 0), `the 404 message and "Add playlist" in sight (${seen.hidden})`),
          ],
        ]);
        await still('form, Xtream again', 'form.auth-card [role="tab"], form.auth-card input', 'form.auth-card .error', [
          ['no error', () => device.execute(() => [...document.querySelectorAll('form.auth-card [role="tab"]')].find((t) => t.textContent === 'Xtream Codes').click())],
          [
            'Loading…',
            async () => {
              release = hold(device, `${helper.origin}/proxy/`);
              await fill(provider.origin, 'secret');
              await device.waitFor(() => document.querySelector('form.auth-card .btn[type="submit"]')?.textContent === 'Loading…', { what: 'Loading…' });
            },
            (seen) => assert.equal(seen.text, null),
          ],
        ]);
        release();
        console.log(`# ${name}: ${looked.join(' ')}`);
      } finally {
        await device.close();
      }
    });
  }
});

// The offline bar comes up over a running page: it moves nothing (the
// focused element stays where it is, the page does not grow), and nothing
// stands over its text or its "Try again" (the film page's clock and avatar
// are pinned at the top right).
describe('WebKitGTK: the offline bar moves nothing and nothing covers it', { skip, timeout: 10 * 60000 }, () => {
  let app;

  before(async () => {
    app = await startWebKitBrowseApp();
  });

  after(async () => {
    await app?.stop();
  });

  // The focused element's place, whether the page scrolls, and for the bar:
  // the elements that overlap its text or button and what a click at their
  // centres reaches.
  const look = () =>
    app.wk.execute(async () => {
      await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
      const rect = (e) => {
        const r = e.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      };
      const bar = document.querySelector('.problem-bar');
      const parts = bar ? [bar.querySelector('p'), bar.querySelector('button')] : [];
      const pinned = [...document.querySelectorAll('.tb-right > *, .rail, .lv-detail, .np')].filter((e) => e.getClientRects().length > 0);
      const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      return {
        focus: document.activeElement && document.activeElement !== document.body ? rect(document.activeElement) : null,
        focusText: document.activeElement?.textContent?.trim().slice(0, 40) ?? null,
        scrollable: document.documentElement.scrollHeight > document.documentElement.clientHeight || document.body.scrollHeight > innerHeight,
        height: document.documentElement.scrollHeight,
        scrollY,
        covered: parts.flatMap((p) => pinned.filter((e) => !bar.contains(e) && meets(rect(p), rect(e))).map((e) => `${p.tagName} under ${e.className}`)),
        reached: parts.map((p) => {
          const r = rect(p);
          const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
          return p === hit || p.contains(hit);
        }),
        inWindow: parts.every((p) => {
          const r = rect(p);
          return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
        }),
      };
    });

  test('on a film page and on Home, at 1280x800, at 960x600 and as a television', async () => {
    const { wk } = app;
    const cases = [
      ['wk-wide', 1280, 800, false],
      ['wk-min', 960, 600, false],
      ['wk-tv', 1280, 800, true],
    ];
    for (const [name, width, height, tv] of cases) {
      await wk.setSize(width, height);
      await app.setTelevision(tv);
      for (const screen of ['film', 'home']) {
        await wk.execute(() => document.querySelector('.rail [aria-label="Home"], .topbar .tb-brand')?.click());
        await wk.waitFor(() => document.querySelector('.app-home .hm-card'), { what: 'Home' });
        if (screen === 'film') {
          await wk.execute(() => document.querySelectorAll('.hm-card')[1].click());
          await wk.waitFor(() => document.querySelector('.app-movie .pcard'), { what: 'the films' });
          await wk.execute(() => document.querySelector('.app-movie .pcard').click());
          await wk.waitFor(() => document.querySelector('.detail-page'), { what: 'the film page' });
        }
        await wk.waitFor(() => document.activeElement && document.activeElement !== document.body, { what: 'the focus' });
        // A focused tile grows over a moment: its place once it is still.
        let before = await look();
        for (let i = 0, again; i < 50 && JSON.stringify(again) !== JSON.stringify(before); i++) {
          if (again) before = again;
          await new Promise((ok) => setTimeout(ok, 200));
          again = await look();
        }
        // The film page fits the window; Home's shelves go on below it.
        if (screen === 'film') assert.deepEqual([before.scrollable, before.scrollY], [false, 0], `${name}, ${screen}: the screen fits the window`);
        // From now on the account server's address resets every connection.
        const reachable = wk.proxy.route(`${BUILT_ACCOUNT_SERVER}/`, (req) => req.socket.destroy());
        try {
          await wk.waitFor(() => document.querySelector('.problem-bar'), { timeout: 60000, what: 'the offline bar' });
          const shown = await look();
          assert.equal(shown.focusText, before.focusText, `${name}, ${screen}: the focus stays`);
          assert.deepEqual(shown.focus, before.focus, `${name}, ${screen}: the focused element does not move`);
          assert.deepEqual([shown.height, shown.scrollY], [before.height, before.scrollY], `${name}, ${screen}: the page neither grows nor scrolls`);
          assert.deepEqual(shown.covered, [], `${name}, ${screen}: nothing over the bar's text and button`);
          assert.deepEqual(shown.reached, [true, true], `${name}, ${screen}: the text and "Try again" are what a click reaches`);
          assert.ok(shown.inWindow, `${name}, ${screen}: the bar's text and button in the window`);
          await wk.screenshot(join(tmpdir(), `quorvellan-offline-${name}-${screen}.png`));
        } finally {
          reachable();
        }
        await wk.execute(() => document.querySelector('.problem-bar button').click());
        await wk.waitFor(() => !document.querySelector('.problem-bar'), { timeout: 60000, what: 'the bar gone' });
      }
    }
  });
});
