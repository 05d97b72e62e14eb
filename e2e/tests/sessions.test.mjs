// Leaving an account and losing one, in Chromium against the real helper and
// the account server, driven by key presses: every way of unlinking asks
// first (and "Cancel" keeps the account), and a page whose account server
// comes back on a new database finds out by itself and shows the welcome
// screen with the reason, from which a new start works.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startAccountServer } from '../lib/accountServer.mjs';
import { answerQuestion, focused, openDevice, question, walkTo } from '../lib/app.mjs';
import { eventually, startHelper } from '../lib/helper.mjs';

const ONLY_DEVICE =
  "This is the only device linked to this account. Once it is unlinked, the account's playlists, favourites and watch history can no longer be reached, from here or from anywhere else. Link another device first to keep them.";
const REJECTED = 'This device is no longer linked. Link it again or start afresh.';

describe('sessions', () => {
  let helper;
  let accounts;
  // What the page's traffic is routed to: the account server of the moment.
  const route = { url: '' };
  let a;

  before(async () => {
    [helper, accounts] = await Promise.all([startHelper(), startAccountServer({ subtitles: false })]);
    route.url = accounts.url;
  });

  after(async () => {
    await a?.close();
    await Promise.all([helper?.stop(), accounts?.stop()]);
  });

  const signedIn = (page) => page.evaluate(() => Object.keys(localStorage).some((k) => k.endsWith('-auth-token')));
  const userId = (page) =>
    page.evaluate(() => {
      const key = Object.keys(localStorage).find((k) => k.endsWith('-auth-token'));
      return key ? JSON.parse(localStorage.getItem(key)).user.id : null;
    });

  test('unlinking asks first, in the page\'s own dialog: "Cancel" and the back key keep the account; the code can be shown instead', async () => {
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
    assert.deepEqual(await question(page), { title: 'Unlink this device', text: ONLY_DEVICE, focused: 'Cancel' });
    await page.keyboard.press('Enter');
    await page.locator('[role=alertdialog]').waitFor({ state: 'detached' });
    assert.equal((await focused(page)).text, 'Back', 'the focus is back on what asked');

    // "Link this one instead": the back key cancels too; then the code.
    await walkTo(page, page.locator('.onboarding-link'));
    await page.keyboard.press('Enter');
    assert.equal((await question(page)).text, ONLY_DEVICE);
    await page.keyboard.press('Escape');
    await page.locator('[role=alertdialog]').waitFor({ state: 'detached' });
    await page.keyboard.press('Enter');
    await answerQuestion(page, 'Show code and QR');
    const manage = page.locator('[role=dialog][aria-label="Manage on the web"]');
    await manage.waitFor();
    await eventually(async () => /^[A-Z0-9]{3} [A-Z0-9]{3}$/.test(await manage.locator('.big-code').innerText()));
    assert.equal(await manage.locator('svg.qr').count(), 1);
    await page.keyboard.press('Escape');
    await manage.waitFor({ state: 'detached' });

    assert.ok(await page.locator('.onboarding .add-row').isVisible());
    assert.equal(await signedIn(page), true);
    assert.equal(await userId(page), first, 'still the same account');
    assert.deepEqual(a.dialogs, [], "the browser's own box never opened");
    assert.deepEqual(a.errors, []);
  });

  test('the account server restarted on a new database: the page reaches the welcome screen by itself, says why, and a new start works', { timeout: 90000 }, async () => {
    const { page } = a;
    const first = await userId(page);
    const { port } = accounts;
    await accounts.stop();
    accounts = await startAccountServer({ subtitles: false, port });
    const restarted = Date.now();
    await page.locator('.foyer-reason').waitFor({ timeout: 30000 });
    const seconds = (Date.now() - restarted) / 1000;
    console.log(`welcome screen ${seconds.toFixed(1)} s after the restart`);
    assert.equal(await page.locator('.foyer-reason').innerText(), REJECTED);
    assert.equal(await page.locator('.foyer[data-door="welcome"] .error').count(), 0, 'no raw server text');
    assert.equal(await signedIn(page), false);

    await eventually(async () => (await focused(page))?.text === 'Get started');
    await page.keyboard.press('Enter');
    await page.locator('.onboarding .add-row').waitFor({ timeout: 20000 });
    const second = await userId(page);
    assert.ok(second && second !== first);
    assert.deepEqual(a.dialogs, []);
    assert.deepEqual(a.errors, []);
  });
});
