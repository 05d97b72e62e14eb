// The arithmetic of the converted-stream feeder, apart from any browser
// object: buffered ranges, how far the buffer reaches ahead, when old media
// is evicted, how a full buffer lowers the ahead limit, and the request
// address of each /remux/ read.

// Seconds before a range's start that still count as inside it: a position
// just before the first frame of a new stream is covered by that stream.
export const RANGE_SLACK = 0.5;

// A TimeRanges object (or a list of pairs) as a list of [start, end].
export function rangeList(timeRanges) {
  if (!timeRanges) return [];
  if (Array.isArray(timeRanges)) return timeRanges;
  const out = [];
  for (let i = 0; i < timeRanges.length; i++) out.push([timeRanges.start(i), timeRanges.end(i)]);
  return out;
}

const holds = ([start, end], position) => position >= start - RANGE_SLACK && position <= end;

export function isBuffered(ranges, position) {
  return ranges.some((r) => holds(r, position));
}

// Seconds buffered past `position` in the range that holds it; 0 when none does.
export function aheadOf(ranges, position) {
  const r = ranges.find((range) => holds(range, position));
  return r ? r[1] - position : 0;
}

// The start of the range that begins just after `position` (within the
// slack) when no range holds the position itself: a stream whose first frame
// lies a few milliseconds after its start time leaves such a gap, and some
// web views wait at it for ever. Only once a second of media lies past it:
// moving while the first fragment is still being added upsets them too.
export function gapEnd(ranges, position) {
  if (ranges.some(([s, e]) => position >= s && position <= e)) return null;
  const next = ranges.find(([s, e]) => s > position && s - position <= RANGE_SLACK && e - s >= 1);
  return next ? next[0] : null;
}

// Where the element should move once a new stream holds its position, so
// that it decodes its picture afresh from the stream's key frame: the
// position, or the start of the range that begins just after it. Only once a
// second of media lies past it (or the stream has ended): a shorter piece
// may be part of a fragment still being added. Null while no range holds it.
export function landing(ranges, position, ended) {
  const r = ranges.find((range) => holds(range, position));
  if (!r || !(r[1] >= position + 1 || ended)) return null;
  return Math.max(position, r[0]);
}

// Whether old media can be evicted now, and whether the pump should do so
// before appending: media older than the behind window goes in steps of more
// than a second, and the pump evicts by itself once the oldest media lies
// more than `gap` seconds before that point.
export function evictionPlan({ ranges, position, behind, lastEviction, gap }) {
  const point = position - behind;
  const possible = ranges.length > 0 && ranges[0][0] < point && point > lastEviction + 1;
  return { point, possible, now: possible && ranges[0][0] < point - gap };
}

// The ahead limit after the buffer refused an append: what fits, less a
// margin, never below 8 s.
export function shrunkAheadLimit(limit, ahead) {
  return Math.max(8, Math.min(limit, ahead - 5));
}

// A seek needs a new stream unless its position is buffered or lies within
// a second of where the running stream started.
export function seekNeedsRequest(ranges, position, requestedStart) {
  return !isBuffered(ranges, position) && Math.abs(position - requestedStart) > 1;
}

// The address of one request: the /remux/ address, then the keys of this
// read in the order t, a, s, d, next.
export function requestAddress(base, { start, audio, subtitle, chunk, next }) {
  let url = `${base}&t=${start.toFixed(2)}&a=${audio}`;
  if (subtitle >= 0) url += `&s=${subtitle}`;
  if (chunk) url += `&d=${chunk}`;
  if (next) url += `&next=${encodeURIComponent(next)}`;
  return url;
}

// The /subs/ address of a stream: its first "/remux/" made "/subs/", cut at "?".
export function subsBase(remuxAddress) {
  const swapped = remuxAddress.replace('/remux/', '/subs/');
  const q = swapped.indexOf('?');
  return q < 0 ? swapped : swapped.slice(0, q);
}

// `X-Tracks`: form-encoded JSON; anything unreadable gives null.
export function decodeTrackList(header) {
  if (!header) return null;
  try {
    const list = JSON.parse(decodeURIComponent(header.replace(/\+/g, ' ')));
    return list && typeof list === 'object' ? list : null;
  } catch {
    return null;
  }
}

// The status line's picture of the buffered ranges.
export function rangesText(ranges) {
  if (ranges.length === 0) return 'none';
  return ranges.map(([s, e]) => `${Math.round(s)}-${Math.round(e)}`).join(' ');
}
