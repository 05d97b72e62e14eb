// Screenshots of the browse screens with the test provider's real-looking
// catalogue, for looking at them by eye (not a test): each screen at
// 1280x800, at 700x800 and at 1280x800 with the root class tv.
//
//   node browse/shoot.mjs OUT_DIR [screen ...]
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startBrowseHarness } from '../lib/browseHarness.mjs';

const [out = 'browse-shots', ...only] = process.argv.slice(2);
const SIZES = [
  ['wide', 1280, 800, false],
  ['narrow', 700, 800, false],
  ['tv', 1280, 800, true],
  ['tv-wide', 1920, 1080, true],
];
const HOUR = 3600000;
const progress = (identity) => ({
  [`${identity}:m2014`]: { position: 3000, duration: 10800, updated: Date.now() - 5 * HOUR, name: 'EN: OPPENHEIMER (2023) 4K' },
  [`${identity}:ep3001102`]: { position: 1500, duration: 3000, updated: Date.now() - HOUR, name: 'DARK · S1 E2' },
  [`${identity}:ep3005101`]: { position: 500, duration: 2400, updated: Date.now() - 2 * HOUR, name: 'AR: باب الحارة · S1 E1' },
  [`${identity}:m2012`]: { position: 600, duration: 7200, updated: Date.now() - 3 * HOUR, name: 'EN: A VERY LONG ENGAGEMENT WITH A TITLE THAT GOES ON AND ON PAST TWO LINES (2004)' },
  [`${identity}:epgone`]: { position: 100, duration: 2000, updated: Date.now() - 4 * HOUR, name: 'GONE SHOW · S3 E4' },
});

// Each screen: the section it starts in, and what to do there.
const SCREENS = {
  home: ['home', async () => {}],
  live: [
    'live',
    async (page) => {
      await page.waitForSelector('.lv-ch');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      await page.waitForTimeout(600);
    },
  ],
  guide: [
    'live',
    async (page) => {
      await page.click('.lv-detail button[aria-label^="TV guide"]');
      await page.waitForTimeout(400);
    },
  ],
  group: [
    'live',
    async (page) => {
      const rail = page.locator('.lv-group[title="AR | الأخبار"]');
      if (await rail.isVisible()) await rail.click();
      else await page.click('.pill[title="AR | الأخبار"]');
      await page.waitForTimeout(400);
    },
  ],
  movies: ['movie', async (page) => page.waitForSelector('.pcard')],
  series: ['series', async (page) => page.waitForSelector('.pcard')],
  film: [
    'movie',
    async (page) => {
      await page.click('[data-focus-id="it:m2014"]');
      await page.click('[data-focus-id="it:m2014"]');
      await page.waitForSelector('.detail-page');
    },
  ],
  show: [
    'series',
    async (page) => {
      // The first title is shown already: one press opens it.
      await page.click('[data-focus-id="it:s3001"]');
      await page.waitForSelector('.episode');
    },
  ],
  favorites: ['favorites', async () => {}],
  empty: [
    'live',
    async (page) => {
      await page.fill('input[type=search]', 'no such channel anywhere');
    },
  ],
};

mkdirSync(resolve(out), { recursive: true });
const harness = await startBrowseHarness();
try {
  const identity = `x:${harness.provider.origin.toLowerCase()}|browse`;
  for (const [name, [view, reach]] of Object.entries(SCREENS)) {
    if (only.length && !only.includes(name)) continue;
    for (const [size, width, height, tv] of SIZES) {
      await harness.page.setViewportSize({ width, height });
      await harness.open({ view, tv, favourites: ['l1001', 'l1051', 'l1092', 'm2003', 's3005'], progress: progress(identity) });
      await reach(harness.page);
      await harness.page.waitForTimeout(500);
      const file = join(out, `${name}-${size}.png`);
      await harness.page.screenshot({ path: file });
      console.log(file);
    }
  }
} finally {
  await harness.stop();
}
