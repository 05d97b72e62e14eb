// Zapping in the embedded interface by key presses in Chromium, against the
// real helper, account server and test provider: the player and its video
// element stay while the streams change, and nothing of the screens under
// the player shows between two channels. Then the live TV screen at 700 px,
// where the pane with the chosen channel's programme stands above the list.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startBrowseApp } from '../lib/browseApp.mjs';
import { eventually } from '../lib/helper.mjs';

describe('zapping', { timeout: 5 * 60000 }, () => {
  let app;
  let page;
  const streams = [];

  before(async () => {
    app = await startBrowseApp();
    page = app.page;
    page.on('request', (request) => {
      const asked = new URL(request.url());
      if (!/^\/proxy\//.test(asked.pathname)) return;
      const address = asked.searchParams.get('url');
      if (address && /^\/live\//.test(new URL(address).pathname)) streams.push(new URL(address).pathname);
    });
  });

  after(async () => {
    assert.deepEqual(app?.device.errors ?? [], [], 'no page errors');
    await app?.stop();
  });

  const focused = () =>
    page.evaluate(async () => {
      await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
      return document.activeElement?.getAttribute('data-focus-id') ?? document.activeElement?.getAttribute('aria-label') ?? null;
    });
  const until = (check, what) =>
    eventually(check, { timeout: 20000, interval: 100 }).then((v) => {
      assert.ok(v, what);
      return v;
    });
  const playingTitle = () => page.locator('.player').getAttribute('aria-label');
  // The test provider's channels of this playlist answer with no picture:
  // each zap is seen in the stream the player asks the helper for.
  const asked = (path) => () => streams.includes(path);

  test('a zap swaps the stream in the same player and video element, with nothing else showing', async () => {
    await until(async () => (await focused()) === 'tile:live', 'the Live TV tile has the focus');
    await page.keyboard.press('Enter');
    await page.locator('.app-live .lv-ch').first().waitFor();
    assert.equal(await focused(), 'ch:l1001');
    await page.keyboard.press('Enter');
    await page.locator('.player').waitFor();
    await until(asked('/live/browse/secret/1001.ts'), 'the first channel’s stream was asked for');
    assert.equal(await playingTitle(), 'Playing BBC One');
    // The information block of a live channel starts with its badge.
    assert.equal(await page.evaluate(() => document.querySelector('.pb-info').firstElementChild.className), 'live-badge');

    // Every frame and every change of the page from now on: the player
    // with the same video element covers the window.
    await page.evaluate(() => {
      const video = document.querySelector('.player video');
      const watch = { frames: 0, faults: [], stop: false };
      window.__zapWatch = watch;
      const check = (when) => {
        const player = document.querySelector('.player');
        if (!player) return watch.faults.push(`${when}: no player`);
        if (player.querySelector('video') !== video) return watch.faults.push(`${when}: another video element`);
        const points = [[8, 8], [innerWidth / 2, innerHeight / 2], [innerWidth - 8, innerHeight - 8]];
        for (const [x, y] of points) {
          if (!document.elementFromPoint(x, y)?.closest('.player')) watch.faults.push(`${when}: the page shows at ${x},${y}`);
        }
        return undefined;
      };
      new MutationObserver(() => !watch.stop && check('change')).observe(document.body, { childList: true, subtree: true });
      const frame = () => {
        if (watch.stop) return;
        watch.frames += 1;
        check('frame');
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });

    const seen = streams.length;
    const zaps = [
      ['ArrowDown', 'Playing BBC News', '/live/browse/secret/1002.ts'],
      ['ArrowDown', 'Playing Sky News', '/live/browse/secret/1003.ts'],
      ['ArrowUp', 'Playing BBC News', '/live/browse/secret/1002.ts'],
    ];
    for (const [key, title, stream] of zaps) {
      const before = streams.length;
      await page.keyboard.press(key);
      await until(async () => (await playingTitle()) === title, `${key} zapped to ${title}`);
      await until(() => streams.slice(before).includes(stream), `${title}: its stream was asked for`);
      await page.waitForTimeout(300);
    }
    const watch = await page.evaluate(() => {
      window.__zapWatch.stop = true;
      return window.__zapWatch;
    });
    assert.deepEqual(watch.faults.slice(0, 5), [], 'the player covered the window all along');
    assert.ok(watch.frames > 10, `frames watched: ${watch.frames}`);
    assert.deepEqual(
      streams.slice(seen).filter((p, i, all) => all.indexOf(p) === i),
      ['/live/browse/secret/1002.ts', '/live/browse/secret/1003.ts'],
      'each zap asked for its own stream',
    );
    await page.keyboard.press('Escape');
    await page.locator('.player').waitFor({ state: 'detached' });
    assert.equal(await focused(), 'ch:l1002', 'the focus is on the last channel zapped to');
  });

  test('at 700 px the chosen channel’s programme stays in view above the list', async () => {
    await page.setViewportSize({ width: 700, height: 800 });
    await page.locator('.lv-ch').first().focus();
    for (let i = 0; i < 8; i++) await page.keyboard.press('ArrowDown');
    const chosen = await focused();
    await until(
      () => page.evaluate((id) => document.querySelector('.lv-ch.sel')?.getAttribute('data-focus-id') === id, chosen),
      'the row where the arrows stopped is chosen',
    );
    await page.waitForTimeout(800); // the smooth scroll to the row
    const seen = await page.evaluate(() => {
      const title = document.querySelector('.lv-detail .np-title').getBoundingClientRect();
      const pane = document.querySelector('.lv-detail').getBoundingClientRect();
      const row = document.querySelector('.lv-ch.sel').getBoundingClientRect();
      return { titleTop: title.top, titleBottom: title.bottom, paneBottom: pane.bottom, rowTop: row.top, rowBottom: row.bottom, height: innerHeight };
    });
    assert.ok(seen.titleTop >= 0 && seen.titleBottom <= seen.height, `the programme is in view: ${JSON.stringify(seen)}`);
    assert.ok(seen.rowTop >= seen.paneBottom && seen.rowBottom <= seen.height, `the row is in view below the pane: ${JSON.stringify(seen)}`);
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});
