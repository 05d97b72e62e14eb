// How a playlist is described in settings: its kind, its place, and the
// provider's account terms.
import { dayMonthYear } from '../linking/display.js';

const DAY = 86400000;
const SCHEME = /^https?:\/\//i;
export const PLACE_LENGTH = 48;

// Words that start the provider paths whose next two segments are the user
// name and the password (/live/USER/PASS/1.ts, /playlist/USER/PASS/m3u).
const CREDENTIAL_PATHS = new Set(['live', 'movie', 'series', 'timeshift', 'playlist']);
const ADDRESS = /^([a-z][a-z0-9+.-]*:\/\/)?([^/?#]*)([^?#]*)(\?[^#]*)?(#.*)?$/i;

// A provider address as shown on screen: a user name and password in it
// (before the host, in such a path, or as query values) become "***".
export function hideCredentials(address) {
  const m = ADDRESS.exec(String(address ?? ''));
  if (!m) return '***';
  const [, scheme = '', authority, path, query = ''] = m;
  const at = authority.lastIndexOf('@');
  const host = at >= 0 ? `***@${authority.slice(at + 1)}` : authority;
  const segments = path.split('/');
  if (CREDENTIAL_PATHS.has((segments[1] ?? '').toLowerCase())) {
    for (const i of [2, 3]) if (i < segments.length - 1 && segments[i] !== '') segments[i] = '***';
  }
  const shownQuery = query
    ? `?${query
        .slice(1)
        .split('&')
        .map((pair) => {
          const eq = pair.indexOf('=');
          return eq < 0 ? pair : `${pair.slice(0, eq)}=***`;
        })
        .join('&')}`
    : '';
  return `${scheme}${host}${segments.join('/')}${shownQuery}`;
}

export const kindLabel = (source) => (source?.kind === 'xtream' ? 'Xtream Codes' : 'M3U');

export function placeOf(source) {
  if (source?.kind === 'xtream') return hideCredentials(String(source.server ?? '')).replace(SCHEME, '');
  if (source?.kind === 'm3u') return hideCredentials(String(source.url ?? '')).replace(SCHEME, '').slice(0, PLACE_LENGTH);
  return 'File on this device';
}

export function expiryText(expires) {
  return typeof expires === 'number' && Number.isFinite(expires) ? `Expires ${dayMonthYear(expires)}` : undefined;
}

export function screensText(limit) {
  if (typeof limit !== 'number' || !Number.isFinite(limit) || limit === 0) return undefined;
  return `${limit} ${limit === 1 ? 'screen' : 'screens'} at once`;
}

// Whole days left, rounded up, never below 0.
export function daysLeft(expires, now) {
  return Math.max(0, Math.ceil((expires - now) / DAY));
}
