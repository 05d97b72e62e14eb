// Announcements: which notice this device shows, and the notices the user
// closed (kept on the device, newest last, at most 50).
export const DISMISSED_KEY = 'orlet.notices.dismissed.v1';
const KEEP = 50;

export function readDismissed(kv) {
  try {
    const list = JSON.parse(kv.get(DISMISSED_KEY) ?? '[]');
    return Array.isArray(list) ? list.filter((id) => typeof id === 'number') : [];
  } catch {
    return [];
  }
}

export function dismissNotice(kv, id) {
  const list = readDismissed(kv).filter((d) => d !== id);
  list.push(id);
  kv.set(DISMISSED_KEY, JSON.stringify(list.slice(-KEEP)));
}

// The newest notice that is not dismissed and is meant for this platform
// (no platform list means every platform).
export function chooseNotice(rows, dismissed, platform) {
  if (!Array.isArray(rows)) return undefined;
  const mine = platform || 'web';
  const closed = new Set(dismissed);
  const sorted = rows.filter((n) => n && typeof n.id === 'number').sort((a, b) => b.id - a.id);
  return sorted.find(
    (n) =>
      !closed.has(n.id) &&
      (!Array.isArray(n.platforms) || n.platforms.length === 0 || n.platforms.includes(mine)),
  );
}

// A notice's link is shown as a link only when it is a web address: anything
// else (javascript:, data:, a bare path) is no link.
export function noticeLink(link) {
  if (typeof link !== 'string' || !/^https?:\/\//i.test(link)) return undefined;
  try {
    const url = new URL(link);
    return url.protocol === 'http:' || url.protocol === 'https:' ? link : undefined;
  } catch {
    return undefined;
  }
}

// The link as the bar writes it: without "https://" and one trailing "/".
export function noticeLinkText(link) {
  return link.replace(/^https:\/\//, '').replace(/\/$/, '');
}
