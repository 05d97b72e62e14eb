// The signed-in page as a person uses it, in Chromium against the real
// helper, the account server and the test provider, driven by key presses:
// first start, the welcome screen, the first playlist (a wrong password and
// an unreachable provider told, then an Xtream account loading with
// progress), the rail and the back key, an M3U address and M3U files chosen
// with the file chooser (empty, not text, 100 MB, hostile names), removing a
// playlist with its cache, linking a second browser profile by code, and the
// account server out of reach at start.
import assert from 'node:assert/strict';
import { closeSync, mkdtempSync, openSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startAccountServer } from '../lib/accountServer.mjs';
import { answerQuestion, focused, openDevice, pressUntil, question, walkTo } from '../lib/app.mjs';
import { eventually, pageLines, startHelper } from '../lib/helper.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';

const MINUTE = 60000;
const TABS = ['Xtream Codes', 'M3U link', 'M3U file'];
const NOT_M3U = 'This file is not an M3U playlist.';
const PLAIN_UNLINK = 'Unlink this device? To come back to this account later, you need a code from another device that uses it.';

// A loopback port that nothing listens on.
async function closedPort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

// A real-looking M3U playlist of about `mb` MiB.
function bigPlaylist(file, mb, host) {
  const fd = openSync(file, 'w');
  writeSync(fd, '#EXTM3U\n');
  let size = 8;
  let n = 0;
  let lines = [];
  while (size < mb * 1048576) {
    const entry = `#EXTINF:-1 tvg-id="ch${n}" group-title="Group ${n % 300}",Channel number ${n}\n${host}/live/u/p/${n}.ts\n`;
    lines.push(entry);
    size += entry.length;
    n += 1;
    if (lines.length === 10000) {
      writeSync(fd, lines.join(''));
      lines = [];
    }
  }
  writeSync(fd, lines.join(''));
  closeSync(fd);
  return n;
}

