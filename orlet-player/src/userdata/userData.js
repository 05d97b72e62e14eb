// The user's own record: playlists, favourites per playlist, watch progress
// and the active playlist, kept in local storage and merged with the copy of
// the signed-in account on the account server.
import { writePlaylistFile } from '../catalogue/catalogueCache.js';

export const USER_KEY = 'orlet.user.v1';

const SYNCED_FIELDS = ['favorites', 'favoritesChanged', 'progress', 'progressCleared', 'sources', 'sourcesUpdated'];

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isText = (v) => typeof v === 'string';
const timeOf = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// Favourites and progress are filed under a playlist's identity, so that the
// same account added twice (or on two devices, with two ids) is one playlist.
export function identityKey(source) {
  if (!source) return '';
  if (source.kind === 'xtream') return `x:${String(source.server ?? '').replace(/\/+$/, '').toLowerCase()}|${source.username ?? ''}`;
  if (source.kind === 'm3u') return `u:${source.url ?? ''}`;
  if (source.kind === 'm3u-file') return `f:${source.name ?? ''}`;
  return '';
}

// A file stays on the device that added it.
export const isSyncedSource = (source) => source?.kind !== 'm3u-file';

// A playlist entry read from the account server is used only when it has
// the texts its kind needs; file playlists never come from there.
export function isValidSyncedSource(s) {
  if (!isPlainObject(s) || !isText(s.id) || !isText(s.name)) return false;
  if (s.kind === 'xtream') return isText(s.server) && isText(s.username) && isText(s.password);
  if (s.kind === 'm3u') return isText(s.url);
  return false;
}

// Progress keys: a film by its item id, an episode by "ep" and its id.
export const progressKey = (identity, itemId) => `${identity}:${itemId}`;
export const episodeProgressKey = (identity, episodeId) => `${identity}:ep${episodeId}`;
export const episodeName = (seriesName, season, episode) => `${seriesName} · S${season} E${episode}`;

export function defaultUserData(userId) {
  return {
    sources: [],
    sourcesUpdated: 0,
    favorites: {},
    favoritesChanged: {},
    progress: {},
    progressCleared: 0,
    owner: userId,
  };
}

// Each field of a stored record must have its own shape; one that does not
// (an older or damaged record) takes its default.
const FIELD_CHECKS = {
  sources: (v) => Array.isArray(v) && v.every(isPlainObject),
  sourcesUpdated: (v) => typeof v === 'number',
  favorites: isPlainObject,
  favoritesChanged: isPlainObject,
  progress: isPlainObject,
  progressCleared: (v) => typeof v === 'number',
  owner: isText,
  activeSourceId: isText,
};

export function loadUserData(store, userId) {
  const text = store.get(USER_KEY);
  if (text === undefined || text === null) return defaultUserData(userId);
  let stored;
  try {
    stored = JSON.parse(text);
  } catch {
    return defaultUserData(userId);
  }
  if (!isPlainObject(stored)) return defaultUserData(userId);
  if (userId && isText(stored.owner) && stored.owner && stored.owner !== userId) return defaultUserData(userId);
  const record = defaultUserData(userId);
  for (const [field, fits] of Object.entries(FIELD_CHECKS)) {
    if (field in stored && fits(stored[field])) record[field] = stored[field];
  }
  record.owner = userId || record.owner;
  if (record.owner === undefined) delete record.owner;
  return record;
}

// A file playlist's text lives in IndexedDB under the playlist's id, never
// in the stored record: a large file would fill the local storage quota and
// every later save would be lost. A source that still carries its text (just
// added) has it written there once.
const textsKept = new WeakSet();

export function saveUserData(store, record) {
  const sources = record.sources.map((s) => {
    if (!('text' in s)) return s;
    if (!textsKept.has(s) && typeof s.text === 'string') {
      textsKept.add(s);
      writePlaylistFile(s.id, s.text);
    }
    const { text: _text, ...rest } = s;
    return rest;
  });
  store.set(USER_KEY, JSON.stringify({ ...record, sources }));
}

export function toggleFavorite(record, identity, itemId, now) {
  const list = record.favorites[identity] ?? [];
  const next = list.includes(itemId) ? list.filter((id) => id !== itemId) : [...list, itemId];
  return {
    ...record,
    favorites: { ...record.favorites, [identity]: next },
    favoritesChanged: {
      ...record.favoritesChanged,
      [identity]: { ...record.favoritesChanged[identity], [itemId]: now },
    },
  };
}

export function clearProgress(record, now) {
  return { ...record, progress: {}, progressCleared: now };
}

export function syncedOf(record) {
  const out = {};
  for (const field of SYNCED_FIELDS) out[field] = record[field];
  return out;
}

