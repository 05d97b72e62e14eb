// Both loader protocols end to end in one process: the real worker-side jobs
// behind an in-process stand-in for a module worker, the real page-side
// clients, the real test provider and a fake IndexedDB.
import { IDBFactory } from 'fake-indexeddb';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startProvider } from '../../test/testProvider.js';
import { readPart, writePart } from './catalogueCache.js';
import { GUIDE_FAILED, loadGuide } from './guideClient.js';
import { runGuideJob } from './guideJob.js';
import { loadInWorker, readCachedPart, runLibraryWorker } from './libraryClient.js';
import { runLibraryJob } from './libraryJob.js';
import { serveOneRequest } from './workerProtocol.js';

const HOUR = 3600000;

// A module worker stand-in: messages are cloned and delivered on later
// tasks, as across a real worker boundary; `log` records the traffic.
function inProcessWorker(job, log = []) {
  const worker = {
    terminated: false,
    log,
    terminate() {
      this.terminated = true;
    },
  };
  const scope = {
    postMessage(message) {
      if (worker.terminated) return;
      log.push(['worker', message]);
      const copy = structuredClone(message);
      setTimeout(() => !worker.terminated && worker.onmessage?.({ data: copy }));
    },
  };
  serveOneRequest(scope, job);
  worker.postMessage = (message) => {
    log.push(['page', message]);
    const copy = structuredClone(message);
    setTimeout(() => !worker.terminated && scope.onmessage({ data: copy }));
  };
  return worker;
}

let provider;
beforeAll(async () => {
  provider = await startProvider();
});
afterAll(() => provider?.stop());
beforeEach(() => vi.stubGlobal('indexedDB', new IDBFactory()));
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const m3uSource = (path) => ({ kind: 'm3u', id: 'm1', name: 'M', url: `${provider.origin}${path}` });
const xtreamSource = (username) => ({ kind: 'xtream', id: 'x1', name: 'X', server: provider.origin, username, password: 'secret' });
const noFallback = () => {
  throw new Error('the fall-back must not run');
};

