// The embedded interface in Chromium against the real helper: boot, page
// globals, page log, fonts, workers and television mode.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from '../lib/browser.mjs';
import { eventually, pageLines, startHelper } from '../lib/helper.mjs';

const TV_AGENT = 'Mozilla/5.0 (SMART-TV; Linux; Tizen 6.5) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/4.0 TV Safari/537.36';

function machineId() {
  try {
    return readFileSync('/etc/machine-id', 'utf8').trim() || undefined;
  } catch {
    return undefined;
  }
}

describe('the embedded interface', () => {
  let helper;
  let browser;
  let page;

  before(async () => {
    helper = await startHelper();
    browser = await launchBrowser();
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await helper?.stop();
  });

  test('boots with the helper globals and no television class', async () => {
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e));
    await page.goto(`${helper.origin}/movies/123`);
    // A device without a session boots to the welcome screen.
    await page.locator('#root .foyer').waitFor();
    const seen = await page.evaluate(() => ({
      helper: window.__BRELLOWIND_HELPER__,
      device: window.__QUOR_DEVICE_ID__,
      tv: document.documentElement.classList.contains('tv'),
      title: document.title,
      door: document.querySelector('.foyer')?.getAttribute('data-door'),
    }));
    assert.equal(seen.helper, helper.prefix);
    assert.match(seen.helper, /^\/proxy\/[0-9a-f]{32}$/);
    assert.equal(seen.device, machineId());
    assert.equal(seen.tv, false);
    assert.equal(seen.title, 'Quorvellan');
    assert.equal(seen.door, 'welcome');
    assert.deepEqual(pageErrors, []);
  });

  test('page errors, rejections and console lines reach app.log', async () => {
    await page.goto(`${helper.origin}/`);
    await page.locator('#root .foyer').waitFor();
    await page.evaluate(() => {
      console.error('[e2e] console line', 42, { a: 1 });
      console.info('[e2e] info line');
      console.log('[e2e] not reported');
      console.warn('[e2e] not reported either');
      setTimeout(() => {
        throw new TypeError('boom e2e');
      });
      setTimeout(() => {
        throw new Error('failed http://provider.example:8080/live/alice/s3cret/77.ts');
      });
      Promise.reject(new RangeError('rejected e2e'));
      Promise.reject('just text');
      window.dispatchEvent(new ErrorEvent('error', { message: 'plain message', filename: 'f.js', lineno: 7 }));
    });
    const want = [
      (l) => l.startsWith('page start: Mozilla/5.0'),
      (l) => l === 'page console.error: [e2e] console line 42 [object Object]',
      (l) => l === 'page console.info: [e2e] info line',
      (l) => /^page error: TypeError: boom e2e \| TypeError: boom e2e \| +at /.test(l),
      (l) => l.startsWith('page error: Error: failed http://provider.example:8080/live/***/***/77.ts | '),
      (l) => /^page rejection: RangeError: rejected e2e \| RangeError: rejected e2e/.test(l),
      (l) => l === 'page rejection: just text',
      (l) => l === 'page error: plain message @f.js:7',
    ];
    const ok = await eventually(() => {
      const lines = pageLines(helper.log());
      return want.every((w) => lines.some(w));
    });
    const lines = pageLines(helper.log());
    assert.ok(ok, `missing page lines in:\n${lines.join('\n')}`);
    assert.ok(!lines.some((l) => l.includes('not reported')), 'console.log and console.warn stay in the page');
    assert.ok(!helper.log().includes('s3cret'), 'account details are redacted');
  });

  test('loads the four Outfit faces', async () => {
    await page.goto(`${helper.origin}/`);
    const faces = await page.evaluate(async () => {
      await Promise.all(['300', '400', '500', '600'].map((w) => document.fonts.load(`${w} 16px Outfit`)));
      return [...document.fonts]
        .filter((f) => f.family.replace(/["']/g, '') === 'Outfit')
        .map((f) => ({ weight: f.weight, status: f.status, display: f.display }))
        .sort((a, b) => Number(a.weight) - Number(b.weight));
    });
    assert.deepEqual(faces, ['300', '400', '500', '600'].map((weight) => ({ weight, status: 'loaded', display: 'swap' })));
  });

  test('both workers start as modules from the paths in the main script', async () => {
    await page.goto(`${helper.origin}/`);
    const replies = await page.evaluate(async () => {
      const main = document.querySelector('script[type="module"][src]').getAttribute('src');
      const source = await (await fetch(main)).text();
      const paths = [...source.matchAll(/new Worker\(new URL\("([^"]+)"/g)].map((m) => m[1]);
      return Promise.all(
        paths.map(
          (path) =>
            new Promise((ok) => {
              const worker = new Worker(new URL(path, location.origin), { type: 'module' });
              worker.onmessage = (e) => ok({ path, reply: e.data });
              worker.onerror = (e) => ok({ path, error: e.message ?? 'error' });
              worker.postMessage({ kind: 'cached', id: 'p1', part: 'live' });
            }),
        ),
      );
    });
    assert.equal(replies.length, 2);
    assert.deepEqual(
      replies.map((r) => r.path.replace(/-[\w-]{8}\.js$/, '')).sort(),
      ['/assets/epgWorker', '/assets/libraryWorker'],
    );
    // Each worker ran as a module and answered with a message of its own.
    for (const r of replies) {
      assert.equal(r.error, undefined, JSON.stringify(r));
      assert.equal(typeof r.reply, 'object', JSON.stringify(r));
    }
  });

  test('a television user agent sets the root class tv', async () => {
    const tv = await launchBrowser({ userAgent: TV_AGENT });
    try {
      await tv.page.goto(`${helper.origin}/`);
      await tv.page.locator('#root .foyer').waitFor();
      assert.equal(await tv.page.evaluate(() => document.documentElement.className), 'tv');
      const rootSize = await tv.page.evaluate(() => getComputedStyle(document.documentElement).fontSize);
      assert.notEqual(rootSize, '15px', 'the television variant of the style sheet applies');
    } finally {
      await tv.close();
    }
  });
});
