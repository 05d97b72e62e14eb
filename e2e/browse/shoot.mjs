// Screenshots of the browse screens in the signed-in app with the test
// provider's real-looking catalogue (long and right-to-left names, missing
// and failing pictures), for looking at them by eye (not a test): each
// screen at 1280x800, at 700x800, and with the root class tv at 1280x800 and
// 1920x1080 from Chromium; and from WebKitGTK (the window's engine) at
// 1280x800, the window's minimum 960x600 and with the class tv (files
// ...-wk-wide, -wk-min, -wk-tv).
//
//   node browse/shoot.mjs OUT_DIR [screen ...]
//   ENGINES=webkit node browse/shoot.mjs OUT_DIR    (one engine only)
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startBrowseApp } from '../lib/browseApp.mjs';
import { WEBKIT_SIZES } from '../lib/webkit.mjs';
import { forChromium, startWebKitBrowseApp } from '../lib/webkitApp.mjs';

const [out = 'browse-shots', ...only] = process.argv.slice(2);
const SIZES = [
  ['wide', 1280, 800, false],
  ['narrow', 700, 800, false],
  ['tv', 1280, 800, true],
  ['tv-wide', 1920, 1080, true],
];
const HOUR = 3600000;

// From home (the Live TV tile focused), to the screen; `act` is the page's
// actions in either engine (lib/webkitApp.mjs).
const section = async (act, id) => {
  // The rail is hidden on the wide home view: the tiles lead there.
  if (await act.count(`[data-focus-id="tile:${id}"]`)) await act.click(`[data-focus-id="tile:${id}"]`);
  else await act.click(`.rail-item[aria-label="${{ favorites: 'Favorites' }[id]}"]`);
  await act.waitFor(`.app-${id}`);
};
const SCREENS = {
  home: async () => {},
  live: async (act) => {
    await section(act, 'live');
    await act.press('ArrowDown');
    await act.press('ArrowDown');
  },
  guide: async (act) => {
    await section(act, 'live');
    await act.click('.lv-detail button[aria-label^="TV guide"]');
  },
  // A channel whose logo fails to load: its initials in the pane.
  brokenlogo: async (act) => {
    await section(act, 'live');
    await act.click('[data-focus-id="ch:l1006"]');
    await act.waitFor('.lv-ch.sel[data-focus-id="ch:l1006"]');
  },
  brokenguide: async (act) => {
    await SCREENS.brokenlogo(act);
    await act.click('.lv-detail button[aria-label^="TV guide"]');
  },
  group: async (act) => {
    await section(act, 'live');
    const rail = '.lv-group[title="AR | الأخبار"]';
    if (await act.visible(rail)) await act.click(rail);
    else await act.click('.pill[title="AR | الأخبار"]');
  },
  movies: async (act) => section(act, 'movie'),
  series: async (act) => section(act, 'series'),
  film: async (act) => {
    await section(act, 'movie');
    await act.click('[data-focus-id="it:m2014"]');
    await act.click('[data-focus-id="it:m2014"]');
    await act.waitFor('.detail-page');
  },
  show: async (act) => {
    await section(act, 'series');
    // The first title is shown already: one press opens it.
    await act.click('[data-focus-id="it:s3001"]');
    await act.waitFor('.episode');
  },
  arabic: async (act) => {
    await section(act, 'series');
    await act.click('[data-focus-id="it:s3005"]');
    await act.click('[data-focus-id="it:s3005"]');
    await act.waitFor('.episode');
  },
  favorites: async (act) => {
    if (!(await act.visible('.rail'))) await section(act, 'live');
    await act.click('.rail-item[aria-label="Favorites"]');
    await act.waitFor('.app-favorites');
  },
  empty: async (act) => {
    await act.fill('.tb-search input', 'no such channel anywhere');
  },
};

// Favourites and progress as a user would have them.
const HISTORY = (identity, now) => ({
  favorites: { [identity]: ['l1001', 'l1051', 'l1092', 'm2003', 's3005'] },
  progress: {
    [`${identity}:m2014`]: { position: 3000, duration: 10800, updated: now - 5 * HOUR, name: 'EN: OPPENHEIMER (2023) 4K' },
    [`${identity}:ep3001102`]: { position: 1500, duration: 3000, updated: now - HOUR, name: 'DARK · S1 E2' },
    [`${identity}:ep3005101`]: { position: 500, duration: 2400, updated: now - 2 * HOUR, name: 'AR: باب الحارة · S1 E1' },
    [`${identity}:m2012`]: { position: 600, duration: 7200, updated: now - 3 * HOUR, name: 'EN: A VERY LONG ENGAGEMENT WITH A TITLE THAT GOES ON AND ON PAST TWO LINES (2004)' },
    [`${identity}:epgone`]: { position: 100, duration: 2000, updated: now - 4 * HOUR, name: 'GONE SHOW · S3 E4' },
  },
});
const writeFavorites = (favorites) => {
  const record = JSON.parse(localStorage.getItem('orlet.user.v1'));
  record.favorites = favorites;
  localStorage.setItem('orlet.user.v1', JSON.stringify(record));
};

const engines = (process.env.ENGINES ?? 'chromium,webkit').split(',');
const wanted = Object.entries(SCREENS).filter(([name]) => !only.length || only.includes(name));
mkdirSync(resolve(out), { recursive: true });

if (engines.includes('chromium')) {
  const app = await startBrowseApp();
  try {
    const { page, identity } = app;
    const history = HISTORY(identity, Date.now());
    await page.evaluate(writeFavorites, history.favorites);
    await app.recordProgress(history.progress);
    const act = forChromium(page);
    for (const [name, reach] of wanted) {
      for (const [size, width, height, tv] of SIZES) {
        await page.setViewportSize({ width, height });
        await page.reload();
        await app.loaded();
        await app.setTelevision(tv);
        await reach(act);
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
}

if (engines.includes('webkit')) {
  const app = await startWebKitBrowseApp();
  try {
    const { wk, identity } = app;
    const history = HISTORY(identity, Date.now());
    await wk.execute(writeFavorites, history.favorites);
    await app.recordProgress(history.progress);
    for (const [name, reach] of wanted) {
      for (const [size, { width, height, tv }] of WEBKIT_SIZES) {
        await wk.setSize(width, height);
        await wk.reload();
        await app.loaded();
        await app.setTelevision(Boolean(tv));
        await reach(app.act);
        await new Promise((r) => setTimeout(r, 900));
        const file = join(out, `${name}-${size}.png`);
        await wk.screenshot(file);
        console.log(file);
      }
    }
  } finally {
    await app.stop();
  }
}