describe('the catalogue worker', () => {
  it('hands over 10,001 items as 4,000, 4,000 and 2,001, each chunk waiting for "next", and saves all three parts first', async () => {
    const log = [];
    const worker = inProcessWorker(runLibraryJob, log);
    const bytes = [];
    const result = await loadInWorker(
      { kind: 'm3u', source: m3uSource('/playlist/big.m3u?channels=10001') },
      (n) => bytes.push(n),
      noFallback,
      true,
      { createWorker: () => worker, helper: '' },
    );
    expect(result.items).toHaveLength(10001);
    expect(new Set(result.items.map((i) => i.id)).size).toBe(10001);
    expect(result).toMatchObject({ epgUrl: `${provider.origin}/epg/big.xml`, saved: true });
    expect(result.categories.length).toBeGreaterThan(0);
    expect(worker.terminated).toBe(true);

    // The traffic: request, then per chunk the worker's items and the page's "next".
    const traffic = log
      .filter(([, m]) => m === 'next' || m.items || 'ok' in m || m.kind)
      .map(([who, m]) => (m === 'next' ? 'next' : m.items ? `items ${m.items.length}` : m.kind ? `request ${who}` : `final ${m.ok}`));
    expect(traffic).toEqual(['request page', 'items 4000', 'next', 'items 4000', 'next', 'items 2001', 'next', 'final true']);
    expect(log[0][1]).toMatchObject({ kind: 'm3u', save: true, helper: '' });

    expect(bytes.length).toBeGreaterThan(0);
    const parts = await Promise.all(['live', 'movie', 'series'].map((p) => readPart('m1', p)));
    expect(parts.map((p) => p.items.length)).toEqual([10001, 0, 0]);
    expect(new Set(parts.map((p) => p.at)).size).toBe(1);
    expect(parts.map((p) => p.bytes)).toEqual(Array(3).fill(parts[0].bytes));
    expect(parts[0].bytes).toBeGreaterThanOrEqual(bytes.at(-1));
  });

  it('loads one Xtream part through the helper value, with the request’s live extension', async () => {
    const worker = inProcessWorker(runLibraryJob);
    await fetch(`${provider.origin}/__requests/clear`);
    const result = await loadInWorker(
      { kind: 'xtream', source: xtreamSource('alice'), part: 'live', liveExt: 'm3u8' },
      undefined,
      noFallback,
      false,
      // The provider's /goto redirects to its url: it stands in for the proxy.
      { createWorker: () => worker, helper: `${provider.origin}/goto` },
    );
    expect(result.items.map((i) => i.url)).toEqual([101, 102, 103].map((n) => `${provider.origin}/live/alice/secret/${n}.m3u8`));
    expect(result.saved).toBe(false);
    expect(await readPart('x1', 'live')).toBeUndefined();
    const routed = await (await fetch(`${provider.origin}/__requests?path=/goto`)).json();
    expect(routed.map((r) => new URL(r.target, 'http://x').searchParams.get('url')).sort()).toEqual([
      `${provider.origin}/player_api.php?username=alice&password=secret&action=get_live_categories`,
      `${provider.origin}/player_api.php?username=alice&password=secret&action=get_live_streams`,
    ]);
  });

  it('posts progress at most every 200 ms, the first report always, and saves the last count', async () => {
    // Each byte report reads the clock once, and the save once more; every
    // reading moves it on by 50 ms, so one report in four is posted.
    let readings = 0;
    const posts = [];
    await runLibraryJob(
      { kind: 'xtream', source: xtreamSource('chunks'), part: 'live', liveExt: 'ts', save: true, helper: '' },
      { post: (m) => posts.push(m), nextAck: async () => {}, now: () => 1000 + 50 * ++readings },
    );
    const progress = posts.filter((m) => !('ok' in m) && !m.items);
    const reports = readings - 1;
    expect(reports).toBeGreaterThan(4);
    expect(progress).toHaveLength(Math.ceil(reports / 4));
    for (const m of progress) expect(Object.keys(m)).toEqual(['bytes']);
    const counts = progress.map((m) => m.bytes);
    expect(counts).toEqual([...counts].sort((a, b) => a - b));
    const saved = await readPart('x1', 'live');
    expect(saved.items).toHaveLength(10001);
    expect(saved.at).toBe(1000 + 50 * readings);
    const body = await fetch(`${provider.origin}/player_api.php?username=chunks&password=secret&action=get_live_streams`);
    expect(saved.bytes).toBe((await body.arrayBuffer()).byteLength);
    expect(posts.at(-1)).toEqual({ ok: true, categories: expect.any(Array), epgUrl: undefined, saved: true });
  });

  it.each([
    ['an M3U playlist', { kind: 'm3u', source: { kind: 'm3u', id: 'm1', url: 'PROVIDER/playlist/big.m3u?channels=3' } }],
    ['an Xtream part', { kind: 'xtream', source: { kind: 'xtream', id: 'x1', server: 'PROVIDER', username: 'alice', password: 'secret' }, part: 'live', liveExt: 'ts' }],
  ])('reports %s as not saved when the cache drops the write', async (_, request) => {
    const withProvider = JSON.parse(JSON.stringify(request).replaceAll('PROVIDER', provider.origin));
    const posts = [];
    const quotaFull = {
      open() {
        const opening = {};
        setTimeout(() => {
          opening.error = new DOMException('quota', 'QuotaExceededError');
          opening.onerror?.();
        });
        return opening;
      },
    };
    vi.stubGlobal('indexedDB', quotaFull);
    await runLibraryJob({ ...withProvider, save: true, helper: '' }, { post: (m) => posts.push(m), nextAck: async () => {} });
    expect(posts.at(-1)).toMatchObject({ ok: true, saved: false });
    expect(posts.filter((m) => m.items).flatMap((m) => m.items).length).toBeGreaterThan(0);
  });

  it.each([
    ['a refused playlist', { kind: 'm3u', source: { kind: 'm3u', id: 'm', url: 'PROVIDER/status/500' } }, 'Could not download the playlist (500).'],
    ['a wrong Xtream password', { kind: 'xtream', source: { server: 'PROVIDER', username: 'alice', password: 'x' }, part: 'live', liveExt: 'ts' }, 'Server answered 401'],
    ['random bytes', { kind: 'm3u', source: { kind: 'm3u', id: 'm', url: 'PROVIDER/playlist/random.m3u' } }, 'This file is not an M3U playlist.'],
  ])('replies its own failure for %s and is not retried on the page', async (_, request, message) => {
    const withProvider = JSON.parse(JSON.stringify(request).replaceAll('PROVIDER', provider.origin));
    const worker = inProcessWorker(runLibraryJob);
    const fallback = vi.fn();
    await expect(runLibraryWorker(withProvider, undefined, fallback, { createWorker: () => worker, helper: '' })).rejects.toThrow(message);
    expect(fallback).not.toHaveBeenCalled();
    expect(worker.terminated).toBe(true);
  });

  it('runs the fall-back on the page when no worker can be made', async () => {
    const fallback = vi.fn(async () => ({ categories: ['c'], items: ['i'] }));
    const result = await runLibraryWorker({ kind: 'm3u' }, undefined, fallback, {
      createWorker: () => {
        throw new Error('no module workers');
      },
      helper: '',
    });
    expect(result).toEqual({ categories: ['c'], items: ['i'] });
  });

  it('ends a worker whose script fails and runs the load on the page, which feeds the byte callback', async () => {
    const worker = { postMessage: vi.fn(), terminate: vi.fn() };
    const onBytes = vi.fn();
    const pending = runLibraryWorker({ kind: 'm3u' }, onBytes, async () => {
      onBytes(123);
      return { categories: [], items: [{ id: 'page' }] };
    }, { createWorker: () => worker, helper: '' });
    const event = { message: 'SyntaxError in module', preventDefault: vi.fn() };
    worker.onerror(event);
    expect(await pending).toEqual({ categories: [], items: [{ id: 'page' }] });
    expect(worker.terminate).toHaveBeenCalled();
    expect(event.preventDefault).toHaveBeenCalled();
    expect(onBytes).toHaveBeenCalledWith(123);
  });
});

