// The subtitle store: a folder of SubRip files with an index.json that
// describes them:
//   { "subtitles": [ { "id", "file", "title", "year"?, "season"?, "episode"?,
//     "tmdb"?, "lang", "name", "downloads", "hearingImpaired", "machine" } ] }
// "file" is a plain file name inside the folder. The index is read again when
// it changes on disk.
import fs from 'node:fs';
import path from 'node:path';

const MAX_INDEX_BYTES = 16 * 1024 * 1024;
const MAX_ENTRIES = 100000;
const MAX_FILE_BYTES = 4 * 1024 * 1024;
const MAX_RESULTS = 50;

export function normaliseTitle(text) {
  return String(text)
    .normalize('NFKD')
    .replace(/\p{M}+/gu, '')
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, ' ')
    .trim();
}

const optInt = (v) => (Number.isInteger(v) ? v : typeof v === 'string' && /^\d{1,9}$/.test(v) ? Number(v) : null);

function entryOf(raw) {
  if (!raw || typeof raw !== 'object') return null;
  const { id, file, title, lang, name } = raw;
  if (typeof id !== 'string' || !id || id.length > 200) return null;
  if (typeof file !== 'string' || !/^[^/\\\0]+\.srt$/i.test(file) || file.startsWith('.')) return null;
  if (typeof title !== 'string' || typeof lang !== 'string' || !lang) return null;
  return {
    id,
    file,
    title,
    words: normaliseTitle(title),
    year: optInt(raw.year),
    season: optInt(raw.season),
    episode: optInt(raw.episode),
    tmdb: raw.tmdb === undefined || raw.tmdb === null ? null : String(raw.tmdb),
    lang: lang.toLowerCase(),
    name: typeof name === 'string' && name ? name : file,
    downloads: Number.isFinite(raw.downloads) && raw.downloads >= 0 ? Math.floor(raw.downloads) : 0,
    hearingImpaired: raw.hearingImpaired === true,
    machine: raw.machine === true,
  };
}

export function makeSubtitleStore(dir) {
  const indexFile = path.join(dir, 'index.json');
  let loaded = { stamp: null, entries: [], byId: new Map() };

  function entries() {
    let st;
    try {
      st = fs.statSync(indexFile);
    } catch {
      loaded = { stamp: null, entries: [], byId: new Map() };
      return loaded;
    }
    const stamp = `${st.mtimeMs}:${st.size}`;
    if (stamp === loaded.stamp) return loaded;
    let list = [];
    if (st.size <= MAX_INDEX_BYTES) {
      try {
        const json = JSON.parse(fs.readFileSync(indexFile, 'utf8'));
        if (Array.isArray(json?.subtitles)) list = json.subtitles.slice(0, MAX_ENTRIES).map(entryOf).filter(Boolean);
      } catch (e) {
        console.error(`subtitles: ${indexFile} is not readable: ${e.message}`);
      }
    } else console.error(`subtitles: ${indexFile} is too large`);
    loaded = { stamp, entries: list, byId: new Map(list.map((e) => [e.id, e])) };
    return loaded;
  }

  // q: { query, season, episode, year, tmdb, languages }
  function search(q) {
    const words = normaliseTitle(q.query).split(' ').filter(Boolean);
    const exact = words.join(' ');
    const langs = q.languages?.length ? new Set(q.languages.map((l) => l.toLowerCase())) : null;
    const episodeWanted = q.season !== null && q.episode !== null;
    const hits = entries().entries.filter((e) => {
      if (langs && !langs.has(e.lang)) return false;
      if (episodeWanted ? e.season !== q.season || e.episode !== q.episode : e.episode !== null) return false;
      if (q.tmdb !== null && e.tmdb !== null) return e.tmdb === q.tmdb;
      if (!episodeWanted && q.year !== null && e.year !== null && e.year !== q.year) return false;
      const have = new Set(e.words.split(' '));
      return words.length > 0 && words.every((w) => have.has(w));
    });
    hits.sort((a, b) => (b.words === exact) - (a.words === exact) || b.downloads - a.downloads);
    return hits.slice(0, MAX_RESULTS).map((e) => ({
      id: e.id,
      name: e.name,
      downloads: e.downloads,
      hearingImpaired: e.hearingImpaired,
      machine: e.machine,
      lang: e.lang,
    }));
  }

  // The SubRip text of an entry, or null when there is no such entry or file.
  function text(id) {
    const e = entries().byId.get(id);
    if (!e) return null;
    const file = path.join(dir, e.file);
    try {
      const st = fs.statSync(file);
      if (!st.isFile() || st.size > MAX_FILE_BYTES) return null;
      return fs.readFileSync(file, 'utf8').replace(/^\uFEFF/, '');
    } catch {
      return null;
    }
  }

  return { search, text };
}
