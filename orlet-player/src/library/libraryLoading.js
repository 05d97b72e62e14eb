// Loading the active playlist's catalogue: what the cache holds is shown at
// once, a fresh copy of each part (live, films, series) is downloaded in the
// catalogue worker and replaces the shown part only when it differs, the
// download progress is estimated for the loading marks, the guide is started,
// and failures get the user's wording.
import { readMeta, readPlaylistFile, splitByType, writeMeta, writePart } from '../catalogue/catalogueCache.js';
import { loadGuide } from '../catalogue/guideClient.js';
import { viaHelper } from '../catalogue/helperRoute.js';
import { loadInWorker, readCachedPart } from '../catalogue/libraryClient.js';
import { loadSource } from '../catalogue/loadSource.js';
import { timedFetch } from '../catalogue/timedFetch.js';
import { XtreamClient } from '../catalogue/xtream.js';

export const PARTS = ['live', 'movie', 'series'];
export const EXPECTED_BYTES = { live: 3000000, movie: 30000000, series: 60000000 };
export const FRESH_FOR = 21600000; // 6 hours
export const LIVE_FIRST_WAIT = 1000;
const PROGRESS_GAP = 100;

export const NETWORK_TEXT = "Couldn't reach your provider. Check your internet connection; it will try again by itself.";
const NETWORK_FAILURE = /load failed|failed to fetch|networkerror|network request failed/i;

// A file playlist's text is kept apart from the record (IndexedDB) and can
// be missing: the program closed before it was written, or the storage was
// cleared. Only the user has the file.
export const FILE_TEXT_GONE =
  "This playlist file's contents are no longer on this device. Please add the file again in Settings.";

export function loadErrorText(error) {
  const message = error?.message;
  if (!message) return 'Something went wrong.';
  return NETWORK_FAILURE.test(message) ? NETWORK_TEXT : message;
}

// Two loads with the same signature count as the same content, so a large
// list is not handed to the screens again when nothing changed.
export function partSignature(record) {
  const items = record?.items ?? [];
  const categories = record?.categories ?? [];
  return `${items.length}:${categories.length}:${items[0]?.id ?? ''}:${items.at(-1)?.id ?? ''}`;
}

// A part's percentage: its end state when it has one; else the bytes against
// the size of its last download, or against an exponential curve of its
// expected size. Never 100 before it is done.
export function partPercent(state, part) {
  if (state.done !== undefined) return state.done;
  const received = state.received ?? 0;
  const pct = state.known
    ? Math.round((received / state.known) * 100)
    : Math.round((1 - Math.exp(-received / EXPECTED_BYTES[part])) * 100);
  return Math.min(99, pct);
}

// Over the parts that started or ended, each weighted by its known or
// expected size.
export function overallProgress(states) {
  const part = {};
  let weights = 0;
  let sum = 0;
  for (const name of PARTS) {
    const state = states[name];
    if (!state) continue;
    const pct = partPercent(state, name);
    const weight = state.known || EXPECTED_BYTES[name];
    part[name] = pct;
    weights += weight;
    sum += (Math.max(0, pct) * weight) / 100;
  }
  const overall = weights ? Math.min(99, Math.round((sum / weights) * 100)) : 0;
  return { overall, part };
}

// The published library: `items` is the concatenation of the parts, built
// only when a screen asks for it.
// `unknown` lists the parts whose count is not known yet: neither read from
// this device nor loaded (nor failed) so far.
function makeLibrary(byPart, categories, epgUrl, unknown) {
  let items;
  const library = { categories, byPart, epgUrl, unknown };
  Object.defineProperty(library, 'items', {
    enumerable: true,
    get: () => (items ??= [...byPart.live, ...byPart.movie, ...byPart.series]),
  });
  return library;
}

export const defaultDeps = {
  readCachedPart,
  readMeta,
  writeMeta,
  writePart,
  readPlaylistFile,
  loadInWorker,
  loadGuide,
  loadSource,
  makeXtreamClient: (source, fetcher) => new XtreamClient(source, fetcher, 'ts'),
  providerFetch: (address) => timedFetch(viaHelper(address)),
  setMaxConnections: () => {},
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (t) => clearTimeout(t),
  logError: (...args) => console.error(...args),
};

