import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  FILE_TEXT_GONE,
  FRESH_FOR,
  NETWORK_TEXT,
  loadErrorText,
  overallProgress,
  partPercent,
  partSignature,
  startLibraryLoad,
} from './libraryLoading.js';

const HOUR = 3600000;

describe('progress estimates', () => {
  it.each([
    ['no known size: 1 − e^(−received/expected)', { received: 1500000 }, 'live', 39],
    ['a known size', { received: 1500000, known: 2000000 }, 'live', 75],
    ['never 100 before done', { received: 5000000, known: 2000000 }, 'live', 99],
    ['never 100 on the curve either', { received: 1e12 }, 'movie', 99],
    ['done', { received: 1, done: 100 }, 'movie', 100],
    ['failed', { received: 1, done: -1 }, 'series', -1],
    ['nothing yet', { received: 0 }, 'series', 0],
  ])('part: %s', (_, state, part, want) => {
    expect(partPercent(state, part)).toBe(want);
  });

  it.each([
    ['live done, movie at 0 with expected sizes', { live: { received: 9, done: 100 }, movie: { received: 0 } }, 9, { live: 100, movie: 0 }],
    ['nothing started', {}, 0, {}],
    ['everything done stays at 99', { live: { done: 100 }, movie: { done: 100 }, series: { done: 100 } }, 99, { live: 100, movie: 100, series: 100 }],
    ['a failed part counts as 0', { live: { done: -1 }, movie: { received: 0, known: 3000000 } }, 0, { live: -1, movie: 0 }],
    ['weights are the known sizes', { live: { done: 100, known: 1000 }, movie: { received: 500, known: 1000 } }, 75, { live: 100, movie: 50 }],
  ])('overall: %s', (_, states, overall, part) => {
    expect(overallProgress(states)).toEqual({ overall, part });
  });
});

describe('partSignature and loadErrorText', () => {
  it.each([
    [{ categories: [{}, {}], items: [{ id: 'a' }, { id: 'b' }, { id: 'c' }] }, '3:2:a:c'],
    [{ categories: [], items: [] }, '0:0::'],
    [{ categories: [{}], items: [{ id: 'only' }] }, '1:1:only:only'],
  ])('%j → %s', (record, want) => {
    expect(partSignature(record)).toBe(want);
  });

  it.each([
    [new TypeError('Failed to fetch'), NETWORK_TEXT],
    [new TypeError('NetworkError when attempting to fetch resource.'), NETWORK_TEXT],
    [new TypeError('Load failed'), NETWORK_TEXT],
    [new Error('Network request failed'), NETWORK_TEXT],
    [new Error('Wrong username or password.'), 'Wrong username or password.'],
    [new Error(''), 'Something went wrong.'],
    [undefined, 'Something went wrong.'],
  ])('%s → %s', (error, want) => {
    expect(loadErrorText(error)).toBe(want);
  });
});

// A job over stand-ins for the cache, the workers and the provider, whose
// answers the test controls; the state it sets is recorded in order.
const items = (prefix, n) => Array.from({ length: n }, (_, i) => ({ id: `${prefix}${i}`, type: prefix === 'l' ? 'live' : prefix === 'm' ? 'movie' : 'series' }));
const part = (prefix, n, extra = {}) => ({ categories: [{ id: `${prefix}:c` }], items: items(prefix, n), ...extra });

