// The browse screens of e2e/pages/browse.jsx on the real helper's origin,
// fed by the test provider's "browse" (or "huge") Xtream account.
import { launchBrowser } from './browser.mjs';
import { eventually, startHelper } from './helper.mjs';
import { openTestPage, serveTestPages } from './pageBundle.mjs';
import { startTestProvider } from './testProvider.mjs';

export async function startBrowseHarness({ viewport = { width: 1280, height: 800 } } = {}) {
  const [helper, provider] = await Promise.all([startHelper(), startTestProvider()]);
  const browser = await launchBrowser({ viewport });
  await serveTestPages(browser.context, { vite: true });
  const { page } = browser;
  const source = (username = 'browse') => ({
    kind: 'xtream',
    id: `${username}-1`,
    name: 'Test provider',
    server: provider.origin,
    username,
    password: 'secret',
  });
  return {
    helper,
    provider,
    browser,
    page,
    source,
    // Opens the page and mounts the screens; resolves once the catalogue
    // (and, when `guide` is set, the guide) is on screen.
    async open({ username = 'browse', view = 'home', favourites, progress, fresh = false, tv = false, guide = true } = {}) {
      await openTestPage(page, helper.origin, 'browse');
      await page.evaluate((tv) => document.documentElement.classList.toggle('tv', tv), tv);
      await page.evaluate(
        ({ s, o }) => window.browseTest.start(s, o),
        { s: source(username), o: { images: `127.0.0.1:${provider.port}`, view, favourites, progress, fresh } },
      );
      const ready = await eventually(
        () => page.evaluate((guide) => window.browseTest.state?.loaded && (!guide || window.browseTest.state.guide > 0), guide),
        { timeout: 120000, interval: 100 },
      );
      if (!ready) throw new Error('the catalogue did not load');
      await page.evaluate(() => document.fonts.ready);
    },
    plays: () => page.evaluate(() => window.browseTest.plays),
    state: () => page.evaluate(() => window.browseTest.state),
    async stop() {
      await browser.close();
      await Promise.all([helper.stop(), provider.stop()]);
    },
  };
}
