// The player's settings that outlive a player: volume, mute, picture fit,
// preferred audio and subtitle languages, subtitle look and the language of
// the last online subtitle search. One JSON record in local storage.
import { makeKeyValueStore } from '../storage/keyValueStore.js';

export const PLAYER_PREFS_KEY = 'brellowind.player.v1';

export const DEFAULT_PREFS = Object.freeze({
  volume: 1,
  muted: false,
  fit: 'contain',
  audioLang: '',
  subLang: '',
  subSize: 'm',
  subBg: 'shadow',
  onlineLang: '',
});

const oneOf = (value, allowed, fallback) => (allowed.includes(value) ? value : fallback);
const shortText = (value) => (typeof value === 'string' ? value.slice(0, 12) : '');

export function cleanPrefs(raw) {
  const r = { ...DEFAULT_PREFS, ...(raw && typeof raw === 'object' && !Array.isArray(raw) ? raw : {}) };
  const volume = typeof r.volume === 'number' && Number.isFinite(r.volume) ? r.volume : 0;
  return {
    volume: Math.min(1, Math.max(0, volume)),
    muted: Boolean(r.muted),
    fit: oneOf(r.fit, ['contain', 'cover', 'fill'], 'contain'),
    audioLang: shortText(r.audioLang),
    subLang: shortText(r.subLang),
    subSize: oneOf(r.subSize, ['s', 'm', 'l'], 'm'),
    subBg: oneOf(r.subBg, ['shadow', 'box'], 'shadow'),
    onlineLang: shortText(r.onlineLang),
  };
}

const defaultStore = makeKeyValueStore();

export function loadPlayerPrefs(store = defaultStore) {
  const text = store.get(PLAYER_PREFS_KEY);
  if (text === undefined) return cleanPrefs({});
  try {
    return cleanPrefs(JSON.parse(text));
  } catch {
    return cleanPrefs({});
  }
}

export function savePlayerPrefs(prefs, store = defaultStore) {
  store.set(PLAYER_PREFS_KEY, JSON.stringify(cleanPrefs(prefs)));
}
