// Screenshots of every screen and dialog of the welcome, linking, account,
// shell and settings side, for looking at them by eye (not a test): from
// Chromium at 1280x800, at a narrow 700x800 and as a television (a TV user
// agent, so the root class tv); from WebKitGTK (the window's engine) at
// 1280x800, the window's minimum 960x600 and as a television (wk-wide,
// wk-min, wk-tv); against the real helper, account server and test provider.
//
//   node shots/shell.mjs OUT_DIR [wide|narrow|tv|wk-wide|wk-min|wk-tv ...]
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startAccountServer } from '../lib/accountServer.mjs';
import { BUILT_ACCOUNT_SERVER, openDevice } from '../lib/app.mjs';
import { startHelper } from '../lib/helper.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';
import { TV_AGENT, WEBKIT_SIZES } from '../lib/webkit.mjs';
import { forChromium, forWebKit, keepUnknownSession, openWebKitDevice } from '../lib/webkitApp.mjs';

const [out = 'shell-shots', ...only] = process.argv.slice(2);
const CONFIGS = [
  ['wide', { width: 1280, height: 800 }],
  ['narrow', { width: 700, height: 800 }],
  ['tv', { width: 1280, height: 800, userAgent: TV_AGENT }],
  ...WEBKIT_SIZES.map(([name, size]) => [name, { ...size, webkit: true }]),
];

