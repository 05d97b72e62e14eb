// The add-playlist form in WebKitGTK keeps still when a two-line error makes
// the page taller than the window: the page's scroll bar then takes 8 px of
// the page's width, and a form centred on the page moved 4 px sideways.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startAccountServer } from '../lib/accountServer.mjs';
import { startHelper } from '../lib/helper.mjs';
import { WEBKIT_SIZES, freePort, webkitAvailable } from '../lib/webkit.mjs';
import { openWebKitDevice } from '../lib/webkitApp.mjs';

const skip = !webkitAvailable() && 'WebKitWebDriver, MiniBrowser or Xvfb missing';
const NOT_ANSWERING = 'Your provider is not answering. Check your internet connection, or try again in a few minutes.';

describe('WebKitGTK: the add-playlist form keeps still', { skip, timeout: 5 * 60000 }, () => {
  let helper;
  let accounts;
  let wk;

  before(async () => {
    [helper, accounts] = await Promise.all([startHelper(), startAccountServer({ subtitles: false })]);
    wk = await openWebKitDevice(helper, accounts, { width: 1280, height: 800 });
  });

  after(async () => {
    await wk?.close();
    await Promise.all([helper?.stop(), accounts?.stop()]);
  });

  // The form's left edge, the error's lines and whether the page scrolls.
  const measure = () =>
    wk.execute(async () => {
      await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
      const form = document.querySelector('form.auth-card');
      const error = form.querySelector('.error');
      const lines = error ? Math.round(error.getBoundingClientRect().height / parseFloat(getComputedStyle(error).lineHeight)) : 0;
      return {
        left: form.getBoundingClientRect().left,
        lines,
        text: error?.innerText ?? null,
        scrolls: document.documentElement.scrollHeight > innerHeight,
        scrollBar: innerWidth - document.documentElement.clientWidth,
      };
    });

  test('a two-line error moves the form neither at 1280x800 (where it brings the scroll bar) nor at 960x600', async () => {
    await wk.waitFor(() => document.activeElement?.textContent?.trim() === 'Get started', { what: 'the focus on "Get started"' });
    await wk.press('Enter');
    await wk.waitFor(() => document.querySelector('form.auth-card input[placeholder="http://example.com:8080"]'), { what: 'the form' });
    const sizes = WEBKIT_SIZES.filter(([name]) => name !== 'wk-tv');
    const without = {};
    for (const [name, { width, height }] of sizes) {
      await wk.setSize(width, height);
      without[name] = await measure();
      assert.equal(without[name].text, null);
    }
    assert.equal(without['wk-wide'].scrolls, false, 'at 1280x800 the form fits the window without the error');

    // The Xtream account by keys, its server a loopback port nothing
    // listens on.
    await wk.execute(() => document.querySelector('form.auth-card input[placeholder="http://example.com:8080"]').focus());
    await wk.type(`http://127.0.0.1:${await freePort()}`);
    await wk.press('Tab');
    await wk.type('user');
    await wk.press('Tab');
    await wk.type('secret');
    await wk.press('Enter');
    await wk.waitFor((text) => document.querySelector('form.auth-card .error')?.innerText === text, { timeout: 60000, what: 'the error' }, NOT_ANSWERING);

    for (const [name, { width, height }] of [...sizes].reverse()) {
      await wk.setSize(width, height);
      const shown = await measure();
      assert.equal(shown.lines, 2, `${name}: the error takes two lines`);
      assert.ok(shown.scrolls, `${name}: the page scrolls with the error`);
      assert.equal(shown.left, without[name].left, `${name}: the form's left edge (scroll bar ${shown.scrollBar} px)`);
    }
  });
});
