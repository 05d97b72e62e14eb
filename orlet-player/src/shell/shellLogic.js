// The app shell's rules over the loaded catalogue and the user's record:
// search and filtering, continue watching, the home tiles' art, progress
// percentages, channel zapping, the play requests and the top bar's counts.
import { TitleNormalizer } from '../text/titleNormalizer.js';
import { episodeName, episodeProgressKey, progressKey } from '../userdata/userData.js';

const EMPTY = [];

// The live, film and series lists of a library.
export function partsOf(library) {
  if (!library) return { live: EMPTY, movie: EMPTY, series: EMPTY };
  if (library.byPart) return library.byPart;
  const items = library.items ?? EMPTY;
  return {
    live: items.filter((i) => i.type === 'live'),
    movie: items.filter((i) => i.type === 'movie'),
    series: items.filter((i) => i.type === 'series'),
  };
}

// Lower-cased names by item id, built on the first search.
export function makeNameIndex(parts) {
  let index;
  return (item) => {
    if (!index) {
      index = new Map();
      for (const list of [parts.live, parts.movie, parts.series]) {
        for (const it of list) index.set(it.id, String(it.name ?? '').toLowerCase());
      }
    }
    return index.get(item.id) ?? String(item.name ?? '').toLowerCase();
  };
}

export const searchText = (query) => String(query ?? '').trim().toLowerCase();

// While a search runs it covers every group.
export const effectiveGroup = (group, query) => (searchText(query) ? 'all' : group);

// The lists the screens show for the view, group and search text. Lists a
// view does not show are not computed.
export function filterLists({ parts, favorites, view, group, query, nameOf }) {
  const q = searchText(query);
  const fav = new Set(favorites);
  const named = (it) => q === '' || nameOf(it).includes(q);
  const grouped = (it) => group === 'all' || q !== '' || it.categoryId === group;
  const out = { liveChannels: parts.live.filter((it) => grouped(it) && named(it)) };
  if (view === 'home') out.homeFavChannels = parts.live.filter((it) => fav.has(it.id));
  if (view === 'favorites') {
    out.favChannels = parts.live.filter((it) => fav.has(it.id) && named(it));
    out.favPosters = [...parts.movie, ...parts.series].filter((it) => fav.has(it.id) && named(it));
  }
  if (view === 'movie' || view === 'series') {
    out.posters = (view === 'movie' ? parts.movie : parts.series).filter((it) => grouped(it) && named(it));
  }
  return out;
}

export function groupCounts(live) {
  const counts = new Map();
  for (const it of live) counts.set(it.categoryId, (counts.get(it.categoryId) ?? 0) + 1);
  return counts;
}

// min(100, round(position ÷ duration × 100)); none without a usable entry.
export function progressPercent(entry) {
  if (!entry || !(entry.duration > 0) || !Number.isFinite(entry.position)) return undefined;
  return Math.min(100, Math.round((entry.position / entry.duration) * 100));
}

const EPISODE_NAME = /^(.+?)\s·\s(S\d+ E\d+)$/;
export const CONTINUE_LIMIT = 10;

// The home screen's continue-watching cards: this playlist's entries not
// yet 95 % watched, newest first.
export function continueWatching(progress, identity, parts) {
  if (!identity) return [];
  const prefix = `${identity}:`;
  const entries = Object.entries(progress ?? {})
    .filter(([key, e]) => key.startsWith(prefix) && e && e.position / e.duration < 0.95)
    .sort((a, b) => (b[1].updated ?? 0) - (a[1].updated ?? 0))
    .slice(0, CONTINUE_LIMIT);
  const byId = (id) => parts.movie.find((it) => it.id === id) ?? parts.series.find((it) => it.id === id);
  return entries.map(([key, e]) => {
    const id = key.slice(prefix.length);
    let item;
    if (id.startsWith('ep')) {
      const m = EPISODE_NAME.exec(String(e.name ?? ''));
      if (m) item = parts.series.find((s) => s.name === m[1]);
    }
    item ??= byId(id);
    const entry = { key, name: e.name, pct: Math.round((e.position / e.duration) * 100) };
    if (item) entry.item = item;
    return entry;
  });
}

function pickLogos(list, wanted, into = []) {
  for (const it of list) {
    if (into.length >= wanted) break;
    if (it.logo && !into.includes(it.logo)) into.push(it.logo);
  }
  return into;
}

// The pictures of the home screen's section tiles.
export function homeArt(favChannels, parts) {
  const live = pickLogos(favChannels, 4);
  if (live.length < 4) pickLogos(parts.live.slice(0, 400), 4, live);
  return {
    live,
    movie: pickLogos(parts.movie.slice(0, 200), 1)[0],
    series: pickLogos(parts.series.slice(0, 200), 1)[0],
  };
}

// The channel `step` places from the playing one, wrapping around; none
// when the playing channel is not in the list.
export function zapTarget(list, channelId, step) {
  const i = list.findIndex((c) => c.id === channelId);
  if (i < 0 || list.length === 0) return undefined;
  return list[(i + step + list.length) % list.length];
}

export function channelRequest(channel) {
  return {
    url: channel.url,
    title: channel.name,
    label: TitleNormalizer.channelName(channel.name).name,
    art: channel.logo,
    live: true,
    channelId: channel.id,
  };
}

// Throws when the provider's time zone is unknown to the page (the address
// writes the start in that zone).
export function catchupRequest(client, channel, programme) {
  return {
    url: client.catchupUrl(channel.streamId, programme.start, programme.stop),
    title: programme.title,
    subtitle: `${TitleNormalizer.channelName(channel.name).name} · Replay`,
  };
}

export function filmRequest(identity, film) {
  return {
    url: film.url,
    title: film.name,
    label: TitleNormalizer.titleName(film.name).title,
    art: film.logo,
    progressKey: progressKey(identity, film.id),
    tmdb: film.tmdb,
  };
}

export function episodeRequest(identity, series, episode) {
  return {
    url: episode.url,
    title: episodeName(series.name, episode.season, episode.episode),
    label: episodeName(TitleNormalizer.titleName(series.name).title, episode.season, episode.episode),
    subtitle: episode.title,
    art: series.logo,
    progressKey: episodeProgressKey(identity, episode.id),
    tmdb: episode.tmdb,
  };
}

const COUNT_WORDS = { live: ['channel', 'channels'], movie: ['title', 'titles'], series: ['show', 'shows'] };

// "<n> channels" beside the title of Live TV, Movies and Series.
export function countText(view, n) {
  const words = COUNT_WORDS[view];
  if (!words || !(n >= 1)) return undefined;
  return `${n.toLocaleString()} ${n === 1 ? words[0] : words[1]}`;
}
