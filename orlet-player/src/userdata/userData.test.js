import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readPlaylistFile } from '../catalogue/catalogueCache.js';
import { makeMemoryStore } from '../storage/keyValueStore.js';
import {
  USER_KEY,
  applySynced,
  clearProgress,
  deepEqual,
  identityKey,
  loadUserData,
  mergeSynced,
  saveUserData,
  syncedOf,
  toggleFavorite,
} from './userData.js';

const xtream = (id, server = 'http://127.0.0.1:8080', username = 'alice') => ({ kind: 'xtream', id, name: id, server, username, password: 'secret' });
const m3u = (id, url = 'http://127.0.0.1:8080/list.m3u') => ({ kind: 'm3u', id, name: id, url });
const file = (id, name = 'list.m3u') => ({ kind: 'm3u-file', id, name });

const synced = (over = {}) => ({
  favorites: {},
  favoritesChanged: {},
  progress: {},
  progressCleared: 0,
  sources: [],
  sourcesUpdated: 0,
  ...over,
});

describe('identityKey', () => {
  it.each([
    ['capitals and trailing slashes in the server', xtream('a', 'HTTP://127.0.0.1:8080//'), 'x:http://127.0.0.1:8080|alice'],
    ['the user name keeps its case', xtream('a', 'http://127.0.0.1:8080', 'Alice'), 'x:http://127.0.0.1:8080|Alice'],
    ['an M3U address as written', m3u('a', 'http://127.0.0.1/L.m3u?x=1'), 'u:http://127.0.0.1/L.m3u?x=1'],
    ['a file by its name', file('a', 'Mine.m3u'), 'f:Mine.m3u'],
  ])('%s', (_, source, key) => {
    expect(identityKey(source)).toBe(key);
  });

  it('tells two user names that differ only in case apart', () => {
    expect(identityKey(xtream('a', 'h', 'bob'))).not.toBe(identityKey(xtream('b', 'h', 'Bob')));
  });
});

describe('loadUserData', () => {
  const stored = (value) => {
    const store = makeMemoryStore();
    if (value !== undefined) store.set(USER_KEY, typeof value === 'string' ? value : JSON.stringify(value));
    return store;
  };

  it.each([
    ['nothing stored', undefined, 'u1', { owner: 'u1', sources: [] }],
    ['text that does not parse', '{nope', 'u1', { owner: 'u1', sources: [] }],
    ['a JSON list', [1, 2], 'u1', { owner: 'u1', sources: [] }],
    ['another owner’s record', { owner: 'u2', sources: [m3u('s')] }, 'u1', { owner: 'u1', sources: [] }],
    ['a record without owner is taken over', { sources: [m3u('s')] }, 'u1', { owner: 'u1', sources: [m3u('s')] }],
    ['the same owner', { owner: 'u1', sources: [m3u('s')], activeSourceId: 's' }, 'u1', { owner: 'u1', sources: [m3u('s')], activeSourceId: 's' }],
    ['no user given keeps the stored owner', { owner: 'u2', sources: [m3u('s')] }, undefined, { owner: 'u2', sources: [m3u('s')] }],
    ['a field of the wrong shape takes its default', { owner: 'u1', sources: 'many', favorites: [], progressCleared: '5' }, 'u1', { owner: 'u1', sources: [], favorites: {}, progressCleared: 0 }],
  ])('%s', (_, value, userId, want) => {
    const record = loadUserData(stored(value), userId);
    expect(record).toMatchObject(want);
    expect(record).toMatchObject({ sourcesUpdated: expect.any(Number), favoritesChanged: {}, progress: {} });
  });
});

describe('saveUserData', () => {
  beforeEach(() => vi.stubGlobal('indexedDB', new IDBFactory()));
  afterEach(() => vi.unstubAllGlobals());

  it('keeps a file playlist’s text in IndexedDB, once, and never in local storage', async () => {
    const store = makeMemoryStore();
    const text = '#EXTM3U\n#EXTINF:-1,One\nhttp://127.0.0.1/1.ts\n'.repeat(1000);
    const record = { ...loadUserData(store, 'u1'), sources: [{ ...file('f'), text }, m3u('m')] };
    saveUserData(store, record);
    saveUserData(store, { ...record, favorites: { k: ['a'] } });
    expect(loadUserData(store, 'u1').sources).toEqual([file('f'), m3u('m')]);
    expect(store.get(USER_KEY)).not.toContain('EXTM3U');
    await vi.waitFor(async () => expect(await readPlaylistFile('f')).toBe(text));
  });
});

describe('toggleFavorite and clearProgress', () => {
  it('adds at the end, removes, records the time and leaves the rest as it was', () => {
    const start = { ...loadUserData(makeMemoryStore(), 'u'), favorites: { k: ['a'] }, progress: { p: {} } };
    const added = toggleFavorite(start, 'k', 'b', 10);
    expect(added.favorites.k).toEqual(['a', 'b']);
    expect(added.favoritesChanged).toEqual({ k: { b: 10 } });
    expect(added.progress).toBe(start.progress);
    const removed = toggleFavorite(added, 'k', 'a', 20);
    expect(removed.favorites.k).toEqual(['b']);
    expect(removed.favoritesChanged.k).toEqual({ b: 10, a: 20 });
    const cleared = clearProgress(removed, 30);
    expect(cleared).toMatchObject({ progress: {}, progressCleared: 30 });
    expect(cleared.favorites).toBe(removed.favorites);
  });
});

