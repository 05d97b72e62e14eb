// The last loaded catalogue of every playlist, kept in IndexedDB so that the
// next start shows it at once. Every operation opens the database, runs one
// request in its own transaction and closes it again; failures never reach
// the caller (reads give nothing, writes are dropped).

const DB_NAME = 'brellowind';
const STORE = 'playlists';
export const PARTS = ['live', 'movie', 'series'];

function run(mode, makeRequest) {
  return new Promise((resolve, reject) => {
    const opening = globalThis.indexedDB.open(DB_NAME, 1);
    opening.onupgradeneeded = () => {
      if (!opening.result.objectStoreNames.contains(STORE)) opening.result.createObjectStore(STORE);
    };
    opening.onerror = () => reject(opening.error);
    opening.onblocked = () => reject(new Error('the catalogue cache is blocked'));
    opening.onsuccess = () => {
      const db = opening.result;
      try {
        const tx = db.transaction(STORE, mode);
        const request = makeRequest(tx.objectStore(STORE));
        tx.oncomplete = () => {
          db.close();
          resolve(request?.result);
        };
        tx.onerror = tx.onabort = () => {
          db.close();
          reject(tx.error ?? request?.error);
        };
      } catch (err) {
        db.close();
        reject(err);
      }
    };
  });
}

async function silently(work) {
  try {
    return await work();
  } catch {
    return undefined;
  }
}

const partKey = (sourceId, part) => `${sourceId}:${part}`;
const metaKey = (sourceId) => `${sourceId}:meta`;

export function readMeta(sourceId) {
  return silently(() => run('readonly', (s) => s.get(metaKey(sourceId))));
}

// Writes tell whether the record was stored (true) or dropped (false).
async function written(work) {
  try {
    await work();
    return true;
  } catch {
    return false;
  }
}

export function writeMeta(sourceId, meta) {
  return written(() => run('readwrite', (s) => s.put(meta, metaKey(sourceId))));
}

export function readPart(sourceId, part) {
  return silently(() => run('readonly', (s) => s.get(partKey(sourceId, part))));
}

export function writePart(sourceId, part, record) {
  return written(() => run('readwrite', (s) => s.put(record, partKey(sourceId, part))));
}

// Keys without ":" belong to an older layout.
export async function sweepOldKeys() {
  await silently(() =>
    run('readwrite', (store) => {
      const cursor = store.openKeyCursor();
      cursor.onsuccess = () => {
        const c = cursor.result;
        if (!c) return;
        if (typeof c.key === 'string' && !c.key.includes(':')) store.delete(c.key);
        c.continue();
      };
      return null;
    }),
  );
}

// The text of a playlist added from a file, kept here rather than in the
// user record in local storage, whose quota a large file would fill.
const fileKey = (sourceId) => `${sourceId}:file`;

export function readPlaylistFile(sourceId) {
  return silently(() => run('readonly', (s) => s.get(fileKey(sourceId))));
}

export function writePlaylistFile(sourceId, text) {
  return written(() => run('readwrite', (s) => s.put(String(text), fileKey(sourceId))));
}

// Everything kept for a source: the cached catalogue and a file's text.
export async function removeCachedSource(sourceId) {
  const keys = [sourceId, metaKey(sourceId), ...PARTS.map((p) => partKey(sourceId, p)), fileKey(sourceId)];
  await Promise.all(keys.map((key) => silently(() => run('readwrite', (s) => s.delete(key)))));
}

// A library cut into the three part records, keeping the order of each list.
export function splitByType(library) {
  const out = {};
  for (const part of PARTS) {
    out[part] = {
      categories: library.categories.filter((c) => c.type === part),
      items: library.items.filter((i) => i.type === part),
    };
  }
  return out;
}

export const CatalogueCache = {
  readMeta,
  writeMeta,
  readPart,
  writePart,
  sweepOldKeys,
  removeCachedSource,
  readPlaylistFile,
  writePlaylistFile,
};
