// The browse screens as a person uses them, by key presses in Chromium: the
// real helper, account server and test provider, this computer signed in and
// the provider's "browse" Xtream account added. Live TV from a group to a
// channel, its detail pane and guide to the replay of a past programme; a
// film's page; a series' seasons, episodes and resume; the home screen's
// tiles and continue watching; search from the top bar; favourites.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startBrowseApp } from '../lib/browseApp.mjs';
import { eventually } from '../lib/helper.mjs';

const MINUTE = 60000;

describe('browse screens', () => {
  let app;
  let page;

  before(async () => {
    app = await startBrowseApp();
    page = app.page;
    page.on('request', (request) => {
      const asked = new URL(request.url());
      if (!/^\/(proxy|remux)\//.test(asked.pathname)) return;
      const address = asked.searchParams.get('url');
      if (address && STREAM.test(new URL(address).pathname)) streamRequests.push(address);
    });
  });

  after(async () => {
    assert.deepEqual(app?.device.errors ?? [], [], 'no page errors');
    await app?.stop();
  });

  // The focused element's focus id, else its label, else its text; read
  // once the focus settled (the page places it on the next frame).
  const focused = () =>
    page.evaluate(async () => {
      await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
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
  const until = (check, what) =>
    eventually(check, { timeout: 15000 }).then((v) => {
      assert.ok(v, what);
      return v;
    });
  const text = (selector) => page.locator(selector).first().innerText();
  const inPane = () => page.evaluate(() => document.activeElement?.closest('.lv-detail') != null);
  const selected = () => page.evaluate(() => document.querySelector('.lv-ch.sel')?.getAttribute('data-focus-id') ?? null);

  // What the player was opened with: the address, the shown title and the
  // second line. The address is the provider address of the player's first
  // stream request to the helper since the last player closed (the page's
  // warm requests for a film's ends go elsewhere). Closing the player gives
  // the focus back to the page.
  const STREAM = /^\/(live|timeshift|movie|series)\//;
  const streamRequests = [];
  let seenRequests = 0;
  async function played() {
    const player = page.locator('.player');
    await player.waitFor();
    const url = await until(() => streamRequests[seenRequests], 'the player asked the helper for the stream');
    const label = (await player.getAttribute('aria-label')) ?? '';
    const shown = {
      url,
      title: label.startsWith('Playing ') ? label.slice('Playing '.length) : await player.locator('.player-title').innerText(),
      subtitle: (await player.locator('.pb-sub').count()) ? await player.locator('.pb-sub').first().innerText() : undefined,
    };
    await press('Escape');
    await player.waitFor({ state: 'detached' });
    seenRequests = streamRequests.length;
    await until(() => page.evaluate(() => document.activeElement && document.activeElement !== document.body), 'the focus is back');
    return shown;
  }

  // From home, the section of a tile.
  async function openTile(id) {
    await pressUntil('ArrowRight', `tile:${id}`, 4);
    await press('Enter');
    await page.locator(`.app-${id}`).waitFor();
  }

  async function home() {
    for (let i = 0; i < 3 && !(await page.locator('.app-home').count()); i++) await press('Escape');
    await page.locator('.app-home .hm-card').first().waitFor();
    for (let i = 0; i < 4 && !/^tile:/.test(await focused()); i++) await press('ArrowUp');
    await pressUntil('ArrowLeft', 'tile:live', 4);
  }

  test('live TV: a group, a channel after a pause, its details, the guide and a replay', { timeout: 120000 }, async () => {
    assert.equal(await focused(), 'tile:live', 'the Live TV tile has the first focus');
    await press('Enter');
    await page.locator('.app-live .lv-ch').first().waitFor();
    assert.equal(await focused(), 'ch:l1001', 'the first channel has the focus');

    // Back to the groups, down into the UK section, and choose News.
    await press('ArrowLeft');
    await pressUntil('ArrowDown', 'grp:live:1');
    await press('Enter');
    await until(async () => (await page.locator('.lv-rows .lv-ch').count()) === 6, 'the group of six channels');
    assert.equal(await page.locator('.lv-group.active').getAttribute('data-focus-id'), 'grp:live:1');

    // Right goes to the row beside the group; holding the arrow selects
    // nothing until the user stops.
    await press('ArrowRight');
    assert.match(await focused(), /^ch:/);
    await pressUntil('ArrowUp', 'ch:l1001');
    await page.waitForTimeout(400);
    await press('ArrowDown', 3);
    assert.equal(await focused(), 'ch:l1004');
    assert.equal(await selected(), 'ch:l1001', 'nothing selected while moving fast');
    await until(async () => (await selected()) === 'ch:l1004', 'selected after the pause');
    await press('ArrowUp', 2);
    await until(async () => (await selected()) === 'ch:l1002', 'BBC News selected');
    await page.locator('section[aria-label="BBC News details"]').waitFor();
    assert.match(await text('.lv-detail .np-times .left'), /^\d+ (min|h) left$/);
    assert.match(await text('.lv-detail .np-next'), /^Next · /);
    assert.equal(await text('.lv-detail .np-lbl .live-badge'), 'LIVE');

    // OK on the shown channel plays it.
    await press('Enter');
    const live = await played();
    assert.equal(live.url, `${app.provider.origin}/live/browse/secret/1002.ts`);
    assert.equal(live.title, 'BBC News');
    assert.equal(await focused(), 'ch:l1002', 'the focus is back on the row');

    // Across the row's star; right of the upper rows lies the search button,
    // below it the pane's buttons.
    await press('ArrowRight');
    assert.equal(await focused(), 'Add to favorites');
    await press('ArrowRight');
    assert.equal(await focused(), 'Search Live TV');
    await press('ArrowDown');
    assert.ok(await inPane(), 'in the pane');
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
      return {
        text: el.textContent.trim(),
        past: li.classList.contains('past'),
        index: items.indexOf(li),
        onAir: items.findIndex((x) => x.classList.contains('lv-on-air')),
        visible: li.getBoundingClientRect().top >= list.getBoundingClientRect().top - 1,
        time: li.querySelector('.lv-time').textContent,
        title: li.querySelector('.lv-ptitle').textContent,
      };
    });
    assert.equal(replay.text, 'Replay');
    assert.ok(replay.past && replay.visible, JSON.stringify(replay));
    assert.equal(replay.index, replay.onAir - 2);
    await press('Enter');
    const catchup = await played();
    assert.equal(catchup.title, replay.title);
    assert.equal(catchup.subtitle, 'BBC News · Replay');
    const m = catchup.url.match(/\/timeshift\/browse\/secret\/(\d+)\/(\d{4})-(\d\d)-(\d\d):(\d\d)-(\d\d)\/1002\.ts$/);
    assert.ok(m, catchup.url);
    assert.ok([30, 45, 60, 90, 120].includes(Number(m[1])), `the programme's length in minutes: ${m[1]}`);
    // The start is written in the provider's zone (Europe/Berlin); shown in
    // the page's own zone it is the time the guide shows.
    const start = await page.evaluate(
      ([y, mo, d, hh, mm]) => {
        const wall = Date.UTC(y, mo - 1, d, hh, mm);
        const berlin = new Intl.DateTimeFormat('en-GB', { timeZone: 'Europe/Berlin', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
        for (let off = -14 * 60; off <= 14 * 60; off += 15) {
          const t = wall - off * 60000;
          const p = Object.fromEntries(berlin.formatToParts(new Date(t)).map((x) => [x.type, x.value]));
          if (Date.UTC(p.year, p.month - 1, p.day, p.hour, p.minute) === wall) {
            return { clock: new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' }).format(new Date(t)), t };
          }
        }
        return null;
      },
      m.slice(2).map(Number),
    );
    assert.equal(start.clock, replay.time);
    assert.ok(start.t < Date.now() && start.t > Date.now() - 25 * 60 * MINUTE);

    // A channel without catch-up has a guide without replay buttons whose
    // past programmes stay reachable; one without a guide says so.
    await page.locator('[data-focus-id="grp:live:2"]').click();
    await page.locator('[data-focus-id="ch:l1012"]').click();
    await page.locator('section[aria-label="Sky Sports Main Event details"]').waitFor();
    await page.locator('.lv-detail button[aria-label="TV guide"]').click();
    await page.locator('.lv-guide').waitFor();
    assert.equal(await page.locator('.lv-guide li.past button').count(), 0);
    assert.ok((await page.locator('.lv-guide li.past[tabindex="0"]').count()) > 0);
    await page.locator('[data-focus-id="grp:live:4"]').click();
    await page.locator('[data-focus-id="ch:l1033"]').click();
    await page.locator('.lv-detail .np-desc', { hasText: 'No programme info for this channel.' }).waitFor();
    assert.equal(await page.locator('.lv-detail .np-hint').count(), 0, 'the playlist has a guide address');
  });

  test('a film: shown in the pane, then its page, then played', { timeout: 60000 }, async () => {
    await home();
    await openTile('movie');
    assert.equal(await focused(), 'it:m2001');
    // The first press shows a title in the pane, the second opens its page.
    await pressUntil('ArrowRight', 'it:m2002', 3);
    await press('Enter');
    await page.locator('section[aria-label="Mad Max: Fury Road (2015) 4K details"]').waitFor();
    assert.equal(await page.locator('.detail-page').count(), 0);
    await press('Enter');
    await page.locator('.detail-page').waitFor();
    assert.equal(await focused(), 'Play');
    assert.match(await text('.detail-title'), /^Mad Max: Fury Road \(2015\) 4K/);
    assert.equal(await text('.facts b'), '★ 8.1');
    await press('Enter');
    const film = await played();
    assert.equal(film.url, `${app.provider.origin}/movie/browse/secret/2002.mp4`);
    assert.equal(film.title, 'Mad Max: Fury Road (2015) 4K');
    assert.equal(await focused(), 'Play');
    // Back closes the page and finds the poster again.
    await press('Escape');
    await page.locator('.detail-page').waitFor({ state: 'detached' });
    assert.equal(await focused(), 'it:m2002');
  });

  test('a series: seasons, an episode, then resume and the next episode', { timeout: 90000 }, async () => {
    const openDark = async () => {
      await home();
      await openTile('series');
      assert.equal(await focused(), 'it:s3001');
      // The first title is shown already: one press opens it.
      await press('Enter');
      await page.locator('.episode').first().waitFor();
      await until(async () => (await focused()) !== 'Back', 'the focus left the back button');
    };
    await openDark();
    assert.equal(await focused(), 'Play');
    assert.deepEqual(await page.locator('.facts b').allInnerTexts(), ['3', '26']);
    await press('ArrowDown');
    assert.equal(await focused(), 'Season 1');
    await press('ArrowRight');
    await press('Enter');
    await page.locator('.pill.active', { hasText: 'Season 2' }).waitFor();
    await pressUntil('ArrowDown', 'ep:3001203');
    await press('Enter');
    const episode = await played();
    assert.equal(episode.url, `${app.provider.origin}/series/browse/secret/3001203.mp4`);
    assert.equal(episode.title, 'Dark · S2 E3');
    assert.equal(episode.subtitle, 'Past and Present');

    // Progress recorded for that episode: the page offers to resume it.
    const key = `${app.identity}:ep3001203`;
    await app.recordProgress({ [key]: { position: 600, duration: 3000, updated: Date.now(), name: 'DARK · S2 E3' } });
    await openDark();
    assert.equal(await focused(), 'Resume S2 E3');
    await page.locator('.pill.active', { hasText: 'Season 2' }).waitFor();
    assert.equal(await page.locator('[data-focus-id="ep:3001203"] .progress').count(), 1);
    await press('Enter');
    assert.equal((await played()).url, episode.url);

    // 94.6 % rounds to 95: finished, the next episode is offered.
    await app.recordProgress({ [key]: { position: 2838, duration: 3000, updated: Date.now(), name: 'DARK · S2 E3' } });
    await openDark();
    assert.equal(await focused(), 'Play S2 E4');
    await press('Enter');
    assert.equal((await played()).url, `${app.provider.origin}/series/browse/secret/3001204.mkv`);
  });

  test('home: tiles and continue watching from recorded progress; search from the top bar', { timeout: 90000 }, async () => {
    // Its own progress, also Dark's S2 E3 (which the series test leaves
    // the same): this test runs alone as well.
    await app.recordProgress({
      [`${app.identity}:ep3001203`]: { position: 2838, duration: 3000, updated: Date.now() - 1000, name: 'DARK · S2 E3' },
      [`${app.identity}:m2002`]: { position: 1234, duration: 6000, updated: Date.now() - MINUTE, name: 'EN: MAD MAX: FURY ROAD (2015) 4K' },
      [`${app.identity}:m2011`]: { position: 5900, duration: 6000, updated: Date.now(), name: 'EN: THE SHAWSHANK REDEMPTION (1994)' },
      [`x:http://127.0.0.1:9|other:m2003`]: { position: 10, duration: 6000, updated: Date.now(), name: 'Another playlist' },
    });
    await home();
    // After the reload the films and series may still be on their way.
    const tiles = () => page.locator('.hm-card').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    const want = ['Live TV, 31 channels', 'Movies, 22 titles', 'Series, 6 shows'];
    await eventually(async () => JSON.stringify(await tiles()) === JSON.stringify(want), { timeout: MINUTE, interval: 250 });
    assert.deepEqual(await tiles(), want);
    // Dark's S2 E3 stands at 94.6 %: still unfinished here, and newest.
    assert.equal(await text('.hm-card .hm-card-tag.playing'), 'Dark · S2 E3');
    const cards = await page.locator('.hm-resume').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    assert.deepEqual(cards, ['Dark, S2 E3, 95% watched', 'Mad Max: Fury Road (2015) 4K, 21% watched']);
    await press('ArrowDown');
    assert.equal(await focused(), `cw:${app.identity}:ep3001203`);
    await press('ArrowRight');
    await press('Enter');
    await page.locator('.detail-page .detail-title', { hasText: 'Mad Max' }).waitFor();
    await press('Escape');

    // Typing on home goes to live TV with the query, over all groups.
    await home();
    await pressUntil('ArrowUp', 'Search channels', 3);
    await page.keyboard.type('sky sp');
    await page.locator('.app-live').waitFor();
    await until(async () => (await page.locator('.lv-rows .lv-ch').count()) === 3, 'the three matching channels');
    assert.equal(await page.locator('.lv-group.active').getAttribute('data-focus-id'), 'grp:all');
    // Below the search field lies the pane, left of its buttons the groups;
    // right from a group goes to the result level with it.
    await press('ArrowDown');
    assert.ok(await inPane(), 'in the pane');
    for (let i = 0; i < 5 && !/^grp:/.test(await focused()); i++) await press('ArrowLeft');
    await press('ArrowRight');
    assert.match(await focused(), /^ch:l10(11|12|41)$/);
    await pressUntil('ArrowUp', 'ch:l1011', 3);
    await press('Enter');
    assert.equal((await played()).url, `${app.provider.origin}/live/browse/secret/1011.ts`);
  });

  test('favourites: a star on a row, the list without groups, and off again', { timeout: 60000 }, async () => {
    await home();
    await press('Enter');
    await page.locator('.app-live .lv-ch').first().waitFor();
    // From wherever the screen remembered: to All channels, then the rows.
    for (let i = 0; i < 4 && !/^(grp|gsec):/.test(await focused()); i++) await press('ArrowLeft');
    await pressUntil('ArrowUp', 'grp:all');
    await press('Enter');
    await press('ArrowRight');
    await pressUntil('ArrowUp', 'ch:l1001');
    await pressUntil('ArrowDown', 'ch:l1003');
    await press('ArrowRight');
    assert.equal(await focused(), 'Add to favorites');
    // Moving from a row to its star selects the row at once.
    assert.equal(await selected(), 'ch:l1003');
    await press('Enter');
    assert.equal(await focused(), 'Remove from favorites');
    const record = await app.userData();
    assert.deepEqual(record.favorites[app.identity], ['l1003']);

    // The rail, by the left arrow, to Favorites.
    await pressUntil('ArrowLeft', 'Live TV', 5);
    await pressUntil('ArrowDown', 'Favorites', 5);
    await press('Enter');
    await page.locator('.app-favorites .lv.lv-flat .lv-ch').first().waitFor();
    assert.equal(await page.locator('.lv-groups, .lv-pills').count(), 0);
    assert.deepEqual(await page.locator('.lv-ch').evaluateAll((els) => els.map((e) => e.getAttribute('data-focus-id'))), ['ch:l1003']);
    await page.locator('.lv-row .fav.on').click();
    await page.locator('.empty-title', { hasText: 'No favorites yet' }).waitFor();
    assert.deepEqual((await app.userData()).favorites[app.identity], []);
  });
});