function scene({ cache = {}, meta, loads = {}, login } = {}) {
  const calls = { loads: [], writes: [], metas: [], guides: [], errors: [], maxConnections: [] };
  const state = { loaded: [], error: [], progress: [], guide: [] };
  const set = {};
  for (const key of Object.keys(state)) set[key] = (v) => state[key].push(v);
  const deferred = {};
  const deps = {
    readCachedPart: async (_id, p) => cache[p],
    readMeta: async () => meta,
    writeMeta: (id, m) => calls.metas.push(m),
    writePart: (id, p, record) => calls.writes.push([p, record]),
    readPlaylistFile: async () => '#EXTM3U\n',
    loadInWorker: (request, onBytes) => {
      const p = request.part ?? 'playlist';
      calls.loads.push(p);
      onBytes(1000);
      const answer = loads[p];
      if (answer === 'wait') return new Promise((resolve, reject) => (deferred[p] = { resolve, reject }));
      if (answer instanceof Error) return Promise.reject(answer);
      return Promise.resolve(answer);
    },
    loadGuide: async (url) => {
      calls.guides.push(url);
      return new Map([['ch', []]]);
    },
    loadSource: async () => ({ library: { categories: [], items: [] } }),
    makeXtreamClient: () => ({
      liveExt: 'ts',
      timezone: undefined,
      maxConnections: undefined,
      login: login ?? (async function () {
        this.maxConnections = 2;
        return { expires: new Date(5000), maxConnections: 2 };
      }),
      epgUrl: () => 'http://127.0.0.1:9/xmltv.php?username=u&password=p',
      loadPart: async () => ({ categories: [], items: [] }),
    }),
    setMaxConnections: (n) => calls.maxConnections.push(n),
    logError: (...args) => calls.errors.push(args.join(' ')),
  };
  return { calls, state, set, deps, deferred };
}

const xtreamSource = { kind: 'xtream', id: 'x', name: 'X', server: 'http://127.0.0.1:9', username: 'u', password: 'p' };
const m3uSource = { kind: 'm3u', id: 'm', name: 'M', url: 'http://127.0.0.1:9/list.m3u' };
const shownCounts = (loaded) => loaded && Object.fromEntries(Object.entries(loaded.library.byPart).map(([k, v]) => [k, v.length]));

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(100 * HOUR);
});
afterEach(() => vi.useRealTimers());