describe('readCachedPart', () => {
  const workerFactory = () => inProcessWorker(runLibraryJob);

  it('reads a hit through the worker in chunks, and a miss as nothing', async () => {
    const items = Array.from({ length: 4001 }, (_, i) => ({ id: `l${i}`, type: 'live' }));
    await writePart('s1', 'live', { categories: [{ id: 'live:1' }], items, at: 77, bytes: 900 });
    expect(await readCachedPart('s1', 'live', { createWorker: workerFactory, helper: '' })).toEqual({
      categories: [{ id: 'live:1' }],
      items,
      at: 77,
      bytes: 900,
    });
    expect(await readCachedPart('s1', 'movie', { createWorker: workerFactory, helper: '' })).toBeUndefined();
  });

  it('reads on the page when no worker can be made', async () => {
    await writePart('s1', 'live', { categories: [], items: [{ id: 'a' }] });
    const noWorker = () => {
      throw new Error('no workers');
    };
    expect(await readCachedPart('s1', 'live', { createWorker: noWorker, helper: '' })).toEqual({ categories: [], items: [{ id: 'a' }], at: 0, bytes: undefined });
    expect(await readCachedPart('s1', 'series', { createWorker: noWorker, helper: '' })).toBeUndefined();
  });

  it('counts a read slower than 20 s as a miss', async () => {
    vi.useFakeTimers();
    const silent = { postMessage() {}, terminate: vi.fn() };
    const pending = readCachedPart('s1', 'live', { createWorker: () => silent, helper: '' });
    let settled = false;
    pending.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(19999);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toBeUndefined();
  });

  it('counts a failed read as nothing', async () => {
    const failing = { postMessage() { setTimeout(() => this.onmessage({ data: { ok: false, error: 'broken' } })); }, terminate() {} };
    expect(await readCachedPart('s1', 'live', { createWorker: () => failing, helper: '' })).toBeUndefined();
  });
});

describe('loadGuide', () => {
  const options = (extra = {}) => ({ createWorker: () => inProcessWorker(runGuideJob), helper: '', ...extra });

  it('delivers the programmes of the window from 24 h ago to 48 h ahead', async () => {
    const now = Date.now();
    const guide = await loadGuide(`${provider.origin}/epg/guide.xml.gz`, undefined, options({ now: () => now }));
    expect(guide.get('window.test').map((p) => p.title)).toEqual(['Yesterday']);
    const bbc = guide.get('bbc1.uk');
    expect(bbc.every((p) => p.stop > now - 24 * HOUR && p.start < now + 48 * HOUR)).toBe(true);
    expect(bbc.length).toBeGreaterThanOrEqual(72);
    expect(bbc.map((p) => p.start)).toEqual(bbc.map((p) => p.start).sort((a, b) => a - b));
    expect(guide.has('no-programmes-in-window')).toBe(false);
  });

  it('hands over 5,000 channels in chunks of 1,500, each waiting for "next"', async () => {
    const log = [];
    const guide = await loadGuide(`${provider.origin}/epg/big.xml?n=20000`, undefined, {
      ...options(),
      createWorker: () => inProcessWorker(runGuideJob, log),
    });
    expect(guide.size).toBe(5000);
    const traffic = log.slice(1).map(([, m]) => (m === 'next' ? 'next' : m.entries ? m.entries.length : m.ok));
    expect(traffic).toEqual([1500, 'next', 1500, 'next', 1500, 'next', 500, 'next', true]);
    expect(log[0][1]).toMatchObject({ url: `${provider.origin}/epg/big.xml?n=20000`, helper: '' });
    expect(log[0][1].to - log[0][1].from).toBe(72 * HOUR);
  });

  it('fails with the download error, the event message, or the fixed text', async () => {
    await expect(loadGuide(`${provider.origin}/status/404`, undefined, options())).rejects.toThrow('Could not download the TV guide (404).');
    for (const [message, want] of [['bad module', 'bad module'], [undefined, GUIDE_FAILED]]) {
      const worker = { postMessage() {}, terminate: vi.fn() };
      const pending = loadGuide('http://p.tv/g.xml', undefined, { createWorker: () => worker, helper: '' });
      worker.onerror({ message });
      await expect(pending).rejects.toThrow(want);
      expect(worker.terminate).toHaveBeenCalled();
    }
  });

  it('fails when no worker can be made, and ends the worker on abort', async () => {
    await expect(loadGuide('http://p.tv/g.xml', undefined, { createWorker: () => { throw new Error('no workers'); }, helper: '' })).rejects.toThrow('no workers');
    const worker = { postMessage() {}, terminate: vi.fn() };
    const abort = new AbortController();
    const pending = loadGuide('http://p.tv/g.xml', abort.signal, { createWorker: () => worker, helper: '' });
    abort.abort();
    await expect(pending).rejects.toThrow();
    expect(worker.terminate).toHaveBeenCalled();
  });
});
