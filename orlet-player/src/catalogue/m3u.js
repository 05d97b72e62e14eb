// M3U playlists, whole or as they stream in. Only the unfinished last line is
// kept between pieces, so a playlist of tens of megabytes is parsed as it
// arrives.
import { cyrb53 } from './cyrb53.js';

export const NOT_M3U = 'This file is not an M3U playlist.';

// A name is tried only where a run of name characters begins, so that a long
// run without "=" costs its length once rather than once per character.
const ATTRIBUTE = /(?<![\w-])([\w-]+)="([^"]*)"/g;
const FILM_ADDRESS = /\.(mp4|mkv|avi|mov)(\?|$)/i;
const FILM_GROUP = /^(vod|movies?|films?)\b/i;
const WEB_ADDRESS = /^https?:\/\//i;
const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;
const VOLATILE_KEYS = new Set([
  'token', 'auth', 'md5', 'e', 'exp', 'expires', 'sig', 'signature', 'wmsauthsign', 'hdnts',
]);
const SLICE = 1048576;

function attributesOf(line) {
  const out = {};
  ATTRIBUTE.lastIndex = 0;
  for (let m; (m = ATTRIBUTE.exec(line)) !== null; ) out[m[1].toLowerCase()] = m[2];
  return out;
}

// The text after the first comma outside double quotes, or "Untitled".
function titleOf(line) {
  let quoted = false;
  for (let i = 0; i < line.length; i++) {
    const c = line.charCodeAt(i);
    if (c === 34) quoted = !quoted;
    else if (c === 44 && !quoted) return line.slice(i + 1).trim();
  }
  return 'Untitled';
}

// Signature and expiry keys change on every download; without them an address
// keeps its id, so favourites and progress stay attached.
export function withoutVolatileKeys(address) {
  const q = address.indexOf('?');
  if (q < 0) return address;
  const kept = address
    .slice(q + 1)
    .split('&')
    .filter((pair) => {
      const eq = pair.indexOf('=');
      return !VOLATILE_KEYS.has((eq < 0 ? pair : pair.slice(0, eq)).toLowerCase());
    });
  // Empty pairs ("?&token=1") alone leave nothing worth a "?".
  return kept.some((pair) => pair !== '') ? `${address.slice(0, q)}?${kept.join('&')}` : address.slice(0, q);
}

function parses(address) {
  try {
    new URL(address);
    return true;
  } catch {
    return false;
  }
}

// Some playlists list several guides in one attribute, separated by commas:
// the first that is an http(s) address is taken. A value with none such is
// kept as written.
function guideAddressOf(attrs) {
  for (const value of [attrs['x-tvg-url'], attrs['url-tvg']]) {
    for (const candidate of (value ?? '').split(',')) {
      const address = candidate.trim();
      if (WEB_ADDRESS.test(address) && parses(address)) return address;
    }
  }
  return attrs['x-tvg-url'] || attrs['url-tvg'] || undefined;
}

function readableNumber(text) {
  if (text === undefined || text === '') return undefined;
  const n = Number(text);
  return Number.isFinite(n) && n !== 0 ? n : undefined;
}

// The helper's stream proxy rewrites every address line of a playlist it
// relays into "{helper path}?url={address}". Item ids, volatile keys and the
// cached addresses must see the provider's own address (the helper's token
// changes at every start), so such lines are read back.
function helperRoutePrefix(helper) {
  if (!helper) return null;
  try {
    return `${new URL(helper, 'http://localhost/').pathname}?url=`;
  } catch {
    return null;
  }
}

// "HTTP://…" as "http://…": the helper's relay writes the scheme in lower
// case, so a playlist read from a file or through the helper gives an entry
// the same address and id; the helper's routes take lower-case schemes only.
function withLowerScheme(address) {
  const m = SCHEME.exec(address);
  return m ? m[0].toLowerCase() + address.slice(m[0].length) : address;
}