export function deepEqual(a, b) {
  if (a === b) return true;
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const key of keys) {
    if (!Object.prototype.hasOwnProperty.call(b, key) || !deepEqual(a[key], b[key])) return false;
  }
  return true;
}

const own = (object, key) => isPlainObject(object) && Object.prototype.hasOwnProperty.call(object, key);
const listAt = (object, key) => (own(object, key) && Array.isArray(object[key]) ? object[key] : []);
const mapAt = (object, key) => (own(object, key) && isPlainObject(object[key]) ? object[key] : {});

function mergeFavorites(local, remote) {
  const favorites = {};
  const favoritesChanged = {};
  const keys = new Set([
    ...Object.keys(local.favorites ?? {}),
    ...Object.keys(local.favoritesChanged ?? {}),
    ...Object.keys(remote.favorites ?? {}),
    ...Object.keys(remote.favoritesChanged ?? {}),
  ]);
  for (const key of keys) {
    const L = listAt(local.favorites, key);
    const R = listAt(remote.favorites, key);
    const l = mapAt(local.favoritesChanged, key);
    const r = mapAt(remote.favoritesChanged, key);
    const inL = new Set(L);
    const inR = new Set(R);
    const merged = [];
    const seen = new Set();
    for (const id of [...L, ...R]) {
      if (seen.has(id)) continue;
      seen.add(id);
      const lt = timeOf(l[id]);
      const rt = timeOf(r[id]);
      // Equal times: both sides agree (or nobody recorded a change): keep it.
      if (lt === rt || (lt > rt ? inL.has(id) : inR.has(id))) merged.push(id);
    }
    if (merged.length || own(local.favorites, key) || own(remote.favorites, key)) favorites[key] = merged;
    const changes = { ...r };
    for (const [id, t] of Object.entries(l)) if (timeOf(t) > timeOf(r[id])) changes[id] = t;
    if (Object.keys(changes).length) favoritesChanged[key] = changes;
  }
  return { favorites, favoritesChanged };
}

function mergeProgress(local, remote) {
  const cleared = Math.max(timeOf(local.progressCleared), timeOf(remote.progressCleared));
  const progress = {};
  for (const side of [remote.progress, local.progress]) {
    for (const [key, entry] of Object.entries(isPlainObject(side) ? side : {})) {
      if (!isPlainObject(entry)) continue;
      const updated = timeOf(entry.updated);
      if (updated <= cleared) continue;
      if (!own(progress, key) || timeOf(progress[key].updated) < updated) progress[key] = entry;
    }
  }
  return { progress, progressCleared: cleared };
}

function mergeSources(local, remote) {
  const localSources = Array.isArray(local.sources) ? local.sources : [];
  const localSynced = localSources.filter(isSyncedSource);
  const remoteSynced = (Array.isArray(remote.sources) ? remote.sources : []).filter(isSyncedSource);
  const lu = timeOf(local.sourcesUpdated);
  const ru = timeOf(remote.sourcesUpdated);
  let synced;
  if (ru > lu) synced = remoteSynced;
  else if (lu > ru) synced = localSynced;
  else {
    const known = new Set(localSynced.map(identityKey));
    synced = [...localSynced, ...remoteSynced.filter((s) => !known.has(identityKey(s)))];
  }
  return { sources: [...synced, ...localSources.filter((s) => !isSyncedSource(s))], sourcesUpdated: Math.max(lu, ru) };
}

export function mergeSynced(local, remote) {
  const merged = {
    ...mergeFavorites(local, remote),
    ...mergeProgress(local, remote),
    ...mergeSources(local, remote),
  };
  // Unchanged parts keep their identity, so nothing re-renders or re-sends.
  for (const field of ['favorites', 'favoritesChanged', 'progress', 'sources']) {
    if (deepEqual(merged[field], local[field])) merged[field] = local[field];
  }
  return merged;
}

// The shell's active playlist: the one chosen, else the first.
export function activeSourceOf(record) {
  return record.sources.find((s) => s.id === record.activeSourceId) ?? record.sources[0];
}

export function applySynced(local, remote) {
  const merged = mergeSynced(syncedOf(local), remote);
  const formerlyActive = activeSourceOf(local);
  const active =
    merged.sources.find((s) => s.id === local.activeSourceId) ??
    (formerlyActive && merged.sources.find((s) => identityKey(s) === identityKey(formerlyActive))) ??
    merged.sources[0];
  const next = { ...local, ...merged };
  if (active) next.activeSourceId = active.id;
  else delete next.activeSourceId;
  const same = [...SYNCED_FIELDS, 'activeSourceId'].every((f) => next[f] === local[f]);
  return same ? local : next;
}