describe('the app shell', () => {
  let helper;
  let accounts;
  let provider;
  let files;
  const devices = [];
  let a;

  before(async () => {
    [helper, accounts, provider] = await Promise.all([
      startHelper(),
      startAccountServer({ subtitles: false }),
      startTestProvider(),
    ]);
    files = mkdtempSync(join(tmpdir(), 'quorvellan-shell-'));
  });

  after(async () => {
    for (const d of devices) await d.close();
    await Promise.all([helper?.stop(), accounts?.stop(), provider?.stop()]);
    if (files) rmSync(files, { recursive: true, force: true });
  });

  async function device(options) {
    const d = await openDevice(helper, accounts, options);
    devices.push(d);
    return d;
  }

  const text = (page, selector) => page.locator(selector).first().innerText();
  const record = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('orlet.user.v1')));
  const cacheKeys = (page) =>
    page.evaluate(
      () =>
        new Promise((ok, fail) => {
          const open = indexedDB.open('brellowind', 1);
          open.onerror = () => fail(open.error);
          open.onsuccess = () => {
            const request = open.result.transaction('playlists').objectStore('playlists').getAllKeys();
            request.onsuccess = () => {
              open.result.close();
              ok(request.result);
            };
          };
        }),
    );

  // From anywhere on the form: to the tab, then to the field below it.
  async function formTab(page, tab) {
    await pressUntil(page, 'ArrowUp', (f) => TABS.includes(f.text));
    const key = TABS.indexOf(tab) > TABS.indexOf((await focused(page)).text) ? 'ArrowRight' : 'ArrowLeft';
    await pressUntil(page, key, (f) => f.text === tab, 3);
    await page.keyboard.press('Enter');
  }
  const toField = (page, want) => pressUntil(page, 'ArrowDown', want);
  const formError = (page) => text(page, '.auth-card .error');
  // Arrow keys to the element, then OK.
  async function pressOn(page, selector) {
    await walkTo(page, page.locator(selector));
    await page.keyboard.press('Enter');
  }
  // The home screen's section tiles, by their labels (the counts).
  const homeSays = (page, labels, timeout = 30000) =>
    Promise.all(labels.map((label) => page.locator(`.app.app-home .hm-card[aria-label="${label}"]`).waitFor({ timeout })));
  const focusIs = async (page, want) => assert.ok(await eventually(async () => want((await focused(page)) ?? {})), JSON.stringify(await focused(page)));

  test('first start: welcome, start, and the first playlist with its errors told', { timeout: 2 * MINUTE }, async () => {
    a = await device();
    const { page } = a;
    await page.locator('.foyer[data-door="welcome"]').waitFor();
    assert.equal((await focused(page)).text, 'Get started');
    assert.match(await text(page, '.foyer-note'), /^By starting you accept the Terms \(.+\) and Privacy policy \(.+\); add only playlists/);
    await page.keyboard.press('Enter');
    await page.locator('.onboarding .add-row').waitFor();
    await focusIs(page, (f) => f.text === 'Xtream Codes');

    // Without a playlist the back key would leave the account: asked first,
    // in the page's own dialog (the plain question: a new account holds
    // nothing to lose); the back key there cancels.
    await page.keyboard.press('Escape');
    assert.deepEqual(await question(page), { title: 'Unlink this device', text: PLAIN_UNLINK, focused: 'Cancel' });
    await page.keyboard.press('Escape');
    await page.locator('[role=alertdialog]').waitFor({ state: 'detached' });
    assert.deepEqual(a.dialogs, []);
    assert.ok(await page.locator('.onboarding .add-row').isVisible());
    await focusIs(page, (f) => f.text === 'Xtream Codes');

    await toField(page, (f) => f.placeholder === 'http://example.com:8080');
    await page.keyboard.type(`127.0.0.1:${await closedPort()}`);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.type('alice');
    await page.keyboard.press('Tab');
    await page.keyboard.type('secret');
    await page.keyboard.press('Enter');
    await page.locator('.auth-card .error').waitFor();
    // The helper's own 502 for a server it cannot reach reads as a provider that does not answer.
    assert.equal(await formError(page), 'Your provider is not answering. Check your internet connection, or try again in a few minutes.');
    assert.equal(await text(page, '.auth-card button[type=submit]'), 'Add playlist');

    // Capitals, blanks and a trailing slash; first a wrong password.
    await pressUntil(page, 'ArrowUp', (f) => f.placeholder === 'http://example.com:8080');
    await page.keyboard.press('Control+A');
    await page.keyboard.type(`  HTTP://127.0.0.1:${provider.port}/  `);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('crawl');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('wrong');
    await page.keyboard.press('Enter');
    await eventually(async () => (await formError(page)) === 'Wrong username or password.');
    assert.equal(await formError(page), 'Wrong username or password.');

    // The loading marks' percentages, as the page shows them.
    await page.evaluate(() => {
      window.__marks = [];
      new MutationObserver(() => {
        const mark = document.querySelector('.main .loading-mark');
        if (mark) window.__marks.push([mark.getAttribute('aria-label'), mark.getAttribute('aria-valuenow')]);
      }).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    await pressUntil(page, 'ArrowUp', (f) => f.placeholder === 'My playlist');
    await page.keyboard.type('Big provider');
    await walkTo(page, page.locator('.auth-card input[type=password]'));
    await page.keyboard.press('Control+A');
    await page.keyboard.type('secret');
    await page.keyboard.press('Enter');
    await page.locator('.app.app-home').waitFor();
    await homeSays(page, ['Live TV, 100,000 channels', 'Movies, 3 titles', 'Series, 2 shows'], MINUTE);
    // The mark shows the download's percentage (how far it gets before the
    // first part shows depends on the machine's speed).
    const marks = await page.evaluate(() => window.__marks);
    const percentages = marks.filter(([label, pct]) => label === 'Loading your playlist…' && pct !== null).map(([, p]) => Number(p));
    assert.ok(percentages.length > 0 && percentages.every((p) => p >= 0 && p < 100), `progress shown: ${JSON.stringify(marks.slice(0, 20))}`);
    const saved = await record(page);
    assert.deepEqual(
      saved.sources.map(({ kind, name, server, username }) => ({ kind, name, server, username })),
      [{ kind: 'xtream', name: 'Big provider', server: `HTTP://127.0.0.1:${provider.port}/`, username: 'crawl' }],
    );
    assert.deepEqual(a.errors, []);
  });

  test('the rail, the search and the back key', async () => {
    const { page } = a;
    // Home has no rail on a wide window; its first focus is the Live TV tile.
    await focusIs(page, (f) => f.label === 'Live TV, 100,000 channels');
    await walkTo(page, page.locator('.tb-search input'));
    assert.equal((await focused(page)).label, 'Search channels');
    await page.keyboard.type('sport');
    await page.locator('.app.app-live').waitFor();
    assert.equal((await focused(page)).value, 'sport');
    await page.keyboard.press('Backspace');
    assert.equal((await focused(page)).value, 'spor', 'Backspace in the search field deletes a character');
    assert.ok(await page.locator('.app.app-live').isVisible());
    await page.keyboard.press('Tab'); // to the account button
    assert.equal((await focused(page)).label, 'Your account');
    await page.keyboard.press('Escape');
    await page.locator('.app.app-home').waitFor();

    await pressOn(page, '.topbar [aria-label="Settings"]');
    await page.locator('.app.app-settings .settings').waitFor();
    const entered = await pressUntil(page, 'ArrowLeft', (f) => f.rail, 4);
    assert.equal(entered.label, 'Settings', 'the rail is entered at the current section');
    await pressUntil(page, 'ArrowUp', (f) => f.label === 'Live TV', 5);
    await page.keyboard.press('Enter');
    await page.locator('.app.app-live').waitFor();
    assert.equal(await text(page, '.tb-title'), 'Live TV100,000 channels');
    await pressUntil(page, 'ArrowDown', (f) => f.label === 'Movies', 2);
    await page.keyboard.press('Enter');
    assert.equal(await text(page, '.tb-title'), 'Movies3 titles');
    await page.keyboard.press('Backspace');
    await page.locator('.app.app-home').waitFor();
    assert.deepEqual(a.errors, []);
  });

  test('an M3U address, then M3U files from the file chooser', { timeout: 2 * MINUTE }, async () => {
    const { page } = a;
    const openForm = async () => {
      await pressOn(page, '.topbar [aria-label="Settings"]');
      await page.locator('.settings').waitFor();
      await pressOn(page, '.settings .row-head .btn');
      await page.locator('.onboarding .auth-card').waitFor();
    };
    const chooseAndAdd = async (file) => {
      a.file = file;
      await toField(page, (f) => f.type === 'file');
      await page.keyboard.press('Enter');
      const name = basename(file);
      assert.ok(await eventually(() => page.evaluate((n) => document.querySelector('input[type=file]').files[0]?.name === n, name)));
      await page.keyboard.press('ArrowDown'); // the guide field
      await page.keyboard.press('Enter');
    };

    await openForm();
    assert.ok(await page.locator('.auth-card button', { hasText: 'Cancel' }).isVisible());
    await formTab(page, 'M3U link');
    await toField(page, (f) => f.placeholder === 'https://…/playlist.m3u');
    await page.keyboard.type(`HTTP://127.0.0.1:${provider.port}/playlist/basic.m3u?username=alice&password=s3cret`);
    await page.keyboard.press('Enter');
    await homeSays(page, ['Live TV, 8 channels', 'Movies, 2 titles', 'Series, 0 shows']);

    await openForm();
    await formTab(page, 'M3U file');
    writeFileSync(join(files, 'empty.m3u'), '');
    await chooseAndAdd(join(files, 'empty.m3u'));
    await eventually(async () => (await formError(page).catch(() => '')) === NOT_M3U);
    assert.equal(await formError(page), NOT_M3U);

    writeFileSync(join(files, 'picture.m3u'), Buffer.from('89504e470d0a1a0a0000000d49484452#EXTINF:-1,x', 'hex'));
    await formTab(page, 'M3U file');
    await chooseAndAdd(join(files, 'picture.m3u'));
    await eventually(async () => (await page.locator('.auth-card button[type=submit]').innerText()) === 'Add playlist');
    assert.equal(await formError(page), NOT_M3U);

    // A very large real playlist loads (parsed on the page) and shows.
    const channels = bigPlaylist(join(files, 'big.m3u'), 100, provider.origin);
    await formTab(page, 'M3U file');
    await chooseAndAdd(join(files, 'big.m3u'));
    await homeSays(page, [`Live TV, ${channels.toLocaleString('en')} channels`, 'Movies, 0 titles'], MINUTE);

    // Hostile texts stay text and do not widen the page: a file named with
    // markup, and a provider name of 3,000 characters.
    const hostile = `<img src=x onerror="window.__evil=1">${'x'.repeat(150)}.m3u`;
    writeFileSync(
      join(files, hostile),
      `#EXTM3U\n#EXTINF:-1 group-title="<script>window.__evil=2</script>",${'Very long name '.repeat(200)}\n${provider.origin}/live/u/p/1.ts\n`,
    );
    await openForm();
    await formTab(page, 'M3U file');
    await chooseAndAdd(join(files, hostile));
    await homeSays(page, ['Live TV, 1 channel', 'Movies, 0 titles']);
    await pressOn(page, '.topbar [aria-label="Settings"]');
    await page.locator('.settings').waitFor();
    const shown = await page.evaluate(() => ({
      evil: window.__evil,
      names: [...document.querySelectorAll('.profile h3')].map((h) => h.textContent),
      places: [...document.querySelectorAll('.profile-body > p.small.muted')].map((p) => p.textContent),
      inUse: document.querySelector('.profile.active h3').textContent,
      wide: document.documentElement.scrollWidth > window.innerWidth,
      body: document.body.innerText,
    }));
    assert.equal(shown.evil, undefined);
    assert.equal(shown.wide, false);
    assert.deepEqual(shown.names, ['Big provider', 'My playlist', 'big.m3u', hostile]);
    assert.equal(shown.inUse, hostile);
    assert.equal(shown.places[0], `Xtream Codes · 127.0.0.1:${provider.port}/`);
    assert.equal(shown.places[1], `M3U · ${`127.0.0.1:${provider.port}/playlist/basic.m3u?username=***&password=***`.slice(0, 48)}`);
    assert.equal(shown.places[2], 'M3U · File on this device');
    assert.ok(!shown.body.includes('s3cret'));
    assert.deepEqual(a.errors, []);
  });

  test('removing a playlist removes its cached catalogue', async () => {
    const { page } = a;
    const { sources } = await record(page);
    const link = sources.find((s) => s.kind === 'm3u');
    await eventually(async () => (await cacheKeys(page)).includes(`${link.id}:live`));
    await walkTo(page, page.locator('[aria-label="Remove My playlist"]'));
    await page.keyboard.press('Enter');
    assert.deepEqual(await question(page), {
      title: 'Remove “My playlist”',
      text: 'Remove this playlist from Quorvellan on all your devices?',
      focused: 'Cancel',
    });
    await answerQuestion(page, 'Remove');
    assert.deepEqual(a.dialogs, []);
    await eventually(async () => (await page.locator('.profile').count()) === 3);
    // The removed card's place: the focus went on to a card beside it.
    await focusIs(page, (f) => f.text === 'Use' || /^Remove /.test(f.label ?? ''));

    // "Use" turns into the tag "In use": the focus stays on that card; then
    // back to the playlist that was in use.
    const inUse = await page.locator('.profile.active h3').innerText();
    const use = page.locator('.profile button', { hasText: 'Use' }).first();
    const chosen = await use.evaluate((el) => el.closest('.profile').querySelector('h3').textContent);
    await walkTo(page, use);
    await page.keyboard.press('Enter');
    await focusIs(page, (f) => f.label === `Remove ${chosen}`);
    await walkTo(page, page.locator('.profile', { hasText: inUse }).locator('button', { hasText: 'Use' }));
    await page.keyboard.press('Enter');
    await focusIs(page, (f) => f.label === `Remove ${inUse}`);
    // ↓ from "Add playlist" reaches the cards.
    await walkTo(page, page.locator('.row-head button', { hasText: 'Add playlist' }));
    await page.keyboard.press('ArrowDown');
    assert.ok(await page.evaluate(() => document.activeElement.closest('.profile-grid') !== null), JSON.stringify(await focused(page)));
    const left = await eventually(async () => {
      const keys = await cacheKeys(page);
      return keys.some((k) => k.startsWith(link.id)) ? null : keys;
    });
    assert.ok(left, 'no key of the removed playlist is left');
    assert.ok(left.some((k) => k.startsWith(sources[0].id)), 'the other playlists keep theirs');
    assert.deepEqual(
      (await record(page)).sources.map((s) => s.name),
      sources.filter((s) => s.id !== link.id).map((s) => s.name),
    );
  });

  test('a second browser profile links by code and gets the synchronised playlists', { timeout: 2 * MINUTE }, async () => {
    const b = await device();
    await b.page.locator('.foyer').waitFor();
    await b.page.keyboard.press('ArrowRight');
    assert.equal((await focused(b.page)).text, 'I use Quorvellan on another device');
    await b.page.keyboard.press('Enter');
    await b.page.locator('.foyer[data-door="link"] .big-code').waitFor();
    const code = (await text(b.page, '.big-code')).replace(/\s/g, '');
    assert.match(code, /^[A-Z0-9]{6}$/);
    assert.ok(await b.page.locator('.foyer-card svg.qr').isVisible());

    const { page } = a;
    await page.keyboard.press('Escape');
    await page.locator('.app.app-home').waitFor();
    await pressOn(page, '.topbar .avatar');
    await page.locator('[role=dialog][aria-label="Your account"]').waitFor();
    await focusIs(page, (f) => f.text === 'Close');
    await walkTo(page, page.locator('.code-input'));
    await page.keyboard.type(`${code.slice(0, 3).toLowerCase()}${code.slice(3)}`);
    assert.equal((await focused(page)).value, code);
    await page.keyboard.press('Enter');
    await page.locator('.account-card .success').waitFor();
    assert.equal(await text(page, '.account-card .success'), 'Done: Linux · Quorvellan app is linked and gets your playlists.');
    // B registers once its poll has signed it in: the open dialog lists it.
    const heading = () => page.locator('.account-card h3').first().textContent();
    assert.ok(await eventually(async () => (await heading()) === 'Devices (2)', { timeout: 30000 }), `the dialog shows ${await heading()}`);

    // B is signed in by its poll and pulls the account's playlists: the
    // synchronised ones, not A's files.
    await b.page.locator('.app').waitFor({ timeout: MINUTE });
    const names = await eventually(async () => {
      const r = await record(b.page);
      return r?.sources?.length ? r.sources.map((s) => s.name) : null;
    });
    assert.deepEqual(names, ['Big provider']);
    await page.keyboard.press('Escape'); // leaves the code field
    await page.keyboard.press('Escape'); // closes the dialog
    await page.locator('[role=dialog]').waitFor({ state: 'detached' });

    // A removes B again (the list, read anew, has B now that it registered):
    // the focus stays in the dialog, on a neighbour of the removed row; B,
    // started again, learns it at once.
    await pressOn(page, '.topbar .avatar');
    const removeB = page.locator('.account-card .devices button', { hasText: 'Remove' });
    await removeB.waitFor();
    await walkTo(page, removeB);
    await page.keyboard.press('Enter');
    await eventually(async () => (await text(page, '.account-card h3')) === 'Devices (1)');
    await focusIs(page, (f) => f.tag !== undefined);
    assert.ok(await page.evaluate(() => document.activeElement.closest('.account-card') !== null));
    await b.page.reload();
    await b.page.locator('.foyer-reason').waitFor({ timeout: 20000 });
    assert.equal(await text(b.page, '.foyer-reason'), 'This device is no longer linked. Link it again or start afresh.');

    // Out of the code field when the focus landed there, then closes.
    for (let i = 0; i < 2 && (await page.locator('[role=dialog]').count()) > 0; i++) await page.keyboard.press('Escape');
    await page.locator('[role=dialog]').waitFor({ state: 'detached' });
    assert.deepEqual([a.errors, b.errors], [[], []]);
    await b.close();
    devices.splice(devices.indexOf(b), 1);
  });

  test('without a playlist, the back key signs out only when confirmed; the device key shows only on request', async () => {
    const c = await device({ width: 700, height: 800 });
    await c.page.locator('.foyer').waitFor();
    await c.page.keyboard.press('Enter');
    await c.page.locator('.onboarding .add-row').waitFor();
    const secret = c.page.locator('.send-phone .web-key-secret');
    await secret.locator('button').waitFor();
    assert.match(await secret.locator('span').innerText(), /^•{4} •+$/);
    await secret.locator('button', { hasText: 'Show' }).click();
    assert.match(await secret.locator('span').innerText(), /^[^•\s]{4} [^•\s]+$/);
    await c.page.keyboard.press('Escape');
    assert.equal((await question(c.page)).text, PLAIN_UNLINK);
    await answerQuestion(c.page, 'Unlink');
    await c.page.locator('.foyer[data-door="welcome"]').waitFor();
    assert.equal(await c.page.locator('.foyer-reason').count(), 0, 'a sign-out asked here gives no reason');
    assert.deepEqual(c.dialogs, []);
    assert.deepEqual(c.errors, []);
  });

  test('with the account server out of reach at start, the page works from what it holds and says so', async () => {
    await accounts.stop();
    const { page } = a;
    await page.reload();
    await page.locator('.problem-bar').waitFor({ timeout: 20000 });
    assert.match(await text(page, '.problem-bar'), /^Can't reach the account server\. Your playlists on this device still work/);
    await page.locator('.app.app-home .hm-card').first().waitFor({ timeout: MINUTE });
    assert.equal(await page.locator('.problem-bar').count(), 1);
    assert.deepEqual(a.errors, []);
    const failures = pageLines(helper.log()).filter((l) => /^page (error|rejection):/.test(l));
    assert.deepEqual(failures, [], 'no page error reached the application log');
  });
});