mkdirSync(resolve(out), { recursive: true });
const [helper, accounts, provider] = await Promise.all([startHelper(), startAccountServer({ subtitles: false }), startTestProvider()]);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The page in either engine: `act` (lib/webkitApp.mjs) and the requests a
// script holds back, refuses or answers itself: through playwright's routes
// in Chromium, through the routing proxy in WebKitGTK.
async function openEngine(options) {
  if (options.webkit) {
    const d = await openWebKitDevice(helper, accounts, options);
    const reply = (status, body) => (req, res) => {
      res.writeHead(status, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
      res.end(body);
    };
    return {
      act: forWebKit(d),
      errors: [],
      hold(prefix) {
        let release;
        const held = new Promise((r) => (release = r));
        const off = d.proxy.route(prefix, (req, res, forward) => held.then(forward));
        return () => {
          off();
          release();
        };
      },
      refuse: (prefix) => d.proxy.route(prefix, (req) => req.socket.destroy()),
      answer: (prefix, status, body) => d.proxy.route(prefix, reply(status, body)),
      close: () => d.close(),
    };
  }
  const d = await openDevice(helper, accounts, options);
  const { page } = d;
  const route = async (prefix, handler) => {
    await page.route(`${prefix}**`, handler);
    return () => page.unroute(`${prefix}**`);
  };
  return {
    act: forChromium(page),
    errors: d.errors,
    async hold(prefix) {
      let release;
      const held = new Promise((r) => (release = r));
      // The route stays: removing it while a held request is on its way out
      // makes playwright handle that request twice.
      await route(prefix, async (r) => {
        await held;
        await r.fallback();
      });
      return release;
    },
    refuse: (prefix) => route(prefix, (r) => r.abort('connectionrefused')),
    answer: (prefix, status, body) =>
      route(prefix, (r) => r.fulfill({ status, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' }, body })),
    close: () => d.close(),
  };
}

async function run(config, options) {
  const engine = await openEngine(options);
  const { act } = engine;
  const shot = async (name) => {
    await act.evaluate(() => document.fonts.ready.then(() => true));
    await pause(350);
    const file = join(out, `${name}-${config}.png`);
    await act.screenshot(file);
    const now = await act.evaluate(() => {
      const el = document.activeElement;
      return el && el !== document.body ? (el.getAttribute('aria-label') ?? el.textContent).trim().slice(0, 60) : null;
    });
    console.log(file, JSON.stringify(now));
  };
  const button = (text) => act.click('button', { text });
  try {
    await act.waitFor('.foyer');
    await shot('01-welcome');
    await act.click('.foyer-actions button', { text: ['Link to my phone', 'another device'] });
    await act.waitFor('.foyer[data-door="link"] .big-code, .foyer[data-door="link"] .tv-code');
    await shot('02-welcome-link');
    await button('Back');

    // The first sync held back: the page waits for the user's playlists.
    const release = await engine.hold(`${BUILT_ACCOUNT_SERVER}/rest/v1/user_data`);
    await act.click('.foyer-actions button', { text: ['Get started', 'Start on this TV'] });
    await act.waitFor('.onboarding');
    await shot('03-loading-playlists');
    await release();
    await act.waitFor('.add-row');
    await shot('04-add-xtream');
    // A new account holds nothing: the plain question.
    await act.click('.onboarding-back');
    await act.waitFor('.confirm-card');
    await shot('04b-unlink-new-account');
    await act.click('.confirm-card button', { text: 'Cancel' });
    // Submitted empty: the page's own message under the first field.
    await button('Add playlist');
    await act.waitFor('.auth-card .field-error');
    await shot('04a-add-xtream-empty');
    await act.fill('input[placeholder="http://example.com:8080"]', `127.0.0.1:${provider.port}`);
    // The message of a field in the row of two under the row.
    await button('Add playlist');
    await act.waitFor('.auth-card .field-error', { text: 'username' });
    await shot('04b-add-xtream-no-username');
    await act.fill('.auth-card input[type=text]', 'alice', { nth: 2 });
    await act.fill('.auth-card input[type=password]', 'nope');
    await button('Add playlist');
    await act.waitFor('.auth-card .error');
    await shot('05-add-wrong-password');
    await button('M3U link');
    await shot('06-add-m3u-link');
    await button('Add playlist');
    await act.waitFor('.auth-card .field-error');
    await shot('06a-add-m3u-link-empty');
    await button('M3U file');
    await shot('07-add-m3u-file');
    await button('Xtream Codes');
    await act.fill('.auth-card input[type=text]', 'slowbig', { nth: 2 });
    await act.fill('.auth-card input[type=password]', 'secret');
    await act.fill('.auth-card input[type=text]', 'Big provider');
    await button('Add playlist');
    await act.waitFor('.main .loading-mark:not(.indeterminate)', { timeout: 30000 }).catch(() => {});
    await shot('08-loading-catalogue');
    // The home screen's Live TV tile counts the channels once they are in.
    await act.waitFor('.hm-card-sub', { text: '100,000 channels', timeout: 180000 });
    await accounts.hook('notices', { message: 'Maintenance tonight from 23:00: <b>not bold</b>.', link: 'https://127.0.0.1/status/' });
    await act.reload();
    await act.waitFor('.notice-bar', { timeout: 30000 });
    await act.waitFor('.hm-card-sub', { text: '100,000 channels', timeout: 180000 });
    await shot('09-home-with-notice');
    await act.click('.notice-bar .small-btn');
    await act.click('.topbar input[type=search]');
    await act.fill('.topbar input[type=search]', 'sport');
    await act.waitFor('.app-live');
    // Typed key by key (WebKitGTK), the filter follows the last key a little later.
    for (let i = 0; i < 100 && (await act.text('.topbar')).includes('100,000 channels'); i++) await pause(100);
    await shot('10-live-search');
    await act.click('.rail [aria-label="Movies"]');
    await shot('11-movies');
    await act.click('.rail [aria-label="Favorites"]');
    await shot('12-favorites-empty');

    // Two more playlists: an M3U address with credentials, and a file.
    await act.click('.rail [aria-label="Settings"]');
    await button('Add playlist');
    await button('M3U link');
    await act.fill('input[placeholder="https://…/playlist.m3u"]', `http://127.0.0.1:${provider.port}/playlist/basic.m3u?username=alice&password=s3cret`);
    await act.fill('.auth-card input[type=text]', 'A playlist with a very long name that goes on and on and on');
    await button('Add playlist');
    await act.waitFor('.app-home');
    // The home screen may still be settling (the notice bar comes back):
    // a click that lands in the move is given again.
    for (let i = 0; ; i++) {
      await act.click('.topbar [aria-label="Settings"]');
      try {
        await act.waitFor('.settings', { timeout: 8000 });
        break;
      } catch (err) {
        if (i === 2) throw err;
      }
    }
    // "Use" on the other playlist, Big provider.
    await act.click('.profile:not(.active) button', { text: 'Use' });
    await act.waitFor('.profile.active .days', { timeout: 30000 });
    await shot('13-settings');
    await act.click('.settings .list-item', { nth: 1 });
    await act.waitFor('.manage-web');
    for (let i = 0; !/[A-Z0-9]{3} [A-Z0-9]{3}/.test(await act.text('.manage-web .big-code')); i++) {
      if (i === 100) throw new Error('no linking code');
      await pause(100);
    }
    await act.waitFor('.manage-web dd', { text: '•' });
    await shot('14-manage-on-web');
    await act.click('.manage-web .web-key-secret button');
    await shot('15-manage-on-web-key-shown');
    // A browser uses the code on the management page.
    const code = (await act.text('.manage-web .big-code')).replace(/\s/g, '');
    await accounts.hook('pair-used', { code, name: 'Chrome on a laptop' });
    await act.waitFor('.manage-web .big-code', { text: 'Linked', timeout: 45000 });
    await shot('16-manage-on-web-linked');
    await act.click('.modal-backdrop button.primary');

    await act.click('.settings .list-item', { nth: 0 });
    await act.waitFor('.account-card .devices li');
    await act.click('.add-device button[type=submit]');
    await act.waitFor('.account-card .field-error');
    await shot('17a-account-dialog-empty-code');
    await act.fill('.code-input', 'abc 12');
    await shot('17-account-dialog');
    await act.click('.add-device button[type=submit]');
    await act.waitFor('.account-card .error');
    await shot('18-account-dialog-error');
    await act.press('Escape');
    await act.press('Escape');

    // The only device of an account with playlists: the question offers to
    // link another device first, in the account dialog.
    await act.click('.topbar [aria-label="Settings"]');
    await act.click('.settings .list-item', { text: 'Unlink this device' });
    await act.waitFor('.confirm-card button', { text: 'Add a device' });
    await shot('18b-unlink-only-device');
    await act.click('.confirm-card button', { text: 'Add a device' });
    await act.waitFor('.account-card .devices li');
    await shot('18c-add-device-from-question');
    // Back in the code field: the focus goes to Close.
    await act.press('Escape');
    await shot('18d-add-device-back');
    // Another device (Chromium) shows its code; typed here, the device is
    // linked and joins the list of the open dialog.
    const joining = await openDevice(helper, accounts, { width: 960, height: 600 });
    try {
      await joining.page.click('.foyer-actions button:has-text("another device")');
      const shown = await joining.page.locator('.foyer[data-door="link"] .big-code').innerText();
      await act.fill('.code-input', shown.replace(/\s/g, ''));
      await act.press('Enter');
      await act.waitFor('.account-card .success');
      await shot('18e-device-linked');
      await act.waitFor('.account-card .devices li', { nth: 2, timeout: 45000 });
      await shot('18f-device-linked-listed');
    } finally {
      await joining.close();
    }
    await act.click('.account-card button', { text: 'Close' });

    // The loaded catalogue's own failure states.
    await act.evaluate((port) => {
      const record = JSON.parse(localStorage.getItem('orlet.user.v1'));
      record.sources.push({ kind: 'm3u', id: 'gone-1', name: 'Gone', url: `http://127.0.0.1:${port}/nothing.m3u` });
      record.activeSourceId = 'gone-1';
      localStorage.setItem('orlet.user.v1', JSON.stringify(record));
    }, 9);
    await act.reload();
    await act.waitFor('.empty-title', { text: 'Your playlist could not be loaded', timeout: 30000 });
    await shot('19-load-error');

    // The account server out of reach at start.
    const reachable = await engine.refuse(`${BUILT_ACCOUNT_SERVER}/`);
    await act.reload();
    await act.waitFor('.problem-bar', { timeout: 30000 });
    await shot('20-server-out-of-reach');
    // The account dialog while it cannot read the devices.
    await act.click('.topbar [aria-label="Settings"]');
    await act.click('.settings .list-item', { nth: 0 });
    await act.waitFor('.account-card .devices-failed');
    await shot('20a-account-dialog-devices-unread');
    await act.press('Escape');
    await reachable();

    // A registration the server refuses.
    await engine.answer(
      `${BUILT_ACCOUNT_SERVER}/rest/v1/rpc/register_device`,
      400,
      JSON.stringify({ message: 'This device was removed from the account.' }),
    );
    await act.reload();
    await act.waitFor('.onboarding .card .error', { timeout: 30000 });
    await shot('21-registration-error');

    // A session the server refused, kept on this device: the welcome screen
    // says why, and starting afresh asks first.
    await act.evaluate(keepUnknownSession);
    await act.reload();
    await act.waitFor('.foyer-reason', { timeout: 30000 });
    await shot('22-welcome-refused');
    await act.click('.foyer-actions button', { text: ['Get started', 'Start on this TV'] });
    await act.waitFor('.confirm-card');
    await shot('23-start-afresh-question');
    await act.click('.confirm-card button', { text: 'Cancel' });
  } catch (err) {
    console.log(`${config}: stopped: ${err.message}`);
    await act.screenshot(join(out, `failed-${config}.png`)).catch(() => {});
  }
  if (engine.errors.length) console.log(`${config}: page errors`, engine.errors);
  await engine.close();
}

try {
  for (const [config, options] of CONFIGS) if (!only.length || only.includes(config)) await run(config, options);
} finally {
  await Promise.all([helper.stop(), accounts.stop(), provider.stop()]);
}
