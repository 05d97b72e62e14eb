// Arrow keys, OK and back on the gallery page in Chromium: the focus is
// moved by real key presses and read from the document.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from '../lib/browser.mjs';
import { focusedName, openGalleryPage, startGallery } from '../lib/gallery.mjs';

describe('spatial navigation on the gallery', () => {
  let gallery;
  let browser;
  let page;

  before(async () => {
    gallery = await startGallery();
    browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await gallery?.stop();
  });

  const press = async (key, times = 1) => {
    for (let i = 0; i < times; i++) await page.keyboard.press(key);
    return focusedName(page);
  };
  const lastKey = () => page.evaluate(() => window.__gallery.lastKey);

  test('the first focus goes to the initial element, else past the rail, notices and text fields', async () => {
    await openGalleryPage(page, gallery.url('page=grid&posters=30'));
    assert.equal(await focusedName(page), 'it:p0');
    // Nothing focused: an arrow gives the focus back to the place left.
    await page.evaluate(() => document.activeElement.blur());
    assert.equal(await press('ArrowDown'), 'it:p0');

    await openGalleryPage(page, gallery.url('page=stage&case=first'));
    assert.equal(await focusedName(page), 'content');
  });

  test('arrows cross a poster grid by rows and columns', async () => {
    await openGalleryPage(page, gallery.url('page=grid&posters=29'));
    const columns = await page.evaluate(() => {
      const cells = [...document.querySelectorAll('.pgrid-cell')];
      return cells.filter((c) => c.offsetTop === cells[0].offsetTop).length;
    });
    assert.ok(columns >= 2, `${columns} columns`);
    assert.equal(await press('ArrowRight'), 'it:p1');
    assert.equal(await press('ArrowDown'), `it:p${1 + columns}`);
    assert.equal(await press('ArrowLeft'), `it:p${columns}`);
    // The star over a poster's top corner is one stop on the way up.
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(
      await page.evaluate(() => [
        document.activeElement.className.split(' ')[0],
        document.activeElement.closest('.pgrid-cell').querySelector('.pcard').dataset.focusId,
      ]),
      ['fav', `it:p${columns}`],
    );
    assert.equal(await press('ArrowUp'), 'it:p0');
    assert.equal((await lastKey()).prevented, true, 'a key that moved the focus does not scroll the page');
    // Down from the end of the last full row reaches the shorter last row.
    const last = 28;
    const rowStart = last - (last % columns) - columns;
    await page.focus(`[data-focus-id="it:p${rowStart + columns - 1}"]`);
    await page.keyboard.press('ArrowDown');
    assert.equal(
      await page.evaluate(() => document.activeElement.closest('.pgrid-cell')?.querySelector('.pcard').dataset.focusId),
      `it:p${last}`,
    );
    const box = await page.evaluate(() => document.activeElement.getBoundingClientRect().toJSON());
    assert.ok(box.y >= 0 && box.y + box.height <= 800, 'the focused poster was scrolled into view');
  });

  test('left from the content enters the rail at the current section; right returns to the element left', async () => {
    // Narrow enough that the posters' first column is the leftmost content.
    await page.setViewportSize({ width: 900, height: 800 });
    try {
      await openGalleryPage(page, gallery.url('page=grid&posters=30'));
      const columns = await page.evaluate(() => {
        const cells = [...document.querySelectorAll('.pgrid-cell')];
        return cells.filter((c) => c.offsetTop === cells[0].offsetTop).length;
      });
      const left = `it:p${columns}`;
      assert.equal(await press('ArrowDown'), left);
      assert.equal(await press('ArrowLeft'), 'Movies');
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-current')), 'page');
      assert.equal(await press('ArrowDown'), 'Series');
      assert.equal(await press('ArrowUp', 5), 'Home', 'the arrows stay inside the rail');
      assert.equal(await press('ArrowRight'), left);
      assert.equal(await page.evaluate(() => document.activeElement.closest('.pgrid-cell') !== null), true);

      // The element left is gone (the grid was mounted afresh): the focus
      // goes to the new element of the same focus id.
      await press('ArrowLeft');
      await page.evaluate(() => {
        document.querySelector('.pgrid .pcard').dataset.old = '1';
        window.__gallery.remountGrid();
      });
      await page.waitForFunction(() => !document.querySelector('[data-old]'));
      assert.equal(await press('ArrowRight'), left);
      assert.equal(await page.evaluate(() => document.activeElement.isConnected && !document.activeElement.dataset.old), true);
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  test('an open dialog keeps the arrows; a dialog with its own keys gets them untouched', async () => {
    await openGalleryPage(page, gallery.url('page=grid&posters=30'));
    await page.evaluate(() => window.__gallery.openDialog('plain'));
    await page.waitForFunction(() => document.activeElement?.dataset.case === 'm-cancel');
    assert.equal(await press('ArrowRight'), 'm-ok');
    assert.equal(await press('ArrowDown'), 'm-more');
    for (const key of ['ArrowLeft', 'ArrowLeft', 'ArrowDown', 'ArrowUp', 'ArrowUp', 'ArrowLeft', 'ArrowUp', 'ArrowRight']) {
      await page.keyboard.press(key);
      assert.ok(
        await page.evaluate(() => document.activeElement.closest('[aria-modal="true"]') !== null),
        `${key} stays in the dialog (focus on ${await focusedName(page)})`,
      );
    }
    await page.evaluate(() => document.activeElement.blur());
    assert.match(await press('ArrowDown'), /^m-/, 'the first focus is inside the dialog');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.querySelector('[aria-modal]'));

    await page.evaluate(() => window.__gallery.openDialog('own'));
    await page.waitForFunction(() => document.activeElement?.dataset.case === 'm-cancel');
    for (const key of ['ArrowRight', 'ArrowDown', 'ArrowLeft']) {
      assert.equal(await press(key), 'm-cancel');
      assert.deepEqual(await lastKey(), { key, prevented: false });
    }
  });

  test('the back key leaves a text field without going back a screen; fields keep their own arrows', async () => {
    await openGalleryPage(page, gallery.url('page=grid&posters=30'));
    await page.click('[data-case=search]');
    await page.keyboard.type('abc');
    const caret = () => page.evaluate(() => document.activeElement.selectionStart);
    assert.equal(await press('ArrowLeft'), 'search');
    assert.equal(await caret(), 2);
    assert.equal(await press('ArrowRight'), 'search');
    assert.equal(await caret(), 3);
    const fieldBox = await page.locator('[data-case=search]').boundingBox();
    const moved = await press('Escape');
    assert.notEqual(moved, 'search');
    const box = await page.evaluate(() => {
      const r = document.activeElement.getBoundingClientRect();
      return { y: r.top };
    });
    assert.ok(box.y > fieldBox.y, `the focus went down, to ${moved}`);
    assert.equal(await page.evaluate(() => window.__gallery.backPresses), 0, 'the back key stopped at the field');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.__gallery.backPresses), 1, 'outside a field the back key goes on');

    await openGalleryPage(page, gallery.url('page=widgets'));
    await page.focus('[data-case=field-select]');
    assert.equal(await press('ArrowDown'), 'field-select');
    await page.focus('[data-case=field-range]');
    assert.equal(await press('ArrowRight', 2), 'field-range');
    assert.equal(await press('ArrowUp'), 'field-range');
    assert.equal(await page.evaluate(() => document.activeElement.value), '43');
    // Up and down leave a plain text field.
    await page.focus('[data-case=field-url]');
    assert.notEqual(await press('ArrowDown'), 'field-url');
  });

  test('on hand-placed buttons: aligned first, then the cone, and only up and down fall back', async () => {
    const cases = [
      // case, key, where the focus lands, whether the key was taken
      ['column', 'ArrowUp', 'A', true],
      ['cone', 'ArrowUp', 'C1', true],
      ['fallback', 'ArrowDown', 'T', true],
      ['sideways', 'ArrowRight', 'F', false],
      ['sideways', 'ArrowDown', 'T', true],
      ['hidden', 'ArrowDown', 'V', true],
      ['hidden', 'ArrowUp', 'F', false],
    ];
    for (const [name, key, lands, taken] of cases) {
      await openGalleryPage(page, gallery.url(`page=stage&case=${name}`));
      await page.focus('[data-case=F]');
      assert.equal(await press(key), lands, `${name}: ${key}`);
      assert.equal((await lastKey()).prevented, taken, `${name}: ${key} taken`);
    }
  });
});
