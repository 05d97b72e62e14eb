import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  readMeta,
  readPart,
  removeCachedSource,
  splitByType,
  sweepOldKeys,
  writeMeta,
  writePart,
  readPlaylistFile,
  writePlaylistFile,
} from './catalogueCache.js';

// What the database holds, read directly: key → record.
function contents() {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open('brellowind', 1);
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const db = open.result;
      const store = db.transaction('playlists').objectStore('playlists');
      const keys = store.getAllKeys();
      const values = store.getAll();
      values.onsuccess = () => {
        db.close();
        resolve(Object.fromEntries(keys.result.map((k, i) => [k, values.result[i]])));
      };
    };
  });
}

function put(key, value) {
  return new Promise((resolve) => {
    const open = indexedDB.open('brellowind', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('playlists');
    open.onsuccess = () => {
      const db = open.result;
      const tx = db.transaction('playlists', 'readwrite');
      tx.objectStore('playlists').put(value, key);
      tx.oncomplete = () => {
        db.close();
        resolve();
      };
    };
  });
}

const record = (n) => ({ categories: [{ id: `live:${n}`, name: `G${n}`, type: 'live' }], items: [{ id: `l${n}` }], at: 1700000000000 + n, bytes: n });

describe('CatalogueCache', () => {
  beforeEach(() => {
    vi.stubGlobal('indexedDB', new IDBFactory());
  });
  afterEach(() => vi.unstubAllGlobals());

  it('stores parts and meta under the source id and a suffix', async () => {
    await writePart('s1', 'live', record(1));
    await writePart('s1', 'movie', record(2));
    await writeMeta('s1', { expires: 5, liveExt: 'ts' });
    expect(Object.keys(await contents()).sort()).toEqual(['s1:live', 's1:meta', 's1:movie']);
    expect(await readPart('s1', 'live')).toEqual(record(1));
    expect(await readMeta('s1')).toEqual({ expires: 5, liveExt: 'ts' });
    expect(await readPart('s1', 'series')).toBeUndefined();
    expect(await readMeta('other')).toBeUndefined();
  });

  it('replaces a part record whole', async () => {
    await writePart('s1', 'live', record(1));
    await writePart('s1', 'live', { categories: [], items: [], at: 9 });
    expect(await readPart('s1', 'live')).toEqual({ categories: [], items: [], at: 9 });
  });

  it('sweeps keys without ":" and keeps every key with one', async () => {
    await put('old-source', { categories: [], items: [] });
    await put('another', 1);
    await put(42, 'a number key is no text');
    await writePart('s1', 'live', record(1));
    await writeMeta('s2', {});
    await sweepOldKeys();
    expect(Object.keys(await contents()).sort()).toEqual(['42', 's1:live', 's2:meta']);
  });

  it("removes one source's bare key, meta, three parts and file text, and nothing else", async () => {
    await put('s1', 'old layout');
    for (const part of ['live', 'movie', 'series']) {
      await writePart('s1', part, record(1));
      await writePart('s2', part, record(2));
    }
    await writeMeta('s1', {});
    await writeMeta('s2', {});
    expect(await writePlaylistFile('s1', '#EXTM3U\n')).toBe(true);
    await writePlaylistFile('s2', '#EXTM3U two\n');
    await put('s1:other', 'not ours to remove');
    await removeCachedSource('s1');
    expect(Object.keys(await contents()).sort()).toEqual(['s1:other', 's2:file', 's2:live', 's2:meta', 's2:movie', 's2:series']);
    expect(await readPlaylistFile('s1')).toBeUndefined();
    expect(await readPlaylistFile('s2')).toBe('#EXTM3U two\n');
  });

  it.each([
    ['no IndexedDB at all', () => vi.stubGlobal('indexedDB', undefined)],
    ['open throwing', () => vi.stubGlobal('indexedDB', { open: () => { throw new Error('denied'); } })],
    [
      'open failing',
      () =>
        vi.stubGlobal('indexedDB', {
          open() {
            const request = {};
            setTimeout(() => {
              request.error = new Error('quota');
              request.onerror?.();
            });
            return request;
          },
        }),
    ],
    [
      'a blocked upgrade',
      () =>
        vi.stubGlobal('indexedDB', {
          open() {
            const request = {};
            setTimeout(() => request.onblocked?.());
            return request;
          },
        }),
    ],
  ])('swallows failures: %s', async (_, breakIt) => {
    breakIt();
    expect(await readPart('s1', 'live')).toBeUndefined();
    expect(await readMeta('s1')).toBeUndefined();
    await expect(writePart('s1', 'live', record(1))).resolves.toBe(false);
    await expect(writeMeta('s1', {})).resolves.toBe(false);
    await expect(sweepOldKeys()).resolves.toBeUndefined();
    await expect(removeCachedSource('s1')).resolves.toBeUndefined();
  });

  it('drops a record that cannot be cloned', async () => {
    expect(await writePart('s1', 'live', { categories: [], items: [], at: 1, bad: () => 1 })).toBe(false);
    expect(await readPart('s1', 'live')).toBeUndefined();
    expect(await writePart('s1', 'live', record(3))).toBe(true);
    expect(await readPart('s1', 'live')).toEqual(record(3));
  });
});

describe('splitByType', () => {
  it('cuts a library into the three parts keeping order, empty parts included', () => {
    const library = {
      categories: [
        { id: 'movie:A', type: 'movie' },
        { id: 'live:B', type: 'live' },
        { id: 'live:C', type: 'live' },
      ],
      items: [{ id: '1', type: 'live' }, { id: '2', type: 'movie' }, { id: '3', type: 'live' }],
      epgUrl: 'x',
    };
    expect(splitByType(library)).toEqual({
      live: { categories: [library.categories[1], library.categories[2]], items: [library.items[0], library.items[2]] },
      movie: { categories: [library.categories[0]], items: [library.items[1]] },
      series: { categories: [], items: [] },
    });
  });
});
