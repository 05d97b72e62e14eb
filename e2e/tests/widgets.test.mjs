// The shared widgets, windowed lists and the style sheet on the gallery page
// in Chromium, with the test provider serving pictures.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from '../lib/browser.mjs';
import { openGalleryPage, startGallery } from '../lib/gallery.mjs';
import { eventually } from '../lib/helper.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';

describe('widgets and lists on the gallery', () => {
  let gallery;
  let provider;
  let browser;
  let page;

  before(async () => {
    [gallery, provider] = await Promise.all([startGallery(), startTestProvider()]);
    browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await gallery?.stop();
    await provider?.stop();
  });

  const count = (selector) => page.evaluate((s) => document.querySelectorAll(s).length, selector);
  const frames = (n = 3) =>
    page.evaluate(
      (k) =>
        new Promise((ok) => {
          const step = (i) => (i ? requestAnimationFrame(() => step(i - 1)) : ok());
          step(k);
        }),
      n,
    );

  test('a resized picture that fails loads the original, then the generated artwork', async () => {
    await openGalleryPage(page, gallery.url(`page=widgets&images=127.0.0.1:${provider.port}`));
    const base = `http://127.0.0.1:${provider.port}/t/p`;
    const good = await eventually(() =>
      page.evaluate(() => {
        const img = document.querySelector('[data-case=resized-fails] img.thumb.poster');
        return img?.complete && img.naturalWidth > 0 ? { src: img.src, width: img.naturalWidth } : null;
      }),
    );
    assert.deepEqual(good, { src: `${base}/w500/good.png`, width: 4 });
    const art = await eventually(() =>
      page.evaluate(() => {
        const block = document.querySelector('[data-case=all-fail] .thumb.poster.art');
        return block ? { initials: block.querySelector('.art-initial')?.textContent, img: !!block.querySelector('img') } : null;
      }),
    );
    assert.deepEqual(art, { initials: 'BS', img: false });
    const asked = async (name) => (await provider.requests('/t/p/')).filter((r) => r.path.endsWith(name)).map((r) => r.path);
    assert.deepEqual(await asked('good.png'), ['/t/p/w342/good.png', '/t/p/w500/good.png']);
    assert.deepEqual(await asked('bad.png'), ['/t/p/w342/bad.png', '/t/p/w500/bad.png']);
  });

  test('a picture address cannot break out of its CSS url()', async () => {
    await openGalleryPage(page, gallery.url('page=widgets'));
    // The address holds a quote, a closing parenthesis and declarations of
    // its own; all of it stays inside the one address.
    const seen = await page.evaluate(() => {
      const el = document.querySelector('[data-case=hostile-art]');
      const style = getComputedStyle(el);
      const address = 'http://127.0.0.1:9/x.png"); color: red; background: url("http://127.0.0.1:9/y.png';
      return {
        image: style.backgroundImage === `url("${new URL(address).href}")`,
        color: el.style.color,
        declared: [...el.style].sort(),
        background: style.backgroundColor,
      };
    });
    assert.equal(seen.image, true);
    assert.equal(seen.color, '');
    assert.deepEqual(seen.declared, ['background-image', 'width']);
    assert.equal(seen.background, 'rgb(47, 49, 69)', 'the sheet still sets the placeholder colour');
  });

  test('shelves report their ends, scroll by a step, and keep their arrows out of keyboard reach', async () => {
    await openGalleryPage(page, gallery.url('page=widgets'));
    const ends = () =>
      page.evaluate(() =>
        Object.fromEntries(
          [...document.querySelectorAll('[data-shelf]')].map((s) => [
            s.dataset.shelf,
            [
              s.hasAttribute('data-less'),
              s.hasAttribute('data-more'),
              s.querySelector('.hm-arrow.prev').hasAttribute('data-show'),
              s.querySelector('.hm-arrow.next').hasAttribute('data-show'),
            ],
          ]),
        ),
      );
    assert.deepEqual(await ends(), { long: [false, true, false, true], short: [false, false, false, false] });
    await page.locator('[data-shelf=long]').hover();
    await page.locator('[data-shelf=long] .hm-arrow.next').click();
    const step = () =>
      page.evaluate(() => {
        const row = document.querySelector('[data-shelf=long] .hm-scroll');
        return row.scrollLeft / row.clientWidth;
      });
    // The step scrolls smoothly: wait for it to come to rest.
    assert.ok(await eventually(async () => Math.abs((await step()) - 0.8) < 0.02), `one step is 80 % of the row (${await step()})`);
    assert.equal((await ends()).long[0], true, 'the shelf can scroll back');

    // The arrow keys walk the cards and the shelf follows; its arrows are
    // never landed on.
    await page.focus('[data-focus-id="home:p0"]');
    for (let i = 1; i < 14; i++) {
      await page.keyboard.press('ArrowRight');
      const where = await page.evaluate(() => {
        const el = document.activeElement;
        const r = el.getBoundingClientRect();
        const row = el.closest('.hm-scroll').getBoundingClientRect();
        return { id: el.dataset.focusId, inside: r.left >= row.left - 1 && r.right <= row.right + 1 };
      });
      assert.deepEqual(where, { id: `home:p${i}`, inside: true });
    }
    assert.ok(await eventually(async () => !(await ends()).long[1]), 'the last card reached the end');
    assert.equal((await ends()).long[0], true);
  });

  test('a windowed list holds only its window of rows and pads for the rest', async () => {
    await openGalleryPage(page, gallery.url('page=list&rows=1000'));
    const state = () =>
      page.evaluate(() => {
        const list = document.querySelector('.lv-rows');
        const rows = [...list.querySelectorAll('.lv-row')];
        const h = rows[1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top;
        return {
          rows: rows.length,
          first: rows[0].querySelector('.lv-ch').dataset.focusId,
          last: rows.at(-1).querySelector('.lv-ch').dataset.focusId,
          padTop: Math.round(parseFloat(list.style.paddingTop || '0') / h),
          padBottom: Math.round(parseFloat(list.style.paddingBottom || '0') / h),
          marker: !!list.querySelector('.list-more'),
        };
      });
    assert.deepEqual(await state(), { rows: 120, first: 'ch:c0', last: 'ch:c119', padTop: 0, padBottom: 880, marker: true });

    // Scrolled to the end: a window at the end, the rest padding. (Without
    // the focus in the list: a focused row would be replaced by the first
    // row in view, and the page would select it after its pause.)
    await page.evaluate(() => {
      document.activeElement.blur();
      window.scrollTo(0, document.documentElement.scrollHeight);
    });
    await frames();
    assert.deepEqual(await state(), { rows: 120, first: 'ch:c880', last: 'ch:c999', padTop: 880, padBottom: 0, marker: false });

    // A row chosen far away: the window around it, the row scrolled into view.
    await page.evaluate(() => window.__gallery.select(500));
    await frames();
    assert.deepEqual(await state(), { rows: 121, first: 'ch:c440', last: 'ch:c560', padTop: 440, padBottom: 439, marker: true });
    const box = await page.locator('[data-focus-id="ch:c500"]').boundingBox();
    assert.ok(box.y > 200 && box.y + box.height < 600, `the chosen row is in the middle (${box.y})`);

    // Holding the down key moves through the rows; the window follows the
    // scrolling and never holds more than it should.
    await page.focus('[data-focus-id="ch:c500"]');
    let most = 0;
    for (let i = 1; i <= 40; i++) {
      await page.keyboard.press('ArrowDown');
      most = Math.max(most, await count('.lv-row'));
    }
    const focused = await page.evaluate(() => {
      const r = document.activeElement.getBoundingClientRect();
      return { id: document.activeElement.dataset.focusId, visible: r.top >= 0 && r.bottom <= innerHeight };
    });
    assert.deepEqual(focused, { id: 'ch:c540', visible: true });
    assert.ok(most <= 241, `at most the window and one step (${most} rows)`);

    // A jump of the window away from the focused row hands the focus to the
    // first row in view.
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await frames();
    const after = await page.evaluate(() => {
      const el = document.activeElement;
      const firstInView = [...document.querySelectorAll('.lv-row')].find((r) => r.getBoundingClientRect().top >= 0);
      return { row: el.classList.contains('lv-ch'), first: firstInView?.contains(el), id: el.dataset.focusId };
    });
    assert.equal(after.row && after.first, true, JSON.stringify(after));
  });

  test('a poster grid starts with 120 cards and grows by 120 as its end comes near', async () => {
    await openGalleryPage(page, gallery.url('page=grid&posters=1000'));
    assert.equal(await count('.pgrid-cell'), 120);
    await page.evaluate(() => document.querySelector('.list-more').scrollIntoView());
    assert.equal(await eventually(async () => ((await count('.pgrid-cell')) > 120 ? count('.pgrid-cell') : 0)), 240);
    await frames(5);
    assert.equal(await count('.pgrid-cell'), 240, 'no further step while the end is far');
  });

  test('holding the arrow keys far down a long list or grid and back keeps the window bounded and the focus on the right rows', async () => {
    // Each key press notes the rows in the document once its frame is drawn.
    const hold = async (key, presses) => {
      await page.evaluate(() => {
        window.__most = 0;
        if (!window.__hold) {
          window.addEventListener('keydown', () =>
            requestAnimationFrame(() => {
              window.__most = Math.max(window.__most, document.querySelector('[data-window]').children.length);
            }),
          );
        }
        window.__hold = true;
      });
      // About a held key's pace: two frames between presses.
      for (let i = 0; i < presses; i++) {
        await page.keyboard.press(key);
        await frames(2);
      }
      await frames();
      return page.evaluate(() => {
        const el = document.activeElement;
        const r = el.getBoundingClientRect();
        return {
          id: el.closest('[data-focus-id], .pgrid-cell')?.querySelector('[data-focus-id]')?.dataset.focusId ?? el.dataset.focusId,
          visible: r.top >= -1 && r.bottom <= innerHeight + 1,
          most: window.__most,
        };
      });
    };
    // The window's bound with one step of growth on top.
    const BOUND = 480;

    await openGalleryPage(page, gallery.url('page=list&rows=5000'));
    await page.focus('[data-focus-id="ch:c0"]');
    const down = await hold('ArrowDown', 380);
    assert.deepEqual(down, { id: 'ch:c380', visible: true, most: down.most });
    assert.ok(down.most <= BOUND, `at most ${BOUND} rows (${down.most})`);
    const up = await hold('ArrowUp', 380);
    assert.deepEqual(up, { id: 'ch:c0', visible: true, most: up.most });
    assert.ok(up.most <= BOUND, `at most ${BOUND} rows on the way up (${up.most})`);

    // The grid: down by lines; up passes each card's star on the way, so
    // only where the focus stays is checked.
    await openGalleryPage(page, gallery.url('page=grid&posters=5000'));
    await page.focus('[data-focus-id="it:p0"]');
    const columns = await page.evaluate(() => {
      const cells = [...document.querySelectorAll('.pgrid-cell')];
      return cells.filter((c) => c.getBoundingClientRect().top === cells[0].getBoundingClientRect().top).length;
    });
    const lines = await hold('ArrowDown', 200);
    assert.deepEqual(lines, { id: `it:p${200 * columns}`, visible: true, most: lines.most });
    assert.ok(lines.most <= BOUND, `at most ${BOUND} cards (${lines.most})`);
    const back = await hold('ArrowUp', 40);
    assert.match(back.id, /^it:p\d+$/);
    assert.ok(Number(back.id.slice(4)) < 200 * columns, JSON.stringify(back));
    assert.ok(back.most <= BOUND, `at most ${BOUND} cards on the way up (${back.most})`);
  });

  test('the root font follows the window width, and the television variant scales it', async () => {
    const cases = [
      // width, tv, root font size
      [1280, false, '15px'],
      [1600, false, '17px'],
      [1280, true, '20px'],
      [1920, true, '24px'],
      [3000, true, '28px'],
    ];
    try {
      for (const [width, tv, size] of cases) {
        await page.setViewportSize({ width, height: 800 });
        await openGalleryPage(page, gallery.url(`page=stage&case=first${tv ? '&tv=1' : ''}`));
        assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).fontSize), size, `${width} ${tv}`);
      }
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  test('the frame folds the rail into a bottom bar on narrow windows; television rows are taller', async () => {
    const layout = () =>
      page.evaluate(() => {
        const rail = getComputedStyle(document.querySelector('.rail'));
        const label = getComputedStyle(document.querySelector('.rail-item > span'));
        const detail = getComputedStyle(document.querySelector('.lv-detail'));
        return {
          rail: rail.position,
          railBottom: rail.bottom,
          label: label.position,
          detail: detail.position,
          groups: getComputedStyle(document.querySelector('.lv-groups')).display,
          pills: getComputedStyle(document.querySelector('.lv-pills')).display,
          row: document.querySelector('.lv-ch:not(.sel)').getBoundingClientRect().height,
        };
      });
    try {
      await openGalleryPage(page, gallery.url('page=list&rows=50'));
      assert.deepEqual(await layout(), {
        rail: 'sticky',
        railBottom: 'auto',
        label: 'absolute',
        detail: 'fixed',
        groups: 'flex',
        pills: 'none',
        row: 99,
      });
      // Scrolled down, the rail, the top bar and the groups stay in view.
      await page.evaluate(() => window.scrollTo(0, 2000));
      await frames();
      assert.deepEqual(
        await page.evaluate(() =>
          ['.rail', '.topbar', '.lv-groups'].map((s) => Math.round(document.querySelector(s).getBoundingClientRect().top) >= 0),
        ),
        [true, true, true],
      );
      await page.setViewportSize({ width: 700, height: 800 });
      assert.deepEqual(await layout(), {
        rail: 'fixed',
        railBottom: '0px',
        label: 'static',
        detail: 'sticky', // the pane stays at the top over the one column
        groups: 'none',
        pills: 'block',
        row: 99,
      });
      await page.setViewportSize({ width: 1280, height: 800 });
      await openGalleryPage(page, gallery.url('page=list&rows=50&tv=1'));
      assert.equal((await layout()).row, 112);
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  test('the player hides picture in picture below 360 px, and its bars and pointer when idle', async () => {
    const pip = () =>
      page.evaluate(() => getComputedStyle(document.querySelector('[aria-label="Picture in picture"]')).display !== 'none');
    try {
      for (const [width, shown] of [
        [359, false],
        [360, true],
      ]) {
        await page.setViewportSize({ width, height: 700 });
        await openGalleryPage(page, gallery.url('page=player'));
        assert.equal(await pip(), shown, `${width} px`);
      }
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
    await openGalleryPage(page, gallery.url('page=player&part=idle'));
    const idle = await eventually(() =>
      page.evaluate(() => {
        const top = getComputedStyle(document.querySelector('.player-top'));
        const bottom = getComputedStyle(document.querySelector('.player-bottom'));
        const cursor = getComputedStyle(document.querySelector('.player')).cursor;
        return top.opacity === '0' && bottom.opacity === '0' ? { cursor } : null;
      }),
    );
    assert.deepEqual(idle, { cursor: 'none' });
  });

  test('with reduced motion asked nothing moves', async () => {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    try {
      await openGalleryPage(page, gallery.url('page=widgets'));
      const motion = await page.evaluate(() => {
        const spinner = getComputedStyle(document.querySelector('.spinner'));
        const button = getComputedStyle(document.querySelector('.btn'));
        return { spin: spinner.animationDuration, press: button.transitionDuration.split(', ')[0] };
      });
      assert.deepEqual(motion, { spin: '0s', press: '0s' });
    } finally {
      await page.emulateMedia({ reducedMotion: null });
    }
  });
});