// Runs one job for `source` and returns its cancel operation. `set` receives
// the shell's state: loaded ({library, xtream, expires}), error, progress
// and guide. `takeHandOver(sourceId)` gives (once) the library of a playlist
// that was just added and loaded.
export function startLibraryLoad(source, set, options = {}) {
  const deps = { ...defaultDeps, ...options.deps };
  const takeHandOver = options.takeHandOver ?? (() => undefined);
  const job = {
    cancelled: false,
    guideAbort: new AbortController(),
    shown: {},
    dirty: false,
    publishedEpg: undefined,
    guideStarted: undefined,
    meta: undefined,
    progress: {},
    progressTimer: undefined,
    progressAt: -Infinity,
    finished: false,
  };
  const client = source.kind === 'xtream' ? deps.makeXtreamClient(source, deps.providerFetch) : undefined;

  const anyShown = () => PARTS.some((p) => job.shown[p]);

  function publish() {
    if (job.cancelled || !anyShown()) return;
    const epgUrl = job.meta?.epgUrl;
    if (!job.dirty && epgUrl === job.publishedEpg) return;
    job.dirty = false;
    job.publishedEpg = epgUrl;
    const byPart = {};
    const categories = [];
    const unknown = [];
    for (const part of PARTS) {
      byPart[part] = job.shown[part]?.record.items ?? [];
      if (job.shown[part]) categories.push(...job.shown[part].record.categories);
      else if (!job.finished && job.progress[part]?.done === undefined) unknown.push(part);
    }
    deps.setMaxConnections(client?.maxConnections);
    set.loaded({ library: makeLibrary(byPart, categories, epgUrl, unknown), xtream: client, expires: job.meta?.expires });
    if (epgUrl && epgUrl !== job.guideStarted) {
      job.guideStarted = epgUrl;
      deps.loadGuide(epgUrl, job.guideAbort.signal).then(
        (guide) => {
          if (!job.cancelled) set.guide(guide);
        },
        () => {},
      );
    }
  }

  // True when the part changed.
  function show(part, record) {
    const signature = partSignature(record);
    if (job.shown[part]?.signature === signature) return false;
    job.shown[part] = { record: { categories: record.categories ?? [], items: record.items ?? [] }, signature };
    job.dirty = true;
    return true;
  }

  function recordMeta(expires, library) {
    job.meta = {
      expires,
      timezone: client?.timezone,
      liveExt: client?.liveExt,
      streams: client?.maxConnections,
      epgUrl: library?.epgUrl,
    };
    for (const key of Object.keys(job.meta)) if (job.meta[key] === undefined) delete job.meta[key];
    deps.writeMeta(source.id, job.meta);
  }

  function emitProgress() {
    job.progressTimer = undefined;
    if (job.cancelled) return;
    job.progressAt = deps.now();
    set.progress(overallProgress(job.progress));
  }

  function progressChanged() {
    if (job.cancelled || job.progressTimer !== undefined) return;
    const wait = job.progressAt + PROGRESS_GAP - deps.now();
    if (wait <= 0) emitProgress();
    else job.progressTimer = deps.setTimeout(emitProgress, wait);
  }

  function startProgress(part, known) {
    job.progress[part] = known ? { received: 0, known } : { received: 0 };
    progressChanged();
    return (bytes) => {
      if (job.progress[part].done !== undefined) return;
      job.progress[part].received = bytes;
      progressChanged();
    };
  }

  function endProgress(part, done) {
    job.progress[part].done = done;
    progressChanged();
  }

  async function run() {
    set.loaded(undefined);
    set.error(undefined);
    set.progress(undefined);
    set.guide(new Map());

    const handed = takeHandOver(source.id);
    if (handed) {
      recordMeta(undefined, handed);
      const parts = splitByType(handed);
      const at = deps.now();
      for (const part of PARTS) {
        show(part, parts[part]);
        deps.writePart(source.id, part, { ...parts[part], at });
      }
      publish();
      return;
    }

    const cached = {};
    for (const part of PARTS) cached[part] = deps.readCachedPart(source.id, part).catch(() => undefined);
    const [meta, cachedLive] = await Promise.all([deps.readMeta(source.id).catch(() => undefined), cached.live]);
    if (job.cancelled) return;
    if (meta) {
      job.meta = meta;
      if (client) {
        client.timezone = meta.timezone;
        client.maxConnections = meta.streams;
        if (meta.liveExt) client.liveExt = meta.liveExt;
      }
    }
    if (cachedLive) show('live', cachedLive);
    publish();
    for (const part of ['movie', 'series']) {
      cached[part].then((record) => {
        if (job.cancelled || !record) return;
        if (show(part, record)) publish();
      });
    }

    if (!client) await loadPlaylist(cachedLive);
    else await loadXtream(meta, cachedLive, cached);
    // Whatever is still not shown now has no count to wait for.
    if (job.cancelled || PARTS.every((p) => job.shown[p])) return;
    job.finished = true;
    job.dirty = true;
    publish();
  }

  async function loadPlaylist(cachedLive) {
    const onBytes = startProgress('live', cachedLive?.bytes);
    let received = 0;
    const counted = (n) => {
      received = n;
      onBytes(n);
    };
    let result;
    try {
      if (source.kind === 'm3u') {
        result = await deps.loadInWorker({ kind: 'm3u', source }, counted, async () => {
          const { library } = await deps.loadSource(source, deps.providerFetch, 'ts', counted);
          return { ...library, saved: false };
        });
      } else {
        const text = source.text ?? (await deps.readPlaylistFile(source.id));
        if (typeof text !== 'string') throw new Error(FILE_TEXT_GONE);
        const { library } = await deps.loadSource({ ...source, text }, deps.providerFetch, 'ts', counted);
        result = { ...library, saved: false };
      }
    } catch (err) {
      if (job.cancelled) return;
      endProgress('live', -1);
      if (!anyShown()) set.error(loadErrorText(err));
      return;
    }
    if (job.cancelled) return;
    endProgress('live', 100);
    const library = { categories: result.categories, items: result.items, epgUrl: result.epgUrl };
    recordMeta(undefined, library);
    const parts = splitByType(library);
    let changed = false;
    for (const part of PARTS) changed = show(part, parts[part]) || changed;
    if (!result.saved) {
      const at = deps.now();
      for (const part of PARTS) deps.writePart(source.id, part, { ...parts[part], at, bytes: received });
    }
    if (changed || !cachedLive) publish();
  }

  async function loadXtream(meta, cachedLive, cached) {
    let loginFailed = false;
    const login = client.login().then(
      (reply) => {
        if (job.cancelled) return;
        recordMeta(reply.expires?.getTime(), { epgUrl: client.epgUrl() });
      },
      (err) => {
        loginFailed = true;
        if (!job.cancelled && !anyShown()) set.error(loadErrorText(err));
      },
    );
    if (!meta?.liveExt) {
      await login;
      if (job.cancelled || loginFailed) return;
    }

    const loadPart = async (part, cachedRecord) => {
      const onBytes = startProgress(part, cachedRecord?.bytes);
      let received = 0;
      const counted = (n) => {
        received = n;
        onBytes(n);
      };
      let result;
      try {
        result = await deps.loadInWorker({ kind: 'xtream', source, part, liveExt: client.liveExt }, counted, async () => ({
          ...(await client.loadPart(part, counted)),
          saved: false,
        }));
      } catch (err) {
        if (job.cancelled) return;
        endProgress(part, -1);
        deps.logError(`[library] ${part} could not be loaded:`, err?.message ?? String(err));
        if (part === 'live' && !job.shown.live && !loginFailed) set.error(loadErrorText(err));
        return;
      }
      if (job.cancelled) return;
      endProgress(part, 100);
      if (show(part, result)) publish();
      if (!result.saved) {
        deps.writePart(source.id, part, { categories: result.categories, items: result.items, at: deps.now(), bytes: received });
      }
    };

    const live = loadPart('live', cachedLive);
    let waitTimer;
    await Promise.race([live, new Promise((resolve) => (waitTimer = deps.setTimeout(resolve, LIVE_FIRST_WAIT)))]);
    deps.clearTimeout(waitTimer);
    if (job.cancelled) return;
    const others = ['movie', 'series'].map(async (part) => {
      const record = await cached[part];
      if (job.cancelled) return;
      if (record && deps.now() - (record.at ?? 0) <= FRESH_FOR) return;
      await loadPart(part, record);
    });
    await Promise.all([live, ...others, login]);
    publish();
  }

  run().catch((err) => {
    if (!job.cancelled) deps.logError('[library] loading failed:', err?.message ?? String(err));
  });

  return function cancel() {
    job.cancelled = true;
    job.guideAbort.abort();
    if (job.progressTimer !== undefined) deps.clearTimeout(job.progressTimer);
  };
}
