// Display rules of the welcome, linking and account screens: how codes and
// keys are written, the poster wall's names, the phone wording and dates.

// The welcome screen's poster wall: tile i carries name i modulo 32.
export const POSTER_NAMES = [
  'Night drive', 'Blue hour', 'Deep sea', 'Orbit', 'Lantern', 'Tidal', 'Aurora', 'Harbor',
  'Midnight', 'Comet', 'Drift', 'Echo', 'Northern', 'Haze', 'Glass', 'Signal',
  'Dune', 'Halo', 'Ember', 'Tundra', 'Riviera', 'Nebula', 'Canyon', 'Fjord',
  'Polar', 'Velvet', 'Coastline', 'Static', 'Afterglow', 'Lighthouse', 'Monsoon', 'Sable',
];

export const WALL_TILES = 64;
export const WALL_COLUMNS = 8;

// A pairing code reads as two groups of three: ABC123 shows as "ABC 123".
export function formatCode(code) {
  const text = String(code ?? '');
  if (text.length <= 3) return text;
  return `${text.slice(0, 3)} ${text.slice(3, 6)}`;
}

// A web key reads with a blank after its fourth character.
export function formatWebKey(key) {
  const text = String(key ?? '');
  if (text.length <= 4) return text;
  return `${text.slice(0, 4)} ${text.slice(4)}`;
}

// The device key is a credential for the web-management page: it is shown
// as dots, in the same grouping, until the user asks to see it.
export function maskedWebKey(key) {
  return formatWebKey(String(key ?? '').replace(/./gu, '•'));
}

export function isTelevision(doc = globalThis.document) {
  return doc?.documentElement?.classList.contains('tv') ?? false;
}

// A phone shows no QR code (the page is already on the phone) and asks to
// tap the link instead of scanning it. A television is never a phone.
export function isPhone(television, userAgent) {
  return !television && /Android|iPhone|iPad|Mobile/i.test(String(userAgent ?? ''));
}

// Written out here: ICU's British English names September "Sept", and its
// data differs between engines.
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// A date (local time) as day, short month name and year, in British English:
// 5 Mar 2026. Unreadable dates give the empty text.
export function dayMonthYear(value) {
  const date = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(date.getTime())) return '';
  return `${date.getDate()} ${MONTHS[date.getMonth()]} ${date.getFullYear()}`;
}
