// Catalogue loading in Chromium against the real helper and the test
// provider: the embedded catalogue and guide workers fetch through /proxy/,
// hand their items over in chunks acknowledged with "next", and cache them in
// IndexedDB, from where they are read back.
//
// The product bundle has no screen that loads catalogues yet, and the test
// adds nothing to it: the page-side clients are the web project's source
// modules, served to the page under /__e2e/src/ by the browser's request
// routing (on the helper's origin, so /proxy/ and IndexedDB are the page's
// own), while the workers they start are the embedded ones.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from '../lib/browser.mjs';
import { startHelper } from '../lib/helper.mjs';
import { openPageWithoutApp } from '../lib/pageBundle.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';
import { parseM3uText } from '../../orlet-player/src/catalogue/m3u.js';
import { NOT_ANSWERING } from '../../orlet-player/src/catalogue/timedFetch.js';

const SOURCE = fileURLToPath(new URL('../../orlet-player/src/', import.meta.url));

describe('catalogue loading through the helper', () => {
  let helper;
  let provider;
  let browser;
  let page;
  const directToProvider = [];

  before(async () => {
    [helper, provider] = await Promise.all([startHelper(), startTestProvider()]);
    browser = await launchBrowser();
    page = browser.page;
    await page.route('**/__e2e/src/**', (route) => {
      const path = decodeURIComponent(new URL(route.request().url()).pathname.slice('/__e2e/src/'.length));
      const file = normalize(join(SOURCE, path));
      if (!file.startsWith(SOURCE)) return route.fulfill({ status: 404, body: 'outside the source tree' });
      return route.fulfill({ status: 200, contentType: 'text/javascript', body: readFileSync(file) });
    });
    browser.context.on('request', (r) => {
      if (r.url().startsWith(provider.origin)) directToProvider.push(r.url());
    });
    await openPageWithoutApp(page, helper.origin);
    // The embedded worker paths, as the main script names them.
    await page.evaluate(async () => {
      const main = document.querySelector('script[type="module"][src]').getAttribute('src');
      const source = await (await fetch(main)).text();
      const path = (name) => source.match(new RegExp(`new Worker\\(new URL\\("(/assets/${name}-[\\w-]{8}\\.js)"`))[1];
      window.__workers = { library: path('libraryWorker'), guide: path('epgWorker') };
    });
  });

  after(async () => {
    await browser?.close();
    await Promise.all([helper?.stop(), provider?.stop()]);
  });

  // Loads in the page with the real client and a logged embedded worker;
  // returns the result's shape and the traffic between page and worker.
  function loadInPage(request, save = true) {
    return page.evaluate(
      async ({ request, save }) => {
        const { loadInWorker } = await import('/__e2e/src/catalogue/libraryClient.js');
        const traffic = [];
        const bytes = [];
        const createWorker = () => {
          const worker = new Worker(window.__workers.library, { type: 'module' });
          const post = worker.postMessage.bind(worker);
          worker.postMessage = (m) => {
            traffic.push(m === 'next' ? 'next' : `request ${m.kind}`);
            post(m);
          };
          worker.addEventListener('message', (e) => {
            const m = e.data;
            if (m.items) traffic.push(m.items.length);
            else if ('ok' in m) traffic.push(`final ${m.ok}`);
          });
          return worker;
        };
        const noFallback = () => Promise.reject(new Error('the worker did not start'));
        try {
          const r = await loadInWorker(request, (n) => bytes.push(n), noFallback, save, { createWorker });
          return {
            count: r.items.length,
            first: r.items[0],
            names: r.items.slice(0, 12).map((i) => i.name),
            ids: r.items.map((i) => i.id),
            categories: r.categories.length,
            epgUrl: r.epgUrl,
            saved: r.saved,
            traffic,
            bytes,
          };
        } catch (err) {
          return { error: err.message, traffic };
        }
      },
      { request, save },
    );
  }

  function readCached(sourceId, part) {
    return page.evaluate(
      async ({ sourceId, part }) => {
        const { readCachedPart } = await import('/__e2e/src/catalogue/libraryClient.js');
        const createWorker = () => new Worker(window.__workers.library, { type: 'module' });
        const r = await readCachedPart(sourceId, part, { createWorker });
        return r && { count: r.items.length, first: r.items[0], categories: r.categories.length, at: r.at, bytes: r.bytes };
      },
      { sourceId, part },
    );
  }

  const CHUNKED = ['request xtream', 4000, 'next', 4000, 'next', 2001, 'next', 'final true'];

  test('an Xtream part of 10,001 channels loads through /proxy/ in chunks of 4,000 and is cached', async () => {
    const source = { kind: 'xtream', id: 'x1', name: 'X', server: provider.origin, username: 'chunks', password: 'secret' };
    const r = await loadInPage({ kind: 'xtream', source, part: 'live', liveExt: 'm3u8' });
    assert.equal(r.error, undefined);
    assert.deepEqual(r.traffic.filter((t) => t !== 'bytes'), CHUNKED);
    assert.equal(r.count, 10001);
    assert.equal(new Set(r.ids).size, 10001);
    assert.equal(r.first.url, `${provider.origin}/live/chunks/secret/100000.m3u8`);
    assert.equal(r.categories, 40);
    assert.equal(r.saved, true);
    // The first byte report always reaches the page; later ones at most every 200 ms.
    assert.ok(r.bytes.length > 0 && r.bytes[0] > 0, 'progress in bytes reached the page');

    const sent = await provider.requests('/player_api.php');
    assert.deepEqual(
      sent.map((s) => new URL(s.target, 'http://x').searchParams.get('action')).sort(),
      ['get_live_categories', 'get_live_streams'],
    );
    assert.equal(sent[0].headers['user-agent'], 'Quorvellan/0.1', 'the helper fetched it');
    assert.deepEqual(directToProvider, [], 'the page never reached the provider itself');
    const listBytes = (
      await (await fetch(`${provider.origin}/player_api.php?username=chunks&password=secret&action=get_live_streams`)).arrayBuffer()
    ).byteLength;

    const cached = await readCached('x1', 'live');
    assert.equal(cached.count, 10001);
    assert.deepEqual(cached.first, r.first);
    assert.equal(cached.categories, 40);
    assert.ok(cached.at > Date.now() - 60000);
    assert.equal(cached.bytes, listBytes, 'the cached record holds the size of the whole download');
    assert.equal(await readCached('x1', 'movie'), undefined);
  });

  test('an M3U playlist loads through /proxy/ with provider addresses, and all three parts are cached', async () => {
    const source = { kind: 'm3u', id: 'm1', name: 'M', url: `${provider.origin}/playlist/basic.m3u?crlf=1` };
    const r = await loadInPage({ kind: 'm3u', source });
    assert.equal(r.error, undefined);
    assert.deepEqual(r.traffic, ['request m3u', 10, 'next', 'final true']);
    assert.equal(r.epgUrl, `${provider.origin}/epg/guide.xml`);
    assert.equal(r.first.url, `${provider.origin}/live/user/pass/1001.ts`);
    assert.deepEqual(r.ids.slice(1, 5).map((id) => id.replace(/^u[0-9a-z]+/, '')), ['', '~1', '~2', '']);

    // The ids stay when the same playlist is loaded again (the helper's token is in no id).
    const again = await loadInPage({ kind: 'm3u', source }, false);
    assert.deepEqual(again.ids, r.ids);
    assert.equal(again.saved, false);

    const [live, movie, series] = await Promise.all(['live', 'movie', 'series'].map((p) => readCached('m1', p)));
    assert.deepEqual([live.count, movie.count, series.count], [8, 2, 0]);
    assert.equal(live.at, movie.at);
    assert.equal(live.bytes, movie.bytes);
  });

  test('address lines with the scheme in capitals give the same addresses and ids through the helper as from a file', async () => {
    const url = `${provider.origin}/playlist/basic.m3u?upper=1`;
    const text = await (await fetch(url)).text();
    assert.match(text, /^HTTP:\/\//m, 'the playlist writes HTTP://');
    const fromFile = parseM3uText(text).items;
    const relayed = await loadInPage({ kind: 'm3u', source: { kind: 'm3u', id: 'up', name: 'U', url } }, false);
    assert.equal(relayed.error, undefined);
    assert.deepEqual(relayed.ids, fromFile.map((i) => i.id));
    assert.equal(relayed.first.url, fromFile[0].url);
    assert.equal(fromFile[0].url, `${provider.origin}/live/user/pass/1001.ts`);
  });

  test('a provider the helper cannot reach reads as one that does not answer', async () => {
    const closed = createServer();
    await new Promise((ok) => closed.listen(0, '127.0.0.1', ok));
    const origin = `http://127.0.0.1:${closed.address().port}`;
    await new Promise((ok) => closed.close(ok));
    for (const request of [
      { kind: 'm3u', source: { kind: 'm3u', id: 'gone', url: `${origin}/playlist.m3u` } },
      { kind: 'xtream', source: { server: origin, username: 'u', password: 'p' }, part: 'live', liveExt: 'ts' },
    ]) {
      const r = await loadInPage(request, false);
      assert.equal(r.error, NOT_ANSWERING, request.kind);
    }
  });

  test('100,000 channels of one M3U address arrive as 25 chunks', async () => {
    const source = { kind: 'm3u', id: 'big', name: 'B', url: `${provider.origin}/playlist/big.m3u?channels=100000` };
    const r = await loadInPage({ kind: 'm3u', source }, false);
    assert.equal(r.error, undefined);
    assert.equal(r.count, 100000);
    assert.deepEqual(r.traffic.filter((t) => typeof t === 'number'), Array(25).fill(4000));
    assert.equal(r.traffic.filter((t) => t === 'next').length, 25);
  });

  test('bad provider answers give their message and the page stays usable', async () => {
    const cases = [
      [{ kind: 'm3u', source: { kind: 'm3u', id: 'r', url: `${provider.origin}/playlist/random.m3u` } }, /^This file is not an M3U playlist\.$/],
      [{ kind: 'm3u', source: { kind: 'm3u', id: 'r', url: `${provider.origin}/status/404` } }, /^Could not download the playlist \(404\)\.$/],
      [{ kind: 'xtream', source: { server: provider.origin, username: 'html', password: 'secret' }, part: 'live', liveExt: 'ts' }, /JSON/],
      [{ kind: 'xtream', source: { server: provider.origin, username: 'object', password: 'secret' }, part: 'live', liveExt: 'ts' }, /^The provider's answer could not be read\.$/],
    ];
    for (const [request, message] of cases) {
      const r = await loadInPage(request, false);
      assert.match(r.error ?? '', message, JSON.stringify(request));
      assert.equal(r.traffic.at(-1), 'final false');
    }
    const long = await loadInPage({ kind: 'm3u', source: { kind: 'm3u', id: 'l', url: `${provider.origin}/playlist/longlines.m3u?mb=4` } }, false);
    assert.deepEqual(long.names, ['Before', 'After']);
    const unclosed = await page.evaluate(async (url) => {
      const { loadGuide } = await import('/__e2e/src/catalogue/guideClient.js');
      const guide = await loadGuide(url, undefined, { createWorker: () => new Worker(window.__workers.guide, { type: 'module' }) });
      return guide.size;
    }, `${provider.origin}/epg/unclosed.xml?n=20000`);
    assert.equal(unclosed, 0);
    const r = await loadInPage({ kind: 'm3u', source: { kind: 'm3u', id: 'e', url: `${provider.origin}/playlist/evil.m3u` } }, false);
    assert.equal(r.names[0], '<script>window.__evil=3</script>');
    assert.equal(r.first.url, 'javascript:window.__evil=4');
    assert.equal(await page.evaluate(() => window.__evil), undefined);
    assert.equal(await page.evaluate(() => 1 + 1), 2);
  });

  test('without a worker the same load runs on the page through /proxy/', async () => {
    const r = await page.evaluate(async (url) => {
      const { runLibraryWorker } = await import('/__e2e/src/catalogue/libraryClient.js');
      const { loadSource } = await import('/__e2e/src/catalogue/loadSource.js');
      const { timedFetch } = await import('/__e2e/src/catalogue/timedFetch.js');
      const { viaHelper } = await import('/__e2e/src/catalogue/helperRoute.js');
      const bytes = [];
      const onBytes = (n) => bytes.push(n);
      const source = { kind: 'm3u', id: 'p', url };
      const result = await runLibraryWorker({ kind: 'm3u', source }, onBytes, async () => {
        const { library } = await loadSource(source, (a) => timedFetch(viaHelper(a)), 'ts', onBytes);
        return { ...library, saved: false };
      }, {
        createWorker: () => {
          throw new Error('no module workers here');
        },
      });
      return { count: result.items.length, url: result.items[0].url, bytes: bytes.length };
    }, `${provider.origin}/playlist/basic.m3u`);
    assert.deepEqual(r, { count: 10, url: `${provider.origin}/live/user/pass/1001.ts`, bytes: r.bytes });
    assert.ok(r.bytes > 0);
    assert.deepEqual(directToProvider, []);
  });

  test('the guide worker delivers the programmes of its window from a gzipped guide', async () => {
    const r = await page.evaluate(async (url) => {
      const { loadGuide } = await import('/__e2e/src/catalogue/guideClient.js');
      const now = Date.now();
      const guide = await loadGuide(url, new AbortController().signal, {
        createWorker: () => new Worker(window.__workers.guide, { type: 'module' }),
      });
      const bbc = guide.get('bbc1.uk');
      return {
        channels: [...guide.keys()].sort(),
        window: guide.get('window.test').map((p) => p.title),
        inWindow: bbc.every((p) => p.stop > now - 86400000 && p.start < now + 172800000),
        sorted: bbc.every((p, i) => i === 0 || bbc[i - 1].start <= p.start),
        count: bbc.length,
        forms: guide.get('forms.test').map((p) => p.title),
      };
    }, `${provider.origin}/epg/guide.xml.gz`);
    assert.deepEqual(r.channels, ['bbc1.uk', 'forms.test', 'news.fr', 'rtl.de', 'sport1.de', 'window.test']);
    assert.deepEqual(r.window, ['Yesterday']);
    assert.equal(r.inWindow, true);
    assert.equal(r.sorted, true);
    assert.ok(r.count >= 72 && r.count <= 74, `${r.count} hourly programmes in 72 hours`);
    assert.deepEqual(r.forms, ['&lt;b&gt; one level <script>alert(1)</script>', 'Minutes & <no> offset']);
    const sent = await provider.requests('/epg/guide.xml.gz');
    assert.equal(sent.length, 1);
    assert.deepEqual(directToProvider, []);
  });

  test('the guide worker reports a refused guide', async () => {
    const error = await page.evaluate(async (url) => {
      const { loadGuide } = await import('/__e2e/src/catalogue/guideClient.js');
      return loadGuide(url, undefined, { createWorker: () => new Worker(window.__workers.guide, { type: 'module' }) }).then(
        () => 'loaded',
        (e) => e.message,
      );
    }, `${provider.origin}/status/500`);
    assert.equal(error, 'Could not download the TV guide (500).');
  });
});
