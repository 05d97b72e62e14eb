// What the films and series screens show of a title, and which episode the
// series page offers to play.
import { TitleNormalizer } from '../text/titleNormalizer.js';
import { isQualityTag } from '../live/liveRules.js';

// "7.3" for a rating of 7.25; none for 0 or a rating that is no number.
export function ratingText(rating) {
  if (rating === undefined || rating === null || rating === '') return undefined;
  const value = Number(String(rating).trim());
  return Number.isFinite(value) && value > 0 ? value.toFixed(1) : undefined;
}

// The cleaned title, the year (a film's own year first), the rating (films)
// and the chips (tag, quality) of an item.
export function titleFacts(item) {
  const t = TitleNormalizer.titleName(item?.name);
  const ownYear = item?.type === 'movie' && item.year !== undefined && item.year !== null ? String(item.year).trim() : '';
  const facts = { title: t.title, raw: t.raw, year: ownYear || t.year };
  if (item?.type === 'movie') facts.rating = ratingText(item.rating);
  const chips = [];
  if (t.tag) chips.push({ text: t.tag, className: 'chip' });
  if (t.quality) chips.push({ text: t.quality, className: isQualityTag(t.quality) ? 'chip q uhd' : 'chip q' });
  facts.chips = chips;
  return facts;
}

// The series page's rounded percentage, min(100, round(position ÷ duration × 100)).
export function roundedPercent(entry) {
  if (!entry || !(entry.duration > 0)) return undefined;
  return Math.min(100, Math.round((entry.position / entry.duration) * 100));
}

export function seasonsOf(episodes) {
  const seen = [];
  for (const e of episodes ?? []) if (!seen.includes(e.season)) seen.push(e.season);
  return seen;
}

export const episodeMark = (e) => `S${e.season} E${e.episode}`;

// The episode the play button offers, and its text. `progressOf(episode)`
// gives {pct, updated} or nothing. The last watched episode (latest update)
// is resumed below 95 %; from 95 % on the one after it is offered; with
// nothing watched, or the last episode finished, the first.
export function resumeTarget(episodes, progressOf) {
  if (!episodes?.length) return { target: undefined, text: 'Play' };
  let last;
  let lastAt = -Infinity;
  let lastIndex = -1;
  episodes.forEach((e, i) => {
    const p = progressOf?.(e);
    if (p && p.updated > lastAt) {
      last = { episode: e, pct: p.pct };
      lastAt = p.updated;
      lastIndex = i;
    }
  });
  if (last && last.pct !== undefined && last.pct < 95) {
    return { target: last.episode, text: `Resume ${episodeMark(last.episode)}` };
  }
  if (last && last.pct >= 95 && episodes[lastIndex + 1]) {
    const next = episodes[lastIndex + 1];
    return { target: next, text: `Play ${episodeMark(next)}` };
  }
  return { target: episodes[0], text: 'Play' };
}
