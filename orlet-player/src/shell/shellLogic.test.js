import { describe, expect, it } from 'vitest';
import {
  continueWatching,
  countText,
  effectiveGroup,
  episodeRequest,
  filmRequest,
  filterLists,
  homeArt,
  makeNameIndex,
  partsOf,
  progressPercent,
  zapTarget,
  catchupRequest,
} from './shellLogic.js';
import { XtreamClient } from '../catalogue/xtream.js';

const ID = 'x:http://p.example|alice';
const OTHER = 'x:http://q.example|bob';

const live = [
  { id: 'l1', type: 'live', name: 'UK: BBC One', categoryId: 'live:1', logo: 'http://p/1.png', url: 'http://p/live/a/b/1.ts', streamId: 1 },
  { id: 'l2', type: 'live', name: 'DE: Sport 1', categoryId: 'live:2', url: 'http://p/live/a/b/2.ts', streamId: 2 },
  { id: 'l3', type: 'live', name: 'DE: RTL', categoryId: 'live:2', logo: 'http://p/1.png', url: 'http://p/live/a/b/3.ts' },
];
const movie = [{ id: 'm1', type: 'movie', name: 'THE BIG ONE (2001)', categoryId: 'movie:9', url: 'http://p/movie/a/b/1.mkv', logo: 'http://p/m1.jpg', tmdb: 120 }];
const series = [
  { id: 's1', type: 'series', name: 'Show', categoryId: 'series:3', logo: 'http://p/s1.jpg' },
  { id: 's2', type: 'series', name: 'Dark', categoryId: 'series:3' },
];
const parts = { live, movie, series };

describe('search and filter', () => {
  const lists = (over) => filterLists({ parts, favorites: [], view: 'live', group: 'all', query: '', nameOf: makeNameIndex(parts), ...over });
  const ids = (list) => list.map((i) => i.id);

  it('filters channels by group, and a search covers every group', () => {
    expect(ids(lists({ group: 'live:2' }).liveChannels)).toEqual(['l2', 'l3']);
    expect(ids(lists({ group: 'live:2', query: '  BBC ' }).liveChannels)).toEqual(['l1']);
    expect(effectiveGroup('live:2', ' bbc')).toBe('all');
    expect(effectiveGroup('live:2', '  ')).toBe('live:2');
  });

  it('favourites: channels that match the search; films then series; home ignores the search', () => {
    const favorites = ['s1', 'l3', 'm1', 'l1'];
    const fav = lists({ view: 'favorites', favorites, query: 'O' });
    expect(ids(fav.favChannels)).toEqual(['l1']);
    expect(ids(fav.favPosters)).toEqual(['m1', 's1']);
    expect(ids(lists({ view: 'home', favorites, query: 'zzz' }).homeFavChannels)).toEqual(['l1', 'l3']);
  });

  it('posters of the shown kind', () => {
    expect(ids(lists({ view: 'series', query: 'DAR' }).posters)).toEqual(['s2']);
    expect(ids(lists({ view: 'movie' }).posters)).toEqual(['m1']);
  });

  it('splits a library without parts by type', () => {
    expect(partsOf({ items: [...series, ...live] }).live).toEqual(live);
    expect(partsOf(undefined).movie).toEqual([]);
  });
});

