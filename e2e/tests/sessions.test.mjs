// Leaving an account and losing one, in Chromium against the real helper and
// the account server, driven by key presses: every way of unlinking asks
// first (and "Cancel" keeps the account); a page whose account server comes
// back on a new database finds out by itself and shows the welcome screen
// with the reason, and returns to its account and playlist by itself once the
// server is on its own database again; starting afresh asks first.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startAccountServer } from '../lib/accountServer.mjs';
import { answerQuestion, focused, openDevice, pressUntil, question, walkTo } from '../lib/app.mjs';
import { eventually, startHelper } from '../lib/helper.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';

const ONLY_DEVICE =
  "This is the only device linked to this account. Once it is unlinked, the account's playlists, favourites and watch history can no longer be reached, from here or from anywhere else. Link another device first to keep them.";
const REJECTED = 'This device is no longer linked. Link it again or start afresh.';
const PLAIN = 'Unlink this device? To come back to this account later, you need a code from another device that uses it.';
const KEPT_CONFIRM =
  'This device belonged to an account that the server does not recognise right now. Starting afresh forgets it.';
const KEPT_KEY = 'orlet.session.kept.v1';

describe('sessions', () => {
  let helper;
  let accounts;
  let provider;
  // What the page's traffic is routed to: the account server of the moment.
  const route = { url: '' };
  let a;

  before(async () => {
    [helper, accounts, provider] = await Promise.all([
      startHelper(),
      startAccountServer({ subtitles: false }),
      startTestProvider(),
    ]);
    route.url = accounts.url;
  });

  after(async () => {
    await a?.close();
    await Promise.all([helper?.stop(), accounts?.stop(), provider?.stop()]);
  });

  // The account server stopped and started again on the same port, on the
  // database file `db` (a new one when none).
  async function restartAccounts(db) {
    const { port } = accounts;
    await accounts.stop();
    accounts = await startAccountServer({ subtitles: false, port, db });
  }
  const kept = (page) => page.evaluate((key) => localStorage.getItem(key), KEPT_KEY);

  const signedIn = (page) => page.evaluate(() => Object.keys(localStorage).some((k) => k.endsWith('-auth-token')));
  const userId = (page) =>
    page.evaluate(() => {
      const key = Object.keys(localStorage).find((k) => k.endsWith('-auth-token'));
      return key ? JSON.parse(localStorage.getItem(key)).user.id : null;
    });

  test('unlinking asks first, in the page\'s own dialog: on the first-run screen of a new account, which holds nothing, the plain question; "Cancel" and the back key keep the account', async () => {
    a = await openDevice(helper, route);
    const { page } = a;
    await page.locator('.foyer[data-door="welcome"]').waitFor();
    assert.equal((await focused(page)).text, 'Get started');
    await page.keyboard.press('Enter');
    await page.locator('.onboarding .add-row').waitFor();
    const first = await userId(page);
    assert.ok(first);

    // "Back" on the first-run screen.
    await walkTo(page, page.locator('.onboarding-back'));
    await page.keyboard.press('Enter');
    assert.deepEqual(await question(page), { title: 'Unlink this device', text: PLAIN, focused: 'Cancel' });
    assert.equal(await page.locator('[role=alertdialog] button', { hasText: 'Add a device' }).count(), 0);
    await page.keyboard.press('Enter');
    await page.locator('[role=alertdialog]').waitFor({ state: 'detached' });
    assert.equal((await focused(page)).text, 'Back', 'the focus is back on what asked');

    // "Link this one instead": the back key cancels too.
    await walkTo(page, page.locator('.onboarding-link'));
    await page.keyboard.press('Enter');
    assert.equal((await question(page)).text, PLAIN);
    await page.keyboard.press('Escape');
    await page.locator('[role=alertdialog]').waitFor({ state: 'detached' });

    assert.ok(await page.locator('.onboarding .add-row').isVisible());
    assert.equal(await signedIn(page), true);
    assert.equal(await userId(page), first, 'still the same account');
    assert.deepEqual(a.dialogs, [], "the browser's own box never opened");
    assert.deepEqual(a.errors, []);
  });

  test('with a playlist on the only device, unlinking warns and offers "Add a device": the code another device shows, typed there, links it; then the plain question', { timeout: 2 * 60000 }, async () => {
    const { page } = a;
    // A playlist of the account, by key presses on the first-run form.
    await walkTo(page, page.locator('.auth-card button', { hasText: 'M3U link' }));
    await page.keyboard.press('Enter');
    await pressUntil(page, 'ArrowDown', (f) => f.placeholder === 'https://…/playlist.m3u');
    await page.keyboard.type(`http://127.0.0.1:${provider.port}/playlist/basic.m3u?username=alice&password=s3cret`);
    await page.keyboard.press('Enter');
    await page.locator('.app.app-home').waitFor({ timeout: 30000 });

    await walkTo(page, page.locator('.topbar [aria-label="Settings"]'));
    await page.keyboard.press('Enter');
    await walkTo(page, page.locator('.settings button', { hasText: 'Unlink this device' }), 40);
    await page.keyboard.press('Enter');
    assert.deepEqual(await question(page), { title: 'Unlink this device', text: ONLY_DEVICE, focused: 'Cancel' });
    await answerQuestion(page, 'Add a device');
    const dialog = page.locator('[role=dialog][aria-label="Your account"]');
    await dialog.waitFor();
    assert.equal((await focused(page)).label, 'Code shown on the new device');

    // The new device shows its code; typed here, it joins the account.
    const other = await openDevice(helper, route);
    try {
      await other.page.locator('.foyer[data-door="welcome"]').waitFor();
      await walkTo(other.page, other.page.locator('.foyer button', { hasText: 'on another device' }));
      await other.page.keyboard.press('Enter');
      const code = other.page.locator('.foyer .big-code');
      await eventually(async () => /^[A-Z0-9]{3} [A-Z0-9]{3}$/.test(await code.innerText().catch(() => '')));
      await page.keyboard.type((await code.innerText()).replace(' ', '').toLowerCase());
      await page.keyboard.press('Enter');
      await dialog.locator('.success').waitFor({ timeout: 20000 });
      assert.match(await dialog.locator('.success').innerText(), /is linked and gets your playlists/);
      await other.page.locator('.app, .onboarding').first().waitFor({ timeout: 30000 });
      assert.equal(await userId(other.page), await userId(page));
    } finally {
      await other.close();
    }

    // Closed, the focus is on a control of the page again.
    await walkTo(page, dialog.locator('button', { hasText: 'Close' }));
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await eventually(async () => (await focused(page))?.tag === 'button');
    assert.equal((await focused(page))?.tag, 'button');

    // Another device holds the account now: the plain question.
    await walkTo(page, page.locator('.settings button', { hasText: 'Unlink this device' }), 40);
    await page.keyboard.press('Enter');
    assert.equal((await question(page)).text, PLAIN);
    await page.keyboard.press('Escape');
    await page.locator('[role=alertdialog]').waitFor({ state: 'detached' });
    assert.equal((await focused(page)).text, 'Unlink this device');
    await walkTo(page, page.locator('[data-nav-group="rail"] button').first());
    await page.keyboard.press('Enter');
    await page.locator('.app.app-home').waitFor();
    assert.deepEqual(a.dialogs, []);
    assert.deepEqual(a.errors, []);
  });

  test('the account server restarted on a new database, then on its own again: the welcome screen says why, then the page is back in its account and playlist by itself', { timeout: 6 * 60000 }, async () => {
    const { page } = a;
    const first = await userId(page);
    // The playlist reached the account before the server goes.
    const stored = async () => {
      const token = await page.evaluate(() => {
        const key = Object.keys(localStorage).find((k) => k.endsWith('-auth-token'));
        return JSON.parse(localStorage.getItem(key)).access_token;
      });
      const r = await fetch(`${accounts.url}/rest/v1/user_data?select=sources`, {
        headers: { apikey: accounts.key, Authorization: `Bearer ${token}` },
      });
      return (await r.json())[0]?.sources?.length;
    };
    assert.equal(await eventually(stored, { timeout: 20000 }), 1);
    const ownDb = accounts.db;

    await restartAccounts(undefined);
    const restarted = Date.now();
    await page.locator('.foyer-reason').waitFor({ timeout: 2 * 60000 });
    console.log(`welcome screen ${((Date.now() - restarted) / 1000).toFixed(1)} s after the restart on a new database`);
    assert.equal(await page.locator('.foyer-reason').innerText(), REJECTED);
    assert.equal(await page.locator('.foyer[data-door="welcome"] .error').count(), 0, 'no raw server text');
    assert.equal(await signedIn(page), false);
    const aside = JSON.parse(await kept(page));
    assert.equal(aside.user.id, first, 'the refused session is kept aside');
    assert.equal(aside.access_token, undefined);

    await restartAccounts(ownDb);
    const back = Date.now();
    await page.locator('.app.app-home').waitFor({ timeout: 2 * 60000 });
    console.log(`back in the account ${((Date.now() - back) / 1000).toFixed(1)} s after the server is on its own database`);
    assert.equal(await userId(page), first);
    assert.equal(await kept(page), null);
    assert.equal(await page.locator('.problem-bar').count(), 0);
    await eventually(async () => (await page.locator('.home').innerText().catch(() => '')).includes('8 channels'), { timeout: 30000 });
    assert.deepEqual(a.dialogs, []);
    assert.deepEqual(a.errors, []);
  });

  test('refused again, "Get started" asks first; "Cancel" keeps the account, "Start afresh" starts a new one and forgets it', { timeout: 90000 }, async () => {
    const { page } = a;
    const first = await userId(page);
    await restartAccounts(undefined);
    await page.locator('.foyer-reason').waitFor({ timeout: 30000 });
    await eventually(async () => (await focused(page))?.text === 'Get started');
    await page.keyboard.press('Enter');
    assert.deepEqual(await question(page), { title: 'Start afresh', text: KEPT_CONFIRM, focused: 'Cancel' });
    await page.keyboard.press('Enter');
    await page.locator('[role=alertdialog]').waitFor({ state: 'detached' });
    assert.equal((await focused(page)).text, 'Get started', 'the focus is back on what asked');
    assert.equal(JSON.parse(await kept(page)).user.id, first);

    await page.keyboard.press('Enter');
    await answerQuestion(page, 'Start afresh');
    await page.locator('.onboarding .add-row').waitFor({ timeout: 20000 });
    const second = await userId(page);
    assert.ok(second && second !== first);
    assert.equal(await kept(page), null);
    assert.deepEqual(a.dialogs, []);
    assert.deepEqual(a.errors, []);
  });
});