export class M3uParser {
  // `helper`: the helper value the playlist was downloaded through, if any.
  constructor(helper) {
    this.routePrefix = helperRoutePrefix(helper);
    this.categories = new Map();
    this.items = [];
    this.seen = new Map();
    this.pending = null;
    this.marker = false;
    this.header = false;
    this.epgUrl = undefined;
    this.rest = '';
  }

  push(piece) {
    let nl = piece.indexOf('\n');
    if (nl < 0) {
      this.rest += piece;
      return;
    }
    this.line(this.rest + piece.slice(0, nl));
    this.rest = '';
    let start = nl + 1;
    while ((nl = piece.indexOf('\n', start)) >= 0) {
      this.line(piece.slice(start, nl));
      start = nl + 1;
    }
    this.rest = piece.slice(start);
  }

  end() {
    this.line(this.rest);
    this.rest = '';
    if (!this.marker) throw new Error(NOT_M3U);
    const library = { categories: [...this.categories.values()], items: this.items };
    if (this.epgUrl) library.epgUrl = this.epgUrl;
    return library;
  }

  line(raw) {
    const line = raw.trim();
    if (line === '') return;
    if (line.startsWith('#EXTM3U')) {
      this.marker = true;
      if (!this.header) {
        this.header = true;
        this.epgUrl = guideAddressOf(attributesOf(line));
      }
    } else if (line.startsWith('#EXTINF')) {
      this.marker = true;
      this.pending = { attrs: attributesOf(line), title: titleOf(line), group: undefined };
    } else if (line.startsWith('#EXTGRP:')) {
      if (this.pending) this.pending.group = line.slice(8).trim();
    } else if (line.startsWith('#') || !this.pending) {
      // other directives, and addresses without an entry
    } else {
      this.addItem(this.pending, withLowerScheme(this.providerAddress(line)));
      this.pending = null;
    }
  }

  providerAddress(line) {
    if (!this.routePrefix || !line.startsWith(this.routePrefix)) return line;
    return new URLSearchParams(line.slice(this.routePrefix.length - 4)).get('url') || line;
  }

  addItem({ attrs, title, group: extgrp }, url) {
    const group = attrs['group-title'] || extgrp || 'Uncategorised';
    const type = FILM_ADDRESS.test(url) || FILM_GROUP.test(group) ? 'movie' : 'live';
    let category = this.categories.get(`${type}:${group}`);
    if (!category) {
      category = { id: `${type}:${group}`, name: group, type };
      this.categories.set(category.id, category);
    }
    const categoryId = category.id; // one shared text for every item of the group
    const base = `u${cyrb53(withoutVolatileKeys(url))}`;
    const repeats = this.seen.get(base) ?? 0;
    this.seen.set(base, repeats + 1);
    const item = {
      id: repeats ? `${base}~${repeats}` : base,
      type,
      name: title || attrs['tvg-name'] || '',
      categoryId,
      url,
    };
    if (attrs['tvg-logo']) item.logo = attrs['tvg-logo'];
    if (type === 'live') {
      if (attrs['tvg-id']) item.epgId = attrs['tvg-id'];
      const days = readableNumber(attrs['catchup-days'] || attrs.timeshift);
      if (days !== undefined) item.catchupDays = days;
    }
    this.items.push(item);
  }
}

export function parseM3uText(text, helper) {
  const parser = new M3uParser(helper);
  parser.push(text);
  return parser.end();
}

const yieldToPage = () => new Promise((resolve) => setTimeout(resolve, 0));

// Parses a response as it arrives, reporting the bytes received so far.
export async function parseM3uResponse(response, onProgress, helper) {
  const parser = new M3uParser(helper);
  const reader = response.body?.getReader?.();
  if (reader) {
    const decoder = new TextDecoder('utf-8');
    let received = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      received += value.byteLength;
      parser.push(decoder.decode(value, { stream: true }));
      onProgress?.(received);
    }
    parser.push(decoder.decode());
    return parser.end();
  }
  const text = await response.text();
  onProgress?.(text.length);
  for (let i = 0; i < text.length; i += SLICE) {
    if (i > 0) await yieldToPage();
    parser.push(text.slice(i, i + SLICE));
  }
  return parser.end();
}
