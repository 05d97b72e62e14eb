// Screenshots of the browse screens in the signed-in app with the test
// provider's real-looking catalogue (long and right-to-left names, missing
// and failing pictures), for looking at them by eye (not a test): each
// screen at 1280x800, at 700x800, and with the root class tv at 1280x800 and
// 1920x1080.
//
//   node browse/shoot.mjs OUT_DIR [screen ...]
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startBrowseApp } from '../lib/browseApp.mjs';

const [out = 'browse-shots', ...only] = process.argv.slice(2);
const SIZES = [
  ['wide', 1280, 800, false],
  ['narrow', 700, 800, false],
  ['tv', 1280, 800, true],
  ['tv-wide', 1920, 1080, true],
];
const HOUR = 3600000;

// From home (the Live TV tile focused), to the screen; `page` is the app's.
const click = (page, selector) => page.locator(selector).first().click();
const section = async (page, id) => {
  // The rail is hidden on the wide home view: the tiles lead there.
  if (await page.locator(`[data-focus-id="tile:${id}"]`).count()) await click(page, `[data-focus-id="tile:${id}"]`);
  else await click(page, `.rail-item[aria-label="${{ favorites: 'Favorites' }[id]}"]`);
  await page.locator(`.app-${id}`).waitFor();
};
const SCREENS = {
  home: async () => {},
  live: async (page) => {
    await section(page, 'live');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
  },
  guide: async (page) => {
    await section(page, 'live');
    await click(page, '.lv-detail button[aria-label^="TV guide"]');
  },
  group: async (page) => {
    await section(page, 'live');
    const rail = page.locator('.lv-group[title="AR | الأخبار"]');
    if (await rail.isVisible()) await rail.click();
    else await click(page, '.pill[title="AR | الأخبار"]');
  },
  movies: async (page) => section(page, 'movie'),
  series: async (page) => section(page, 'series'),
  film: async (page) => {
    await section(page, 'movie');
    await click(page, '[data-focus-id="it:m2014"]');
    await click(page, '[data-focus-id="it:m2014"]');
    await page.locator('.detail-page').waitFor();
  },
  show: async (page) => {
    await section(page, 'series');
    // The first title is shown already: one press opens it.
    await click(page, '[data-focus-id="it:s3001"]');
    await page.locator('.episode').first().waitFor();
  },
  arabic: async (page) => {
    await section(page, 'series');
    await click(page, '[data-focus-id="it:s3005"]');
    await click(page, '[data-focus-id="it:s3005"]');
    await page.locator('.episode').first().waitFor();
  },
  favorites: async (page) => {
    if (await page.locator('.rail').isHidden()) await section(page, 'live');
    await click(page, '.rail-item[aria-label="Favorites"]');
    await page.locator('.app-favorites').waitFor();
  },
  empty: async (page) => {
    await page.locator('.tb-search input').fill('no such channel anywhere');
  },
};

mkdirSync(resolve(out), { recursive: true });
const app = await startBrowseApp();
try {
  const { page, identity } = app;
  // Favourites and progress as a user would have them.
  await page.evaluate((identity) => {
    const record = JSON.parse(localStorage.getItem('orlet.user.v1'));
    record.favorites = { [identity]: ['l1001', 'l1051', 'l1092', 'm2003', 's3005'] };
    localStorage.setItem('orlet.user.v1', JSON.stringify(record));
  }, identity);
  const now = Date.now();
  await app.recordProgress({
    [`${identity}:m2014`]: { position: 3000, duration: 10800, updated: now - 5 * HOUR, name: 'EN: OPPENHEIMER (2023) 4K' },
    [`${identity}:ep3001102`]: { position: 1500, duration: 3000, updated: now - HOUR, name: 'DARK · S1 E2' },
    [`${identity}:ep3005101`]: { position: 500, duration: 2400, updated: now - 2 * HOUR, name: 'AR: باب الحارة · S1 E1' },
    [`${identity}:m2012`]: { position: 600, duration: 7200, updated: now - 3 * HOUR, name: 'EN: A VERY LONG ENGAGEMENT WITH A TITLE THAT GOES ON AND ON PAST TWO LINES (2004)' },
    [`${identity}:epgone`]: { position: 100, duration: 2000, updated: now - 4 * HOUR, name: 'GONE SHOW · S3 E4' },
  });
  for (const [name, reach] of Object.entries(SCREENS)) {
    if (only.length && !only.includes(name)) continue;
    for (const [size, width, height, tv] of SIZES) {
      await page.setViewportSize({ width, height });
      await page.reload();
      await app.loaded();
      await app.setTelevision(tv);
      await reach(page);
      // Pictures load lazily; give them and the transitions a moment.
      await page.waitForTimeout(900);
      const file = join(out, `${name}-${size}.png`);
      await page.screenshot({ path: file });
      console.log(file);
    }
  }
} finally {
  await app.stop();
}
