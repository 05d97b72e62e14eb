// The player's keys in Chromium by key presses, against the real helper and
// the test provider's films: arrow seeking that goes on from the seek slider,
// the settings panel whose arrows keep to a row, and the crash card that
// keeps every key from the screens under it.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { launchBrowser } from '../lib/browser.mjs';
import { makeFilms } from '../lib/films.mjs';
import { eventually, startHelper } from '../lib/helper.mjs';
import { openTestPage, serveTestPages } from '../lib/pageBundle.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';

describe('player keys', { timeout: 5 * 60000 }, () => {
  let helper;
  let provider;
  let browser;
  let page;
  let remuxRequests = [];
  const pageErrors = [];

  before(async () => {
    const dir = await makeFilms(['film.mkv', 'seek.mkv', 'direct.mp4']);
    provider = await startTestProvider(['--media-dir', dir]);
    browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
    page = browser.page;
    await serveTestPages(browser.context);
    page.on('pageerror', (e) => pageErrors.push(e.message));
    page.on('request', (r) => {
      if (r.url().includes('/remux/')) remuxRequests.push(new URL(r.url()).searchParams);
    });
  });

  // A helper of each test's own: the pacing gate's minute, the ends cache
  // and the parked sessions start empty, whatever the earlier tests asked.
  beforeEach(async () => {
    helper = await startHelper();
  });

  afterEach(async () => {
    await page?.goto('about:blank');
    await helper?.stop();
  });

  after(async () => {
    await browser?.close();
    await provider?.stop();
  });

  // A fresh page without stored subtitle choices, then the player.
  async function play(request) {
    remuxRequests = [];
    await openTestPage(page, helper.origin, 'player');
    await page.evaluate(() => localStorage.setItem('brellowind.player.v1', JSON.stringify({ subLang: 'off' })));
    await page.evaluate((r) => window.playerTest.open(r), { title: 'Test film', ...request, url: `${provider.origin}${request.url}` });
  }

  const position = () => page.evaluate(() => window.playerTest.video().currentTime);
  // The focused element's label (or text) and the group of the menu it is in.
  const focused = () =>
    page.evaluate(async () => {
      await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
      const el = document.activeElement;
      return {
        label: el?.getAttribute('aria-label') ?? el?.textContent.trim() ?? null,
        group: el?.closest('.menu-group')?.getAttribute('aria-label') ?? null,
        scrub: el?.classList.contains('scrub') ?? false,
      };
    });
  async function playsPast(seconds) {
    const ok = await eventually(async () => (await position()) > seconds, { timeout: 20000, interval: 200 });
    assert.ok(ok, `playback passed ${seconds} s`);
  }

  test('an arrow seek with the bar hidden puts the focus on the seek slider, where arrows go on seeking', async () => {
    await play({ url: '/movie/u/p/seek.mkv' });
    await playsPast(0.5);
    await page.locator('.player.idle').waitFor({ timeout: 15000 });
    const start = await position();
    await page.keyboard.press('ArrowRight');
    assert.equal((await focused()).scrub, true, 'the seek slider has the focus');
    assert.equal(await page.locator('.player.idle').count(), 0, 'the bar shows');
    // Pressed again and again, and held (repeats), the arrow keeps seeking.
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    for (let i = 0; i < 3; i++) await page.keyboard.down('ArrowRight');
    await page.keyboard.up('ArrowRight');
    const moved = (await position()) - start;
    assert.ok(moved >= 59 && moved < 62, `six seeks of 10 s: moved ${moved} s`);
    assert.equal((await focused()).scrub, true);
    await page.keyboard.press('ArrowLeft');
    assert.ok(Math.abs((await position()) - start - 50) < 2, 'back 10 s');
    // Once the bar hid again, the arrows still seek from the slider.
    await page.locator('.player.idle').waitFor({ timeout: 15000 });
    const before = await position();
    await page.keyboard.press('ArrowRight');
    assert.ok(Math.abs((await position()) - before - 10) < 1.5);
  });

  test('in the settings panel the arrows keep to a row, and up and down move between rows', async () => {
    await play({ url: '/movie/u/p/film.mkv' });
    await playsPast(0.5);
    for (let i = 0; i < 8 && (await focused()).label !== 'Playback settings'; i++) await page.keyboard.press('ArrowRight');
    assert.equal((await focused()).label, 'Playback settings');
    await page.keyboard.press('Enter');
    await page.locator('.player-menu').waitFor();
    assert.deepEqual(await focused(), { label: 'English', group: 'Audio', scrub: false });
    // → to the row's end, and further presses stay there: nothing is chosen.
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await focused(), { label: 'Français 5.1', group: 'Audio', scrub: false });
    assert.ok(!remuxRequests.some((q) => q.get('a') === '1'), 'an arrow chose no track');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    assert.equal((await focused()).label, 'English');
    // ↓ goes row by row onto each row's choice; ↑ comes back.
    const groups = [];
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('ArrowDown');
      const at = await focused();
      groups.push(`${at.group}: ${at.label}`);
    }
    assert.deepEqual(groups, [
      'Subtitles: Off',
      'Picture: Fit',
      'Speed: Normal',
      'Sleep timer: Off',
      'Sleep timer: Off',
      'Sleep timer: Off',
      'Sleep timer: Off',
      'Sleep timer: Off',
    ]);
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await focused(), { label: '1.25×', group: 'Speed', scrub: false });
    // The panel stands on its own after the bottom bar, clear of the top
    // bar's buttons.
    const layout = await page.evaluate(() => {
      const menu = document.querySelector('.player-menu');
      const top = document.querySelector('.player-top').getBoundingClientRect();
      const buttons = [...document.querySelectorAll('.player-top button')].map((b) => b.getBoundingClientRect().bottom);
      return {
        afterBottomBar: menu.previousElementSibling?.classList.contains('player-bottom'),
        menuTop: menu.getBoundingClientRect().top,
        buttonsBottom: Math.max(...buttons),
        topBar: top.height > 0,
      };
    });
    assert.equal(layout.afterBottomBar, true);
    assert.ok(layout.menuTop > layout.buttonsBottom, JSON.stringify(layout));
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.player-menu').count(), 0);
    assert.equal((await focused()).label, 'Playback settings');
  });

  test('the crash card is modal: arrows and Tab stay on it, the back key closes it', async () => {
    await play({ url: '/direct/direct', under: true });
    await playsPast(0.3);
    await page.evaluate(() => window.playerTest.stage.crash());
    const card = page.locator('[role="alertdialog"][aria-modal="true"]');
    await card.waitFor();
    assert.equal(await page.locator('.player').count(), 0, 'the card took the player’s place');
    assert.equal((await focused()).label, 'Close');
    for (const key of ['ArrowUp', 'ArrowLeft', 'ArrowDown', 'ArrowRight', 'Tab', 'Shift+Tab', 'PageDown']) {
      await page.keyboard.press(key);
      assert.equal((await focused()).label, 'Close', `${key} kept the focus on the card`);
    }
    // A click away from the button does not free the keys either.
    await page.mouse.click(5, 5);
    await page.keyboard.press('ArrowDown');
    assert.equal((await focused()).label, 'Close');
    await page.keyboard.press('Escape');
    await page.locator('.e2e-closed').waitFor();
    assert.equal(await page.evaluate(() => window.playerTest.closes), 1);

    // A player that fails on its first render: the card closes by the back key too.
    await play({ url: '/direct/direct', under: true, faulty: true });
    await card.waitFor();
    await page.keyboard.press('ArrowDown');
    assert.equal((await focused()).label, 'Close');
    await page.keyboard.press('Escape');
    await page.locator('.e2e-closed').waitFor();
    assert.equal(await page.evaluate(() => window.playerTest.closes), 1, 'closed by the back key');
    assert.deepEqual(pageErrors, []);
  });
});