describe('startLibraryLoad', () => {
  it('shows the cache first, reloads only stale parts, and publishes nothing again for equal downloads', async () => {
    const now = Date.now();
    const cache = {
      live: part('l', 3, { at: now - HOUR, bytes: 5000 }),
      movie: part('m', 2, { at: now - 5 * HOUR }),
      series: part('s', 2, { at: now - 7 * HOUR }),
    };
    const s = scene({
      cache,
      meta: { liveExt: 'm3u8', epgUrl: 'http://127.0.0.1:9/xmltv.php?username=u&password=p', streams: 3 },
      loads: { live: { ...part('l', 3), saved: true }, series: { ...part('s', 2), saved: true } },
    });
    startLibraryLoad(xtreamSource, s.set, { deps: s.deps });
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.calls.loads.sort()).toEqual(['live', 'series']);
    // Published: the live part, then films, then series; never after the downloads.
    expect(s.state.loaded.filter(Boolean).map(shownCounts)).toEqual([
      { live: 3, movie: 0, series: 0 },
      { live: 3, movie: 2, series: 0 },
      { live: 3, movie: 2, series: 2 },
    ]);
    expect(s.calls.writes).toEqual([]); // the worker saved them
    expect(s.calls.guides).toHaveLength(1);
    expect(s.calls.maxConnections[0]).toBe(3);
    expect(s.state.error.filter(Boolean)).toEqual([]);
    expect(s.state.progress.at(-1)).toEqual({ overall: 99, part: { live: 100, series: 100 } });
    const lib = s.state.loaded.at(-1).library;
    expect(lib.items.map((i) => i.id)).toEqual(['l0', 'l1', 'l2', 'm0', 'm1', 's0', 's1']);
    expect(lib.items).toBe(lib.items);
  });

  it('tells which parts have no count yet: none is taken for empty before it is read, loaded or failed', async () => {
    const now = Date.now();
    const cache = { live: part('l', 3, { at: now }), series: part('s', 2, { at: now - 5 * HOUR }) };
    const s = scene({ cache, meta: { liveExt: 'ts' }, loads: { live: part('l', 3), movie: 'wait', series: new TypeError('Failed to fetch') } });
    // The films' cache is read last.
    const films = {};
    s.deps.readCachedPart = async (_id, p) => (p === 'movie' ? new Promise((resolve) => (films.read = resolve)) : cache[p]);
    startLibraryLoad(xtreamSource, s.set, { deps: s.deps });
    await vi.advanceTimersByTimeAsync(2000);
    const seen = () => s.state.loaded.filter(Boolean).map((l) => [shownCounts(l), l.library.unknown]);
    expect(seen()).toEqual([
      [{ live: 3, movie: 0, series: 0 }, ['movie', 'series']],
      [{ live: 3, movie: 0, series: 2 }, ['movie']],
    ]);
    // The films' cache is empty: their download counts.
    films.read(undefined);
    await vi.advanceTimersByTimeAsync(0);
    expect(seen().at(-1)[1]).toEqual(['movie']);
    s.deferred.movie.resolve(part('m', 0));
    await vi.advanceTimersByTimeAsync(0);
    expect(seen().at(-1)).toEqual([{ live: 3, movie: 0, series: 2 }, []]);
  });

  it('a part that failed without a cache is no longer waited for', async () => {
    const down = new TypeError('Failed to fetch');
    const s = scene({ meta: { liveExt: 'ts' }, loads: { live: part('l', 2), movie: down, series: down } });
    startLibraryLoad(xtreamSource, s.set, { deps: s.deps });
    await vi.advanceTimersByTimeAsync(2000);
    const last = s.state.loaded.at(-1);
    expect([shownCounts(last), last.library.unknown]).toEqual([{ live: 2, movie: 0, series: 0 }, []]);
    expect(s.state.progress.at(-1).part).toEqual({ live: 100, movie: -1, series: -1 });
  });

  it('waits up to 1 s for live before films and series start', async () => {
    const s = scene({ meta: { liveExt: 'ts' }, loads: { live: 'wait', movie: part('m', 1), series: part('s', 1) } });
    startLibraryLoad(xtreamSource, s.set, { deps: s.deps });
    await vi.advanceTimersByTimeAsync(999);
    expect(s.calls.loads).toEqual(['live']);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.calls.loads.sort()).toEqual(['live', 'movie', 'series']);
    // Not saved by the worker: written by the page with the bytes received.
    expect(s.calls.writes.map(([p, r]) => [p, r.bytes, r.at])).toEqual([
      ['movie', 1000, Date.now()],
      ['series', 1000, Date.now()],
    ]);
    s.deferred.live.resolve({ ...part('l', 4), saved: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(shownCounts(s.state.loaded.at(-1))).toEqual({ live: 4, movie: 1, series: 1 });
  });

  it('without network and with a cache: the cache shows, live fails quietly', async () => {
    const down = new TypeError('Failed to fetch');
    const s = scene({
      cache: { live: part('l', 2, { at: Date.now() }), movie: part('m', 1, { at: Date.now() }), series: part('s', 1, { at: Date.now() }) },
      meta: { liveExt: 'ts' },
      loads: { live: down },
      login: async () => Promise.reject(down),
    });
    startLibraryLoad(xtreamSource, s.set, { deps: s.deps });
    await vi.advanceTimersByTimeAsync(2000);
    expect(shownCounts(s.state.loaded.at(-1))).toEqual({ live: 2, movie: 1, series: 1 });
    expect(s.state.error.filter(Boolean)).toEqual([]);
    expect(s.state.progress.at(-1).part.live).toBe(-1);
    expect(s.calls.errors).toEqual(['[library] live could not be loaded: Failed to fetch']);
  });

  it.each([
    ['an M3U address', m3uSource, {}, { playlist: new TypeError('Failed to fetch') }, NETWORK_TEXT],
    ['an Xtream account whose login fails and no cached extension', xtreamSource, { login: async () => Promise.reject(new Error('Wrong username or password.')) }, {}, 'Wrong username or password.'],
  ])('without a cache, a failed load of %s shows its message', async (_, source, extra, loads, message) => {
    const s = scene({ loads, ...extra });
    startLibraryLoad(source, s.set, { deps: s.deps });
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.state.error.filter(Boolean)).toEqual([message]);
    expect(s.state.loaded.filter(Boolean)).toEqual([]);
    if (source.kind === 'xtream') expect(s.calls.loads).toEqual([]);
  });

  it('loads an M3U playlist as one download, splits it, and writes all three parts when the worker did not', async () => {
    const library = { categories: [{ id: 'live:a', type: 'live' }, { id: 'movie:b', type: 'movie' }], items: [...items('l', 2), ...items('m', 1)], epgUrl: 'http://127.0.0.1:9/g.xml', saved: false };
    const s = scene({ loads: { playlist: library } });
    startLibraryLoad(m3uSource, s.set, { deps: s.deps });
    await vi.advanceTimersByTimeAsync(500);
    expect(shownCounts(s.state.loaded.at(-1))).toEqual({ live: 2, movie: 1, series: 0 });
    expect(s.calls.writes.map(([p, r]) => [p, r.items.length, r.bytes])).toEqual([['live', 2, 1000], ['movie', 1, 1000], ['series', 0, 1000]]);
    expect(s.calls.metas.at(-1)).toEqual({ epgUrl: 'http://127.0.0.1:9/g.xml' });
    expect(s.calls.guides).toEqual(['http://127.0.0.1:9/g.xml']);
    expect(s.calls.maxConnections).toEqual([undefined]);
  });

  it('parses a file playlist on the page from the text kept for it in IndexedDB', async () => {
    const s = scene();
    const seen = [];
    s.deps.readPlaylistFile = async (id) => (id === 'f' ? '#EXTM3U\n#EXTINF:-1,One\nhttp://127.0.0.1:9/1.ts\n' : undefined);
    s.deps.loadSource = async (src) => {
      seen.push(src.text);
      return { library: { categories: [], items: items('l', 1) } };
    };
    startLibraryLoad({ kind: 'm3u-file', id: 'f', name: 'mine.m3u' }, s.set, { deps: s.deps });
    await vi.advanceTimersByTimeAsync(100);
    expect(seen).toEqual(['#EXTM3U\n#EXTINF:-1,One\nhttp://127.0.0.1:9/1.ts\n']);
    expect(s.calls.loads).toEqual([]);
    expect(shownCounts(s.state.loaded.at(-1))).toEqual({ live: 1, movie: 0, series: 0 });
  });

  it('says that a file playlist must be added again when its text is no longer kept', async () => {
    const s = scene();
    s.deps.readPlaylistFile = async () => undefined;
    startLibraryLoad({ kind: 'm3u-file', id: 'f', name: 'mine.m3u' }, s.set, { deps: s.deps });
    await vi.advanceTimersByTimeAsync(100);
    expect(s.state.error.filter(Boolean)).toEqual([FILE_TEXT_GONE]);
  });

  it('takes a hand-over once, writes it, and downloads nothing', async () => {
    const library = { categories: [], items: items('l', 2), epgUrl: undefined };
    const handOver = new Map([['m', library]]);
    const s = scene();
    const takeHandOver = (id) => {
      const l = handOver.get(id);
      handOver.delete(id);
      return l;
    };
    startLibraryLoad(m3uSource, s.set, { deps: s.deps, takeHandOver });
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.calls.loads).toEqual([]);
    expect(shownCounts(s.state.loaded.at(-1))).toEqual({ live: 2, movie: 0, series: 0 });
    expect(s.calls.writes.map(([p]) => p)).toEqual(['live', 'movie', 'series']);
    expect(s.calls.writes[0][1].bytes).toBeUndefined();
  });

  it('a cancelled job changes no state', async () => {
    const s = scene({ cache: { live: part('l', 1, { at: Date.now() }) }, meta: { liveExt: 'ts' }, loads: { live: 'wait' } });
    const cancel = startLibraryLoad(xtreamSource, s.set, { deps: s.deps });
    await vi.advanceTimersByTimeAsync(0);
    const counts = Object.fromEntries(Object.entries(s.state).map(([k, v]) => [k, v.length]));
    cancel();
    s.deferred.live.resolve(part('l', 9));
    await vi.advanceTimersByTimeAsync(5000);
    expect(Object.fromEntries(Object.entries(s.state).map(([k, v]) => [k, v.length]))).toEqual(counts);
  });

  it('reloads a film part exactly older than the freshness limit', async () => {
    const s = scene({ cache: { movie: part('m', 1, { at: Date.now() - FRESH_FOR - 1 }), series: part('s', 1, { at: Date.now() - FRESH_FOR }) }, meta: { liveExt: 'ts' }, loads: { live: part('l', 1), movie: part('m', 1) } });
    startLibraryLoad(xtreamSource, s.set, { deps: s.deps });
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.calls.loads.sort()).toEqual(['live', 'movie']);
  });
});
