// The embedded interface signed in with a playlist of the test provider: the
// real helper, account server and test provider, and one browser profile on
// the helper's page. Used by the browse tests, the screenshots of the browse
// screens and the browse benchmark.
import { startAccountServer } from './accountServer.mjs';
import { openDevice } from './app.mjs';
import { eventually, startHelper } from './helper.mjs';
import { startTestProvider } from './testProvider.mjs';

const USER_KEY = 'orlet.user.v1';

export async function startBrowseApp({ width = 1280, height = 800, username = 'browse' } = {}) {
  const [helper, provider, accounts] = await Promise.all([startHelper(), startTestProvider(), startAccountServer({ subtitles: false })]);
  const device = await openDevice(helper, accounts, { width, height });
  const { page } = device;
  const identity = `x:${provider.origin}|${username}`;

  const app = {
    helper,
    provider,
    accounts,
    device,
    page,
    identity,
    // Waits until the shell shows the catalogue (all three parts when `full`).
    async loaded({ full = true, timeout = 180000 } = {}) {
      await page.locator('.app').waitFor({ timeout });
      const ok = await eventually(
        () =>
          page.evaluate((full) => {
            if (document.querySelector('.app .loading-mark')) return false;
            if (!full || !document.querySelector('.hm-card')) return true;
            const subs = [...document.querySelectorAll('.hm-card-sub')].map((e) => e.textContent);
            return subs.length === 3 && subs.every((t) => !t.startsWith('Loading'));
          }, full),
        { timeout, interval: 100 },
      );
      if (!ok) throw new Error('the catalogue did not load');
    },
    // Progress recorded on this device earlier: entries (progress key →
    // {position, duration, updated, name}) written into the user record,
    // then the page reloads so that the shell starts from them.
    async recordProgress(entries) {
      await page.evaluate(
        ({ key, entries }) => {
          const record = JSON.parse(localStorage.getItem(key));
          localStorage.setItem(key, JSON.stringify({ ...record, progress: { ...record.progress, ...entries } }));
        },
        { key: USER_KEY, entries },
      );
      await page.reload();
      await app.loaded();
    },
    userData: () => page.evaluate((key) => JSON.parse(localStorage.getItem(key)), USER_KEY),
    setTelevision: (on) => page.evaluate((on) => document.documentElement.classList.toggle('tv', on), on),
    async stop() {
      await device.close();
      await Promise.all([helper.stop(), provider.stop(), accounts.stop()]);
    },
  };

  // First start: this computer signs in with one button, then the Xtream
  // account is added in the playlist form.
  const start = page.getByRole('button', { name: 'Get started' });
  await start.waitFor({ timeout: 30000 });
  await page.keyboard.press('Enter');
  await page.locator('form.auth-card').waitFor({ timeout: 30000 });
  await page.getByLabel('Server address').fill(provider.origin);
  await page.getByLabel('Username').fill(username);
  await page.getByLabel('Password').fill('secret');
  await page.getByLabel('Password').press('Enter');
  await app.loaded();
  return app;
}
