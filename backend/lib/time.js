// The server's clock (microseconds since 1970) and the timestamp texts of the
// HTTP interface. Tests may move the clock forward through the test hooks.
let offsetMs = 0;
let lastMicros = 0;

export function nowMs() {
  return Date.now() + offsetMs;
}

// Strictly increasing, so two writes never carry the same version.
export function nowMicros() {
  const t = Math.max(nowMs() * 1000, lastMicros + 1);
  lastMicros = t;
  return t;
}

export function advanceClock(ms) {
  offsetMs += ms;
}

const pad = (n, w = 2) => String(n).padStart(w, '0');

export function isoFromMicros(us) {
  if (us === null || us === undefined) return null;
  const ms = Math.floor(us / 1000);
  const d = new Date(ms);
  const frac = pad(us - ms * 1000 + (ms - Math.floor(ms / 1000) * 1000) * 1000, 6);
  return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}T${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}.${frac}+00:00`;
}

const ISO = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?)?\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?$/;

// A timestamp text (ISO 8601, with or without zone; no zone means UTC) as
// microseconds, or null when it is not one.
export function microsFromIso(text) {
  if (typeof text !== 'string' || text.length > 64) return null;
  const m = ISO.exec(text.trim());
  if (!m) return null;
  const [, y, mo, d, h = '0', mi = '0', s = '0', frac = '', zone = 'Z'] = m;
  if (+mo < 1 || +mo > 12 || +d < 1 || +d > 31 || +h > 23 || +mi > 59 || +s > 60) return null;
  let ms = Date.UTC(+y, +mo - 1, +d, +h, +mi, +s);
  if (!Number.isFinite(ms)) return null;
  if (zone !== 'Z' && zone !== 'z') {
    const sign = zone[0] === '-' ? -1 : 1;
    const digits = zone.slice(1).replace(':', '');
    ms -= sign * (Number(digits.slice(0, 2)) * 60 + Number(digits.slice(2, 4) || 0)) * 60000;
  }
  return ms * 1000 + Number((frac + '000000').slice(0, 6));
}
