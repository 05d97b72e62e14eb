// The home screen's texts: the section tiles' sub-texts and the parts of a
// continue-watching card.
import { numberFormat } from '../live/liveRules.js';

const plural = (n, one, many) => `${numberFormat.format(n)} ${n === 1 ? one : many}`;

// `loading` is the part's percentage while it loads (−1 failed, 100 or
// undefined not loading). A count not known yet (undefined) with nothing
// loading is not 0: the part is still being read from this device.
function partSub(count, loading, one, many) {
  if (!count && typeof loading === 'number' && loading >= 0 && loading < 100) return `Loading… ${loading}%`;
  if (count === undefined && loading === undefined) return 'Loading…';
  return plural(count ?? 0, one, many);
}

export function homeTiles(counts = {}, loading = {}, favouriteCount = 0) {
  return [
    {
      id: 'live',
      icon: 'tv',
      label: 'Live TV',
      sub: partSub(counts.live, loading.live, 'channel', 'channels'),
      extra: favouriteCount > 0 ? `${numberFormat.format(favouriteCount)} favorite${favouriteCount === 1 ? '' : 's'}` : undefined,
    },
    { id: 'movie', icon: 'film', label: 'Movies', sub: partSub(counts.movie, loading.movie, 'title', 'titles') },
    { id: 'series', icon: 'series', label: 'Series', sub: partSub(counts.series, loading.series, 'show', 'shows') },
  ];
}

const EPISODE = /^(.+?)\s·\s(S\d+ E\d+)$/;

// "Dark · S2 E5" is an episode of Dark; any other name is a film's (or a
// series') own.
export function splitEpisodeName(name) {
  const m = EPISODE.exec(String(name ?? ''));
  return m ? { series: m[1], mark: m[2] } : { series: undefined, mark: undefined };
}

// The first continue-watching entry whose item has a picture.
export function featuredEntry(entries) {
  return (entries ?? []).find((e) => e.item?.logo);
}
