// The playlist form's rules: which source a filled-in form makes, and the
// checks of a chosen playlist file before it is read.
import { randomUuid } from '../account/randomUuid.js';
import { NOT_M3U } from '../catalogue/m3u.js';

export const DEFAULT_NAME = 'My playlist';
export const NO_FILE = 'Choose a .m3u file first.';
export const LOAD_FAILED = 'Could not load this playlist.';
// A playlist file is read whole into the page (and kept in IndexedDB); a
// file far beyond any real playlist is refused before it is read.
export const MAX_FILE_BYTES = 512 * 1024 * 1024;
export const TOO_LARGE = 'This file is too large to be a playlist.';
// Text never holds NUL bytes; the start of a file shows whether it is text
// without reading all of it.
const SNIFF_BYTES = 65536;

const SCHEME = /^([a-z][a-z0-9+.-]*):\/\//i;

// An address typed without a scheme is a web address: without one the page
// would fetch it from its own origin. A scheme typed in capitals is written
// in lower case, as the helper's routes expect.
export function webAddress(text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return '';
  const m = SCHEME.exec(trimmed);
  if (!m) return `http://${trimmed}`;
  return `${m[1].toLowerCase()}${trimmed.slice(m[1].length)}`;
}

const nameOr = (name, fallback) => {
  const trimmed = String(name ?? '').trim();
  return trimmed === '' ? fallback : trimmed;
};

function withGuide(source, guide) {
  const epgUrl = webAddress(guide);
  if (epgUrl) source.epgUrl = epgUrl;
  return source;
}

// The source of the Xtream Codes or M3U link tab. The password is kept
// exactly as typed.
export function makeSource(tab, fields, id = randomUuid()) {
  if (tab === 'xtream') {
    return {
      kind: 'xtream',
      id,
      name: nameOr(fields.name, DEFAULT_NAME),
      server: String(fields.server ?? '').trim(),
      username: String(fields.username ?? '').trim(),
      password: String(fields.password ?? ''),
    };
  }
  if (tab === 'm3u') {
    return withGuide({ kind: 'm3u', id, name: nameOr(fields.name, DEFAULT_NAME), url: webAddress(fields.url) }, fields.guide);
  }
  throw new Error(`No source is made from the ${tab} tab this way.`);
}

export function makeFileSource(fields, fileName, text, id = randomUuid()) {
  return withGuide({ kind: 'm3u-file', id, name: nameOr(fields.name, fileName || DEFAULT_NAME), text }, fields.guide);
}

// The whole text of a chosen playlist file. A file that is not text fails
// as any other non-playlist does; one beyond any real playlist's size is
// refused before it is read.
export async function readPlaylistText(file) {
  if (!file) throw new Error(NO_FILE);
  if (file.size > MAX_FILE_BYTES) throw new Error(TOO_LARGE);
  const head = new Uint8Array(await file.slice(0, SNIFF_BYTES).arrayBuffer());
  if (head.includes(0)) throw new Error(NOT_M3U);
  return file.text();
}
