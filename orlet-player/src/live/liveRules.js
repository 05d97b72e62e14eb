// The live TV screen's rules that need no document: programme progress and
// time left, quality tags, the gathering of channel groups into sections by
// their prefix, the names the group pills show, the guide window and
// catch-up.
import { TitleNormalizer } from '../text/titleNormalizer.js';

const MINUTE = 60000;
const HOUR = 60 * MINUTE;
export const GUIDE_BEFORE = 24 * HOUR;
export const GUIDE_AFTER = 12 * HOUR;

// The share of a programme that has been on air at `now`, 0 to 100.
export function programmeProgress(programme, now) {
  const span = programme.stop - programme.start;
  if (!(span > 0)) return now >= programme.stop ? 100 : 0;
  return Math.min(100, Math.max(0, Math.round(((now - programme.start) / span) * 100)));
}

// "61 min left" up to three hours, then whole hours.
export function timeLeftText(ms) {
  const m = Math.max(1, Math.ceil(ms / MINUTE));
  return m <= 180 ? `${m} min left` : `${Math.round(m / 60)} h left`;
}

export function isQualityTag(text) {
  return /^(?:4K|8K|UHD)$/i.test(String(text ?? ''));
}

// Each category with its provider name and the name and prefix of the group
// parse; the rail and the pills of one category list share one parse.
const entriesOf = new WeakMap();

export function groupEntries(categories) {
  if (!categories) return [];
  let entries = entriesOf.get(categories);
  if (!entries) {
    entries = parseGroups(categories);
    entriesOf.set(categories, entries);
  }
  return entries;
}

function parseGroups(categories) {
  return categories.map((c) => {
    const { name, prefix } = TitleNormalizer.groupName(c.name);
    const entry = { id: c.id, raw: c.name, name };
    if (prefix !== undefined) entry.prefix = prefix;
    return entry;
  });
}

// Entries that share a prefix with at least one other entry form a section
// (in order of the prefix's first appearance); the rest stay loose, in
// category order.
export function groupSections(categories) {
  const entries = groupEntries(categories);
  const byPrefix = new Map();
  for (const e of entries) {
    if (e.prefix === undefined) continue;
    if (!byPrefix.has(e.prefix)) byPrefix.set(e.prefix, []);
    byPrefix.get(e.prefix).push(e);
  }
  const sections = [];
  for (const [prefix, items] of byPrefix) if (items.length > 1) sections.push({ prefix, items });
  const inSection = new Set(sections.flatMap((s) => s.items));
  return { entries, sections, loose: entries.filter((e) => !inSection.has(e)) };
}

// The names the pills show: where two entries share a name, the ones with a
// prefix say which is which ("UK · News").
export function displayedGroupNames(entries) {
  const counts = new Map();
  for (const e of entries) counts.set(e.name, (counts.get(e.name) ?? 0) + 1);
  return entries.map((e) =>
    counts.get(e.name) > 1 && e.prefix !== undefined ? { ...e, name: `${e.prefix} · ${e.name}` } : e,
  );
}

// Prefixes show on the pills only when the groups carry more than one
// distinct prefix (no prefix counting as one more value).
export function showsPrefixes(entries) {
  return new Set(entries.map((e) => e.prefix ?? null)).size > 1;
}

// The pill's tooltip: the provider's name when it says more than the pill.
export function pillTooltip(raw, shown) {
  return raw !== shown || shown.length > 24 ? raw : undefined;
}

// The programmes of the detail pane's guide: from a day back to twelve hours
// ahead.
export function guideWindow(programmes, now) {
  if (!programmes?.length) return [];
  return programmes.filter((p) => p.stop > now - GUIDE_BEFORE && p.start < now + GUIDE_AFTER);
}

export function programmeState(programme, now) {
  if (programme.stop <= now) return 'past';
  return programme.start <= now ? 'on-air' : 'future';
}

// A channel's past programmes can be replayed through the Xtream catch-up
// address only.
export function canCatchUp(channel, xtream) {
  return Boolean(channel?.catchupDays && xtream && channel.streamId !== undefined && channel.streamId !== null);
}

export const rowDistance = (index, selectedIndex) => Math.min(4, Math.abs(index - Math.max(0, selectedIndex)));

export const numberFormat = new Intl.NumberFormat();

// "1 channel", "12,480 channels": the unit loses its final "s" for one.
export function countText(count, unit) {
  return `${numberFormat.format(count)} ${count === 1 ? unit.replace(/s$/, '') : unit}`;
}

// The guide's programmes of a channel (the guide is a map from the guide
// channel id).
export function programmesOf(epg, channel) {
  if (!epg || !channel?.epgId) return undefined;
  return typeof epg.get === 'function' ? epg.get(channel.epgId) : epg[channel.epgId];
}