describe('continue watching', () => {
  const entry = (position, updated, name = 'x') => ({ position, duration: 100, updated, name });

  it('shows the newest entries of this playlist below 95 %, at most 10', () => {
    const progress = {};
    for (let i = 0; i < 12; i++) progress[`${ID}:m${i}`] = entry(i < 3 ? 95 + i : 40, 1000 + i);
    progress[`${OTHER}:m1`] = entry(10, 99999);
    const cards = continueWatching(progress, ID, parts);
    expect(cards.map((c) => c.key)).toEqual([11, 10, 9, 8, 7, 6, 5, 4, 3].map((i) => `${ID}:m${i}`));
    for (let i = 12; i < 15; i++) progress[`${ID}:m${i}`] = entry(40, 1000 + i);
    expect(continueWatching(progress, ID, parts)).toHaveLength(10);
  });

  it('finds the series of an episode by its exact name, and keeps a renamed one without it', () => {
    const cards = continueWatching(
      {
        [`${ID}:ep3001`]: entry(30, 3, 'Show · S2 E5'),
        [`${ID}:ep4001`]: entry(30, 2, 'Gone · S1 E1'),
        [`${ID}:m1`]: entry(50, 1, 'THE BIG ONE (2001)'),
      },
      ID,
      parts,
    );
    expect(cards).toEqual([
      { key: `${ID}:ep3001`, name: 'Show · S2 E5', pct: 30, item: series[0] },
      { key: `${ID}:ep4001`, name: 'Gone · S1 E1', pct: 30 },
      { key: `${ID}:m1`, name: 'THE BIG ONE (2001)', pct: 50, item: movie[0] },
    ]);
  });
});

describe('small rules', () => {
  it.each([
    [{ position: 30, duration: 60 }, 50],
    [{ position: 130, duration: 60 }, 100],
    [{ position: 5, duration: 0 }, undefined],
    [undefined, undefined],
  ])('progress of %j is %j', (e, pct) => {
    expect(progressPercent(e)).toBe(pct);
  });

  it('zaps around the list and does nothing for a channel outside it', () => {
    expect(zapTarget(live, 'l3', 1).id).toBe('l1');
    expect(zapTarget(live, 'l1', -1).id).toBe('l3');
    expect(zapTarget(live, 'l9', 1)).toBeUndefined();
  });

  it.each([
    ['live', 1, '1 channel'],
    ['live', 1234, `${(1234).toLocaleString()} channels`],
    ['movie', 2, '2 titles'],
    ['series', 1, '1 show'],
    ['series', 0, undefined],
    ['favorites', 5, undefined],
  ])('count of %s %d', (view, n, text) => {
    expect(countText(view, n)).toBe(text);
  });

  it('home tiles: up to four distinct logos, favourites first', () => {
    expect(homeArt([live[2]], parts)).toEqual({ live: ['http://p/1.png'], movie: 'http://p/m1.jpg', series: 'http://p/s1.jpg' });
  });
});

describe('play requests', () => {
  it('a film carries its progress key and TMDB id', () => {
    expect(filmRequest(ID, movie[0])).toEqual({
      url: 'http://p/movie/a/b/1.mkv',
      title: 'THE BIG ONE (2001)',
      label: 'The Big One',
      art: 'http://p/m1.jpg',
      progressKey: `${ID}:m1`,
      tmdb: 120,
    });
  });

  it('an episode is named after its series, season and number', () => {
    const request = episodeRequest(ID, { name: 'DARK', logo: 'http://p/d.jpg' }, { id: '3003', season: 1, episode: 3, title: 'Dark S01E03', url: 'http://p/series/a/b/3003.mp4' });
    expect(request).toMatchObject({ title: 'DARK · S1 E3', subtitle: 'Dark S01E03', progressKey: `${ID}:ep3003`, art: 'http://p/d.jpg' });
    expect(request.label).toMatch(/^Dark · S1 E3$/);
  });

  it('catch-up fails on a time zone the page does not know (the shell shows it)', () => {
    const client = new XtreamClient({ server: 'http://p', username: 'a', password: 'b' });
    client.timezone = 'Mars/Olympus_Mons';
    expect(() => catchupRequest(client, live[0], { title: 'News', start: 0, stop: 3600000 })).toThrow();
    client.timezone = 'Europe/Berlin';
    expect(catchupRequest(client, live[0], { title: 'News', start: 0, stop: 3600000 })).toEqual({
      url: 'http://p/timeshift/a/b/60/1970-01-01:01-00/1.m3u8',
      title: 'News',
      subtitle: 'BBC One · Replay',
    });
  });
});
