// The browse screens in Chromium, driven by key presses, against the real
// helper and the test provider's "browse" account: live TV from a group to a
// channel, its detail pane and guide to the replay of a past programme; a
// film's page; a series' seasons, episodes and resume; the home screen's
// tiles and continue watching; search from the top bar; favourites.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startBrowseHarness } from '../lib/browseHarness.mjs';
import { eventually } from '../lib/helper.mjs';

const MINUTE = 60000;

describe('browse screens', () => {
  let h;
  let page;

  before(async () => {
    h = await startBrowseHarness();
    page = h.page;
  });

  after(async () => {
    await h?.stop();
  });

  // The focused element's focus id, else its label, else its text.
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      return el.getAttribute('data-focus-id') ?? el.getAttribute('aria-label') ?? el.textContent.trim();
    });
  const press = async (key, times = 1) => {
    for (let i = 0; i < times; i++) await page.keyboard.press(key);
  };
  // Presses `key` until the focus is on `name` (at most `limit` presses).
  async function pressUntil(key, name, limit = 30) {
    for (let i = 0; i < limit; i++) {
      if ((await focused()) === name) return;
      await page.keyboard.press(key);
    }
    assert.equal(await focused(), name, `${key} never reached ${name}`);
  }
  const state = () => h.state();
  const plays = () => h.plays();
  const lastPlay = async () => (await plays()).at(-1);
  const until = (check, what) =>
    eventually(check, { timeout: 15000 }).then((v) => {
      assert.ok(v, what);
      return v;
    });
  const text = (selector) => page.locator(selector).first().innerText();

  test('live TV: a group, a channel after a pause, its details, the guide and a replay', { timeout: 180000 }, async () => {
    await h.open({ view: 'live', fresh: true });
    assert.equal(await focused(), 'ch:l1001', 'the first channel has the focus');

    // Back to the groups, down into the UK section, and choose News.
    await press('ArrowLeft');
    await pressUntil('ArrowDown', 'grp:live:1');
    await press('Enter');
    await until(async () => (await state()).group === 'live:1', 'the group is chosen');
    assert.equal(await page.locator('.lv-rows .lv-ch').count(), 6);

    // Right goes to the row beside the group; holding the arrow selects
    // nothing until the user stops.
    await press('ArrowRight');
    assert.match(await focused(), /^ch:/);
    await pressUntil('ArrowUp', 'ch:l1001');
    await page.waitForTimeout(400);
    const before = (await state()).selectedId;
    await press('ArrowDown', 3);
    assert.equal(await focused(), 'ch:l1004');
    assert.equal((await state()).selectedId, before, 'nothing selected while moving fast');
    await until(async () => (await state()).selectedId === 'l1004', 'selected after the pause');
    await press('ArrowUp', 2);
    await until(async () => (await state()).selectedId === 'l1002', 'BBC News selected');
    await page.locator('section[aria-label="BBC News details"]').waitFor();
    assert.match(await text('.lv-detail .np-times .left'), /^\d+ (min|h) left$/);
    assert.match(await text('.lv-detail .np-next'), /^Next · /);
    assert.equal(await page.locator('.lv-detail .np-lbl .live-badge').innerText(), 'LIVE');

    // OK on the shown channel plays it.
    await press('Enter');
    const live = await lastPlay();
    assert.equal(live.channelId, 'l1002');
    assert.equal(live.live, true);
    assert.match(live.url, /\/live\/browse\/secret\/1002\.ts$/);
    assert.equal(live.label, 'BBC News');

    // Across the row's star; right of the upper rows lies the search field,
    // below it the pane's buttons.
    await press('ArrowRight');
    assert.equal(await focused(), 'Add to favorites');
    await press('ArrowRight');
    assert.equal(await focused(), 'Search Live TV');
    await press('ArrowDown');
    assert.ok(await page.evaluate(() => document.activeElement.closest('.lv-detail') !== null), 'in the pane');
    await pressUntil('ArrowRight', 'TV guide and replay', 4);
    await press('Enter');
    await page.locator('.lv-detail.guide-open .lv-guide').waitFor();
    // The focus is on a replay button in view, two programmes before the
    // one on air.
    const replay = await page.evaluate(() => {
      const el = document.activeElement;
      const li = el.closest('li');
      const list = li.parentElement;
      const items = [...list.children];
      const onAir = items.findIndex((x) => x.classList.contains('lv-on-air'));
      const top = list.getBoundingClientRect().top;
      return {
        text: el.textContent.trim(),
        past: li.classList.contains('past'),
        index: items.indexOf(li),
        onAir,
        visible: li.getBoundingClientRect().top >= top - 1,
        time: li.querySelector('.lv-time').textContent,
        title: li.querySelector('.lv-ptitle').textContent,
      };
    });
    assert.equal(replay.text, 'Replay');
    assert.ok(replay.past && replay.visible, JSON.stringify(replay));
    assert.equal(replay.index, replay.onAir - 2);
    await press('Enter');
    const catchup = await lastPlay();
    assert.equal(catchup.title, replay.title);
    assert.equal(catchup.subtitle, 'BBC News · Replay');
    const m = catchup.url.match(/\/timeshift\/browse\/secret\/(\d+)\/(\d{4})-(\d\d)-(\d\d):(\d\d)-(\d\d)\/1002\.ts$/);
    assert.ok(m, catchup.url);
    assert.ok([30, 45, 60, 90, 120].includes(Number(m[1])), `the programme's length in minutes: ${m[1]}`);
    // The start is written in the provider's zone (Europe/Berlin); shown in
    // the page's own zone it is the time the guide shows.
    const shown = await page.evaluate(
      ([y, mo, d, hh, mm]) => {
        const wall = Date.UTC(y, mo - 1, d, hh, mm);
        const fmt = new Intl.DateTimeFormat('en-GB', { timeZone: 'Europe/Berlin', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
        for (let off = -14 * 60; off <= 14 * 60; off += 15) {
          const t = wall - off * 60000;
          const p = Object.fromEntries(fmt.formatToParts(new Date(t)).map((x) => [x.type, x.value]));
          if (Date.UTC(p.year, p.month - 1, p.day, p.hour, p.minute) === wall) {
            return { clock: new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' }).format(new Date(t)), t };
          }
        }
        return null;
      },
      m.slice(2).map(Number),
    );
    assert.equal(shown.clock, replay.time);
    assert.ok(shown.t < Date.now() && shown.t > Date.now() - 25 * 60 * MINUTE);

    // A channel without catch-up has a guide without replay buttons whose
    // programmes stay reachable; one without a guide says so.
    await page.locator('.lv-group[data-focus-id="grp:live:2"]').click();
    await page.locator('[data-focus-id="ch:l1012"]').click();
    await page.locator('section[aria-label="Sky Sports Main Event details"]').waitFor();
    await page.locator('.lv-detail button[aria-label="TV guide"]').click();
    await page.locator('.lv-guide').waitFor();
    assert.equal(await page.locator('.lv-guide li.past button').count(), 0);
    assert.ok((await page.locator('.lv-guide li.past[tabindex="0"]').count()) > 0);
    await page.locator('.lv-group[data-focus-id="grp:live:4"]').click();
    await page.locator('[data-focus-id="ch:l1033"]').click();
    await page.locator('.lv-detail .np-desc', { hasText: 'No programme info for this channel.' }).waitFor();
    assert.equal(await page.locator('.lv-detail .np-hint').count(), 0, 'the playlist has a guide address');
  });

  test('a film: its page warms the film and plays it', { timeout: 120000 }, async () => {
    await h.open({ view: 'movie', fresh: true });
    assert.equal(await focused(), 'it:m2001');
    // The first press shows a title in the pane, the second opens its page.
    await pressUntil('ArrowRight', 'it:m2002');
    await press('Enter');
    await page.locator('section[aria-label="Mad Max: Fury Road (2015) 4K details"]').waitFor();
    assert.equal((await state()).detail, undefined);
    await press('Enter');
    await until(async () => (await state()).detail === 'm2002', 'the film page is open');
    assert.equal(await focused(), 'Play');
    assert.match(await text('.detail-title'), /^Mad Max: Fury Road \(2015\) 4K/);
    assert.equal(await text('.facts b'), '★ 8.1');
    assert.deepEqual(await page.evaluate(() => window.browseTest.warmed), [`${h.provider.origin}/movie/browse/secret/2002.mp4`]);
    await press('Enter');
    const film = await lastPlay();
    assert.equal(film.url, `${h.provider.origin}/movie/browse/secret/2002.mp4`);
    assert.equal(film.title, 'EN: MAD MAX: FURY ROAD (2015) 4K');
    assert.equal(film.progressKey, `x:${h.provider.origin}|browse:m2002`);
    assert.equal(film.startAt, undefined);

    // Progress turns Play into Resume and starts where the user stopped.
    await page.evaluate(() => window.browseTest.report('m2002', 'EN: MAD MAX: FURY ROAD (2015) 4K', 1234, 6000));
    await page.locator('.detail-info .btn.primary', { hasText: 'Resume' }).waitFor();
    await press('Enter');
    assert.equal((await lastPlay()).startAt, 1234);
  });

  test('a series: seasons, an episode, then resume and the next episode', { timeout: 120000 }, async () => {
    await h.open({ view: 'series' });
    assert.equal(await focused(), 'it:s3001');
    await press('Enter');
    await page.locator('.episode').first().waitFor();
    assert.equal(await focused(), 'Play');
    assert.deepEqual(await page.locator('.facts b').allInnerTexts(), ['3', '26']);
    await press('ArrowDown');
    assert.equal(await focused(), 'Season 1');
    await press('ArrowRight');
    await press('Enter');
    await page.locator('.pill.active', { hasText: 'Season 2' }).waitFor();
    await pressUntil('ArrowDown', 'ep:3001203');
    await press('Enter');
    const episode = await lastPlay();
    assert.equal(episode.url, `${h.provider.origin}/series/browse/secret/3001203.mp4`);
    assert.equal(episode.title, 'DARK · S2 E3');
    assert.equal(episode.label, 'Dark · S2 E3');
    assert.equal(episode.subtitle, 'Past and Present');
    assert.equal(episode.progressKey, `x:${h.provider.origin}|browse:ep3001203`);

    await page.evaluate(() => window.browseTest.report('ep3001203', 'DARK · S2 E3', 600, 3000));
    await page.locator('.btn.primary', { hasText: 'Resume S2 E3' }).waitFor();
    assert.ok((await page.locator('[data-focus-id="ep:3001203"] .progress').count()) === 1);
    await page.locator('.btn.primary').focus();
    await press('Enter');
    assert.equal((await lastPlay()).startAt, 600);
    assert.equal((await lastPlay()).url, episode.url);

    // Finished (94.6 % rounds to 95): the next episode is offered.
    await page.evaluate(() => window.browseTest.report('ep3001203', 'DARK · S2 E3', 2838, 3000));
    await page.locator('.btn.primary', { hasText: 'Play S2 E4' }).waitFor();
    const warmed = await page.evaluate(() => window.browseTest.warmed);
    assert.equal(warmed.at(-1), `${h.provider.origin}/series/browse/secret/3001204.mkv`);
  });

  test('home: tiles, continue watching from recorded progress, search from the top bar', { timeout: 120000 }, async () => {
    // Progress recorded through the film and series pages above.
    await h.open({ view: 'home', favourites: ['l1051'] });
    assert.equal(await focused(), 'tile:live');
    assert.deepEqual(await page.locator('.hm-card').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label'))), [
      'Live TV, 31 channels',
      'Movies, 22 titles',
      'Series, 6 shows',
    ]);
    assert.equal(await text('.hm-card .hm-card-meta'), '1 favorite');
    // The newest entry (94.6 % of S2 E3 still counts as unfinished here) is
    // the series: its tile plays it.
    assert.equal(await text('.hm-card .hm-card-tag.playing'), 'Dark · S2 E3');
    const cards = await page.locator('.hm-resume').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    assert.deepEqual(cards, ['Dark, S2 E3, 95% watched', 'Mad Max: Fury Road (2015) 4K, 21% watched']);

    await press('ArrowDown');
    assert.equal(await focused(), `cw:x:${h.provider.origin}|browse:ep3001203`);
    await press('Enter');
    await until(async () => (await state()).detail === 's3001', 'the series page opened from continue watching');

    // Typing on home goes to live TV with the query.
    await h.open({ view: 'home' });
    await page.locator('.tb-search input').focus();
    await page.keyboard.type('sky sp');
    await until(async () => (await state()).view === 'live' && (await state()).query === 'sky sp', 'live TV with the query');
    await until(async () => (await page.locator('.lv-rows .lv-ch').count()) === 3, 'the three matching channels');
    // Below the search field lies the pane, left of its buttons the groups;
    // right from a group goes to the result level with it.
    await press('ArrowDown');
    assert.ok(await page.evaluate(() => document.activeElement.closest('.lv-detail') !== null), 'in the pane');
    for (let i = 0; i < 5 && !/^grp:/.test(await focused()); i++) await press('ArrowLeft');
    await press('ArrowRight');
    assert.match(await focused(), /^ch:l10(11|12|41)$/);
    await pressUntil('ArrowUp', 'ch:l1011', 3);
    await press('Enter');
    assert.equal((await lastPlay()).channelId, 'l1011');
  });

  test('favourites: a star on a row, the favourites list without groups, and off again', { timeout: 120000 }, async () => {
    await h.open({ view: 'live', fresh: true });
    await pressUntil('ArrowDown', 'ch:l1003');
    await press('ArrowRight');
    assert.equal(await focused(), 'Add to favorites');
    await press('Enter');
    await until(async () => (await state()).favourites.includes('l1003'), 'a favourite');
    assert.equal(await focused(), 'Remove from favorites');
    // Moving from a row to its star selected the row at once.
    assert.equal((await state()).selectedId, 'l1003');

    await page.locator('.rail-item[aria-label="Favorites"]').click();
    await page.locator('.lv.lv-flat .lv-ch').first().waitFor();
    assert.equal(await page.locator('.lv-groups, .lv-pills').count(), 0);
    assert.deepEqual(await page.locator('.lv-ch').evaluateAll((els) => els.map((e) => e.getAttribute('data-focus-id'))), ['ch:l1003']);
    await page.locator('.lv-row .fav.on').click();
    await page.locator('.empty-title', { hasText: 'No channels here' }).waitFor();
    assert.deepEqual((await state()).favourites, []);
  });
});
