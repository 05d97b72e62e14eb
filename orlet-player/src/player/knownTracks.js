// What the page learned of converted films' tracks, kept across starts: a
// film resumed after the program restarts can then ask for its remembered
// audio and subtitle choice in its first /remux/ request instead of a second
// conversion after the first answer. Only what the choice needs is kept
// (language and the default/forced/text flags), under a hash of the film's
// address, so no provider login reaches storage; a hash collision only costs
// the second request the page would have made anyway. Bounded: the films
// used longest ago are forgotten first.
import { makeKeyValueStore } from '../storage/keyValueStore.js';

export const KNOWN_TRACKS_KEY = 'brellowind.remuxTracks.v1';
const MAX_FILMS = 64;
const MAX_TRACKS = 64;

// FNV-1a, 32 bits twice (two offsets) for a 64-bit key in base 36.
export function addressKey(address) {
  let a = 0x811c9dc5;
  let b = 0x01000193 ^ 0x5bd1e995;
  for (let i = 0; i < address.length; i++) {
    const c = address.charCodeAt(i);
    a = Math.imul(a ^ c, 0x01000193) >>> 0;
    b = Math.imul(b ^ c, 0x01000193) >>> 0;
  }
  return a.toString(36) + '.' + b.toString(36);
}

const lang = (v) => (typeof v === 'string' ? v.slice(0, 12) : undefined);
const list = (v) => (Array.isArray(v) ? v.slice(0, MAX_TRACKS) : []);

// The part of a track list the first choice reads, cleaned.
export function choiceShape(tracks) {
  return {
    audio: list(tracks?.audio).map((t) => ({ lang: lang(t?.lang), default: t?.default === true })),
    subs: list(tracks?.subs).map((t) => ({ lang: lang(t?.lang), forced: t?.forced === true, text: t?.text === true })),
  };
}

function load(store) {
  try {
    const raw = JSON.parse(store.get(KNOWN_TRACKS_KEY) ?? '[]');
    return Array.isArray(raw) ? raw.filter((e) => Array.isArray(e) && typeof e[0] === 'string').slice(-MAX_FILMS) : [];
  } catch {
    return [];
  }
}

export function makeKnownTracks(store = makeKeyValueStore()) {
  return {
    get(address) {
      const found = load(store).find(([key]) => key === addressKey(address));
      return found ? choiceShape(found[1]) : null;
    },
    remember(address, tracks) {
      const key = addressKey(address);
      const entries = load(store).filter(([k]) => k !== key);
      entries.push([key, choiceShape(tracks)]);
      store.set(KNOWN_TRACKS_KEY, JSON.stringify(entries.slice(-MAX_FILMS)));
    },
  };
}