describe('deepEqual', () => {
  it.each([
    [1, 1, true],
    [{ a: 1, b: [1, 2] }, { b: [1, 2], a: 1 }, true],
    [[1, 2], [2, 1], false],
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [{ a: undefined }, { b: undefined }, false],
    [[], {}, false],
    [null, {}, false],
    [{ a: { b: null } }, { a: { b: null } }, true],
    ['1', 1, false],
  ])('%j and %j: %s', (a, b, want) => {
    expect(deepEqual(a, b)).toBe(want);
  });
});

describe('mergeSynced: favourites', () => {
  // [local list, local changes, remote list, remote changes] → merged list
  it.each([
    ['removed on A at 20, still on B with 10', [[], { a: 20 }], [['a'], { a: 10 }], []],
    ['added again on B at 30', [[], { a: 20 }], [['a'], { a: 30 }], ['a']],
    ['on one side without any change time', [['a'], {}], [[], {}], ['a']],
    ['the same time on both sides keeps it', [['a'], { a: 5 }], [[], { a: 5 }], ['a']],
    ['local ids first, then remote-only ids', [['b', 'a'], { a: 1, b: 1 }], [['c', 'a'], { a: 1, c: 1 }], ['b', 'a', 'c']],
    ['added locally after a remote removal', [['a'], { a: 40 }], [[], { a: 30 }], ['a']],
  ])('%s', (_, [L, l], [R, r], want) => {
    const merged = mergeSynced(synced({ favorites: { k: L }, favoritesChanged: { k: l } }), synced({ favorites: { k: R }, favoritesChanged: { k: r } }));
    expect(merged.favorites.k).toEqual(want);
  });

  it('takes the later time of each change and writes only keys that mean something', () => {
    const merged = mergeSynced(
      synced({ favorites: { k: ['a'], empty: [] }, favoritesChanged: { k: { a: 5, b: 1 } } }),
      synced({ favorites: { other: ['x'] }, favoritesChanged: { k: { a: 3, b: 2 }, gone: {} } }),
    );
    expect(merged.favoritesChanged).toEqual({ k: { a: 5, b: 2 } });
    expect(merged.favorites).toEqual({ k: ['a'], empty: [], other: ['x'] });
  });
});

describe('mergeSynced: progress', () => {
  const entry = (updated, position = 1) => ({ position, duration: 100, updated, name: 'N' });

  it('drops everything cleared, keeps the newer entry, and on equal times the remote one', () => {
    const merged = mergeSynced(
      synced({ progressCleared: 100, progress: { old: entry(100), kept: entry(101), both: entry(300, 1), tie: entry(200, 1) } }),
      synced({ progressCleared: 50, progress: { remoteOld: entry(99), both: entry(250, 2), tie: entry(200, 2) } }),
    );
    expect(merged.progressCleared).toBe(100);
    expect(Object.keys(merged.progress).sort()).toEqual(['both', 'kept', 'tie']);
    expect(merged.progress.both.position).toBe(1);
    expect(merged.progress.tie.position).toBe(2);
  });
});

describe('mergeSynced: playlists', () => {
  const a = xtream('a1');
  const sameAccount = xtream('b1', 'HTTP://127.0.0.1:8080/');
  const other = xtream('c1', 'http://127.0.0.1:8080', 'bob');
  it.each([
    ['remote list later', [[a], 10], [[other], 20], ['c1'], 20],
    ['local list later', [[a], 30], [[other], 20], ['a1'], 30],
    ['equal times, the same account on each side: local only', [[a], 10], [[sameAccount], 10], ['a1'], 10],
    ['equal times, different accounts: local first', [[a], 10], [[other], 10], ['a1', 'c1'], 10],
    ['a local file stays at the end, a remote one never arrives', [[file('f'), a], 10], [[other, file('g')], 20], ['c1', 'f'], 20],
  ])('%s', (_, [localSources, lu], [remoteSources, ru], ids, updated) => {
    const merged = mergeSynced(synced({ sources: localSources, sourcesUpdated: lu }), synced({ sources: remoteSources, sourcesUpdated: ru }));
    expect(merged.sources.map((s) => s.id)).toEqual(ids);
    expect(merged.sourcesUpdated).toBe(updated);
  });

  it('keeps unchanged parts as the same objects', () => {
    const local = synced({ favorites: { k: ['a'] }, favoritesChanged: { k: { a: 1 } }, progress: {}, sources: [a] });
    const merged = mergeSynced(local, JSON.parse(JSON.stringify(local)));
    for (const field of ['favorites', 'favoritesChanged', 'progress', 'sources']) expect(merged[field]).toBe(local[field]);
  });
});

describe('applySynced', () => {
  const base = (over) => ({ ...loadUserData(makeMemoryStore(), 'u'), ...over });

  it('gives the record itself when nothing changes', () => {
    const local = base({ sources: [m3u('m')], sourcesUpdated: 5, activeSourceId: 'm' });
    expect(applySynced(local, syncedOf(JSON.parse(JSON.stringify(local))))).toBe(local);
  });

  it.each([
    ['the active id still there', { sources: [m3u('m'), xtream('x')], activeSourceId: 'x' }, [m3u('m'), xtream('x')], 'x'],
    ['the active playlist arrived with another id', { sources: [xtream('x')], activeSourceId: 'x' }, [m3u('m'), xtream('other-id')], 'other-id'],
    ['the active playlist removed elsewhere: the first', { sources: [xtream('x')], activeSourceId: 'x' }, [m3u('m')], 'm'],
    ['no playlists left: none', { sources: [xtream('x')], activeSourceId: 'x' }, [], undefined],
  ])('active playlist: %s', (_, local, remoteSources, active) => {
    const record = base({ ...local, sourcesUpdated: 1 });
    const next = applySynced(record, synced({ sources: remoteSources, sourcesUpdated: 2 }));
    expect(next.activeSourceId).toBe(active);
    expect(next.owner).toBe('u');
  });
});
