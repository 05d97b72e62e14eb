// Screenshots of every screen and dialog of the welcome, linking, account,
// shell and settings side, for looking at them by eye (not a test): at
// 1280x800, at a narrow 700x800 and as a television (a TV user agent, so the
// root class tv), against the real helper, account server and test provider.
//
//   node shots/shell.mjs OUT_DIR [wide|narrow|tv ...]
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startAccountServer } from '../lib/accountServer.mjs';
import { BUILT_ACCOUNT_SERVER, focused, openDevice } from '../lib/app.mjs';
import { startHelper } from '../lib/helper.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';

const [out = 'shell-shots', ...only] = process.argv.slice(2);
const TV_AGENT = 'Mozilla/5.0 (SMART-TV; Linux; Tizen 6.5) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/4.0 TV Safari/537.36';
const CONFIGS = [
  ['wide', { width: 1280, height: 800 }],
  ['narrow', { width: 700, height: 800 }],
  ['tv', { width: 1280, height: 800, userAgent: TV_AGENT }],
];

mkdirSync(resolve(out), { recursive: true });
const [helper, accounts, provider] = await Promise.all([startHelper(), startAccountServer({ subtitles: false }), startTestProvider()]);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function run(config, options) {
  const d = await openDevice(helper, accounts, options);
  const { page } = d;
  const shot = async (name) => {
    await page.evaluate(() => document.fonts.ready);
    await pause(350);
    const file = join(out, `${name}-${config}.png`);
    await page.screenshot({ path: file });
    console.log(file, JSON.stringify((await focused(page))?.text ?? (await focused(page))?.label ?? null));
  };
  const click = (selector) => page.locator(selector).first().click();
  const button = (text) => page.locator('button', { hasText: text }).first().click();
  try {
    await page.locator('.foyer').waitFor();
    await shot('01-welcome');
    await page.locator('.foyer-actions button').filter({ hasText: /Link to my phone|another device/ }).click();
    await page.locator('.foyer[data-door="link"] .big-code, .foyer[data-door="link"] .tv-code').first().waitFor();
    await shot('02-welcome-link');
    await button('Back');

    // The first sync held back: the page waits for the user's playlists.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route(`${BUILT_ACCOUNT_SERVER}/rest/v1/user_data*`, async (route) => {
      await held;
      await route.fallback();
    });
    await page.locator('.foyer-actions button').filter({ hasText: /Get started|Start on this TV/ }).click();
    await page.locator('.onboarding').waitFor();
    await shot('03-loading-playlists');
    release();
    await page.locator('.add-row').waitFor();
    await page.unroute(`${BUILT_ACCOUNT_SERVER}/rest/v1/user_data*`);
    await shot('04-add-xtream');
    await page.fill('input[placeholder="http://example.com:8080"]', `127.0.0.1:${provider.port}`);
    await page.locator('.auth-card input[type=text]').nth(2).fill('alice');
    await page.fill('.auth-card input[type=password]', 'nope');
    await button('Add playlist');
    await page.locator('.auth-card .error').waitFor();
    await shot('05-add-wrong-password');
    await button('M3U link');
    await shot('06-add-m3u-link');
    await button('M3U file');
    await shot('07-add-m3u-file');
    await button('Xtream Codes');
    await page.locator('.auth-card input[type=text]').nth(2).fill('slowbig');
    await page.fill('.auth-card input[type=password]', 'secret');
    await page.locator('.auth-card input[type=text]').first().fill('Big provider');
    await button('Add playlist');
    await page.locator('.main .loading-mark:not(.indeterminate)').waitFor({ timeout: 30000 }).catch(() => {});
    await shot('08-loading-catalogue');
    await page.locator('.main .empty p.muted', { hasText: '100,000 channels, 200,000' }).waitFor({ timeout: 60000 });
    await accounts.hook('notices', { message: 'Maintenance tonight from 23:00: <b>not bold</b>.', link: 'https://127.0.0.1/status/' });
    await page.reload();
    await page.locator('.notice-bar').waitFor({ timeout: 30000 });
    await page.locator('.main .empty p.muted', { hasText: '100,000 channels' }).waitFor({ timeout: 60000 });
    await shot('09-home-with-notice');
    await click('.notice-bar .small-btn');
    await page.locator('.topbar input[type=search]').type('sport');
    await page.locator('.app-live').waitFor();
    await shot('10-live-search');
    await click('.rail [aria-label="Movies"]');
    await shot('11-movies');
    await click('.rail [aria-label="Favorites"]');
    await shot('12-favorites-empty');

    // Two more playlists: an M3U address with credentials, and a file.
    await click('.rail [aria-label="Settings"]');
    await button('Add playlist');
    await button('M3U link');
    await page.locator('input[placeholder="https://…/playlist.m3u"]').fill(
      `http://127.0.0.1:${provider.port}/playlist/basic.m3u?username=alice&password=s3cret`,
    );
    await page.locator('.auth-card input[type=text]').first().fill('A playlist with a very long name that goes on and on and on');
    await button('Add playlist');
    await page.locator('.app-home').waitFor();
    await click('.topbar [aria-label="Settings"]');
    await page.locator('.settings').waitFor();
    await page.locator('.profile', { hasText: 'Big provider' }).locator('button', { hasText: 'Use' }).click();
    await page.locator('.profile.active .days').waitFor({ timeout: 30000 });
    await shot('13-settings');
    await page.locator('.settings .list-item').nth(1).click();
    await page.locator('.manage-web').waitFor();
    await page.locator('.manage-web .big-code').filter({ hasText: /[A-Z0-9]{3} [A-Z0-9]{3}/ }).waitFor();
    await page.locator('.manage-web dd', { hasText: '•' }).waitFor();
    await shot('14-manage-on-web');
    await page.locator('.manage-web .web-key-secret button').click();
    await shot('15-manage-on-web-key-shown');
    // A browser uses the code on the management page.
    const code = (await page.locator('.manage-web .big-code').innerText()).replace(/\s/g, '');
    await accounts.hook('pair-used', { code, name: 'Chrome on a laptop' });
    await page.locator('.manage-web .big-code', { hasText: 'Linked' }).waitFor({ timeout: 20000 });
    await shot('16-manage-on-web-linked');
    await click('.modal-backdrop button.primary');

    await page.locator('.settings .list-item').first().click();
    await page.locator('.account-card .devices li').first().waitFor();
    await page.fill('.code-input', 'abc 12');
    await shot('17-account-dialog');
    await page.locator('.add-device button[type=submit]').click();
    await page.locator('.account-card .error').waitFor();
    await shot('18-account-dialog-error');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');

    // The loaded catalogue's own failure states.
    await page.evaluate((port) => {
      const record = JSON.parse(localStorage.getItem('orlet.user.v1'));
      record.sources.push({ kind: 'm3u', id: 'gone-1', name: 'Gone', url: `http://127.0.0.1:${port}/nothing.m3u` });
      record.activeSourceId = 'gone-1';
      localStorage.setItem('orlet.user.v1', JSON.stringify(record));
    }, 9);
    await page.reload();
    await page.locator('.empty-title', { hasText: 'Your playlist could not be loaded' }).waitFor({ timeout: 30000 });
    await shot('19-load-error');

    // The account server out of reach at start.
    await page.route(`${BUILT_ACCOUNT_SERVER}/**`, (route) => route.abort('connectionrefused'));
    await page.reload();
    await page.locator('.problem-bar').waitFor({ timeout: 30000 });
    await shot('20-server-out-of-reach');
    await page.unroute(`${BUILT_ACCOUNT_SERVER}/**`);

    // A registration the server refuses.
    await page.route(`${BUILT_ACCOUNT_SERVER}/rest/v1/rpc/register_device`, (route) =>
      route.fulfill({
        status: 400,
        contentType: 'application/json',
        headers: { 'access-control-allow-origin': '*' },
        body: JSON.stringify({ message: 'This device was removed from the account.' }),
      }),
    );
    await page.reload();
    await page.locator('.onboarding .card .error').waitFor({ timeout: 30000 });
    await shot('21-registration-error');
  } catch (err) {
    console.log(`${config}: stopped: ${err.message}`);
    await page.screenshot({ path: join(out, `failed-${config}.png`) });
  }
  if (d.errors.length) console.log(`${config}: page errors`, d.errors);
  await d.close();
}

try {
  for (const [config, options] of CONFIGS) if (!only.length || only.includes(config)) await run(config, options);
} finally {
  await Promise.all([helper.stop(), accounts.stop(), provider.stop()]);
}
