// Two devices, two browser profiles, in Chromium against the real helper and
// the real account server: device A starts an account and links device B by
// the code B shows; a favourite and a watch position made on A reach B by its
// poll; concurrent pushes lose nothing; and a device whose writes keep being
// overtaken says so, then sends the same data again.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { startAccountServer } from '../lib/accountServer.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { eventually, startHelper } from '../lib/helper.mjs';
import { openTestPage, serveTestPages } from '../lib/pageBundle.mjs';

const KEPT_CHANGING = 'Your synced data kept changing on another device.';
const IDENTITY = 'x:http://127.0.0.1:9|alice';

function machineId() {
  try {
    return readFileSync('/etc/machine-id', 'utf8').trim() || undefined;
  } catch {
    return undefined;
  }
}

describe('devices and sync', () => {
  let helper;
  let accounts;
  const browsers = [];

  async function openDevice() {
    const browser = await launchBrowser();
    browsers.push(browser);
    await serveTestPages(browser.context);
    await openTestPage(browser.page, helper.origin, 'devices');
    const identity = await browser.page.evaluate(([url, key]) => window.deviceTest.init(url, key), [accounts.url, accounts.key]);
    return { ...browser, identity };
  }

  before(async () => {
    [helper, accounts] = await Promise.all([startHelper(), startAccountServer({ subtitles: false })]);
  });

  after(async () => {
    for (const b of browsers) await b.close();
    await Promise.all([helper?.stop(), accounts?.stop()]);
  });

  const session = (d) => d.page.evaluate(() => window.deviceTest.account.session());
  const record = (d) => d.page.evaluate(() => window.deviceTest.data?.record);

  let a;
  let b;
  let userId;

  test('device A starts an account and links device B by its code', async () => {
    [a, b] = await Promise.all([openDevice(), openDevice()]);
    assert.deepEqual([a.identity.name, a.identity.platform], ['Linux · Quorvellan app', 'mac']);
    assert.notEqual(a.identity.key, b.identity.key, 'each profile is its own device');
    const machine = machineId();
    assert.equal(await a.page.evaluate(() => window.deviceTest.hardwareId()), machine ? `app:${machine}` : undefined);

    await a.page.evaluate(async () => {
      await window.deviceTest.account.startDevice();
      await window.deviceTest.account.registerDevice();
    });
    userId = (await session(a)).userId;
    assert.ok(userId);

    const { code, secret } = await b.page.evaluate(() => window.deviceTest.account.pairStart());
    assert.match(code, /^[A-Z0-9]{6}$/);
    const typed = `${code.slice(0, 3)} ${code.slice(3)}`;
    assert.equal(await a.page.evaluate((c) => window.deviceTest.account.pairApprove(c), typed), 'Linux · Quorvellan app');
    assert.equal(await b.page.evaluate(([c, s]) => window.deviceTest.account.pairPoll(c, s), [code, secret]), 'approved');
    await b.page.evaluate(() => window.deviceTest.account.registerDevice());
    assert.equal((await session(b)).userId, userId);
    const devices = await a.page.evaluate(() => window.deviceTest.account.devices());
    assert.deepEqual(devices.map((d) => d.device_key).sort(), [a.identity.key, b.identity.key].sort());
  });

  test('a favourite and a watch position made on A appear on B after its poll', { timeout: 3 * 60000 }, async () => {
    await accounts.hook('notices', { message: 'Welcome to Quorvellan', link: 'https://127.0.0.1/news/' });
    for (const d of [a, b]) await d.page.evaluate((id) => window.deviceTest.mountShell(id), userId);
    for (const d of [a, b]) await eventually(async () => (await d.page.evaluate(() => window.deviceTest.data?.synced)) === true, { timeout: 15000 });

    // The notice bar shows the announcement and closes.
    const bar = a.page.locator('.notice-bar');
    await bar.waitFor();
    assert.equal(await bar.locator('p').textContent(), 'Welcome to Quorvellan 127.0.0.1/news');
    await bar.locator('button', { hasText: 'Close' }).click();
    await bar.waitFor({ state: 'detached' });

    const started = Date.now();
    await a.page.evaluate((identity) => {
      const { userData } = window.deviceTest;
      window.deviceTest.data.update((r) => {
        const withFavourite = userData.toggleFavorite(r, identity, 'm42', Date.now());
        return {
          ...withFavourite,
          progress: { ...r.progress, [userData.progressKey(identity, 'm42')]: { position: 1234, duration: 5400, updated: Date.now(), name: 'The Film' } },
        };
      });
    }, IDENTITY);

    // A pushes 2 s after the change; B polls every 10 s while it has no playlist.
    const seen = await eventually(
      async () => {
        const r = await record(b);
        return r?.favorites[IDENTITY]?.includes('m42') && r.progress[`${IDENTITY}:m42`] ? r : undefined;
      },
      { timeout: 60000, interval: 250 },
    );
    assert.ok(seen, 'B received the favourite and the position');
    assert.equal(seen.progress[`${IDENTITY}:m42`].position, 1234);
    assert.ok(Date.now() - started < 25000);

    // B's next start: still signed in, its record kept in its own storage.
    await openTestPage(b.page, helper.origin, 'devices');
    await b.page.evaluate(([url, key]) => window.deviceTest.init(url, key), [accounts.url, accounts.key]);
    assert.equal((await session(b)).userId, userId);
    await b.page.evaluate((id) => window.deviceTest.mountShell(id), userId);
    assert.deepEqual((await record(b)).favorites[IDENTITY], ['m42']);
  });

  test('three devices pushing at once lose no change; overtaken writes say so and go again', { timeout: 60000 }, async () => {
    const c = await openDevice();
    const { code, secret } = await c.page.evaluate(() => window.deviceTest.account.pairStart());
    await a.page.evaluate((x) => window.deviceTest.account.pairApprove(x), code);
    assert.equal(await c.page.evaluate(([x, s]) => window.deviceTest.account.pairPoll(x, s), [code, secret]), 'approved');

    // Each pushes its own favourite at the same moment, with the page's push
    // operation; a device whose three attempts were all overtaken says so and
    // sends the same data at its next trigger.
    const push = (d, item) =>
      d.page.evaluate(async ([identity, item]) => {
        const { userData, account } = window.deviceTest;
        const local = userData.syncedOf(userData.toggleFavorite(userData.defaultUserData(), identity, item, Date.now()));
        const outcomes = [];
        for (;;) {
          try {
            await account.pushSynced(local);
            outcomes.push('stored');
            return outcomes;
          } catch (err) {
            outcomes.push(err.message);
            if (outcomes.length > 5) return outcomes;
          }
        }
      }, [IDENTITY, item]);
    const results = await Promise.all([push(a, 'a1'), push(b, 'b1'), push(c, 'c1')]);
    for (const outcomes of results) {
      assert.equal(outcomes.at(-1), 'stored', outcomes.join(', '));
      for (const o of outcomes.slice(0, -1)) assert.equal(o, KEPT_CHANGING);
    }

    // C's writes are overtaken three times in a row: each time, after C read
    // the row, A writes first.
    let overtaken = 0;
    await c.context.route('**/rest/v1/user_data?*', async (route) => {
      if (route.request().method() === 'PATCH' && overtaken < 3) {
        overtaken++;
        await push(a, `a-overtakes-${overtaken}`);
      }
      await route.continue();
    });
    const cOutcomes = await push(c, 'c2');
    assert.deepEqual(cOutcomes, [KEPT_CHANGING, 'stored']);
    assert.equal(overtaken, 3);

    const final = await a.page.evaluate(() => window.deviceTest.account.readSynced());
    assert.deepEqual(final.remote.favorites[IDENTITY].sort(), ['a-overtakes-1', 'a-overtakes-2', 'a-overtakes-3', 'a1', 'b1', 'c1', 'c2', 'm42']);
  });
});
