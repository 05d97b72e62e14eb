import { describe, expect, it } from 'vitest';
import { featuredEntry, homeTiles, splitEpisodeName } from './homeRules.js';

const subs = (...args) => homeTiles(...args).map((t) => [t.id, t.sub, t.extra]);

describe('home tiles', () => {
  it.each([
    ['films loading show their percentage', { live: 1, movie: 0, series: 2 }, { movie: 37 }, 0, [
      ['live', '1 channel', undefined],
      ['movie', 'Loading… 37%', undefined],
      ['series', '2 shows', undefined],
    ]],
    ['a failed part with nothing reads 0', { live: 0 }, { movie: -1, series: -1 }, 1, [
      ['live', '0 channels', '1 favorite'],
      ['movie', '0 titles', undefined],
      ['series', '0 shows', undefined],
    ]],
    ['a part done without items is no longer loading', { live: 3 }, { movie: 100, series: 100 }, 0, [
      ['live', '3 channels', undefined],
      ['movie', '0 titles', undefined],
      ['series', '0 shows', undefined],
    ]],
    ['parts not read yet have no count (not 0) until they are', {}, {}, 0, [
      ['live', 'Loading…', undefined],
      ['movie', 'Loading…', undefined],
      ['series', 'Loading…', undefined],
    ]],
    ['films known, series still unread', { live: 2, movie: 0 }, {}, 0, [
      ['live', '2 channels', undefined],
      ['movie', '0 titles', undefined],
      ['series', 'Loading…', undefined],
    ]],
    ['loaded items win over a running load', { live: 12000, movie: 1, series: 5 }, { movie: 50, series: 0 }, 2, [
      ['live', `${(12000).toLocaleString()} channels`, '2 favorites'],
      ['movie', '1 title', undefined],
      ['series', '5 shows', undefined],
    ]],
  ])('%s', (_, counts, loading, favourites, expected) => {
    expect(subs(counts, loading, favourites)).toEqual(expected);
  });

  it('tiles are Live TV, Movies and Series with their icons', () => {
    expect(homeTiles().map((t) => [t.id, t.label, t.icon])).toEqual([
      ['live', 'Live TV', 'tv'],
      ['movie', 'Movies', 'film'],
      ['series', 'Series', 'series'],
    ]);
  });
});

describe('continue watching', () => {
  it.each([
    ['Dark · S2 E5', 'Dark', 'S2 E5'],
    // The series name is the shortest that leaves an episode mark.
    ['A · B · S10 E12', 'A · B', 'S10 E12'],
    ['The Matrix (1999)', undefined, undefined],
    ['Show · S2E5', undefined, undefined],
  ])('%s', (name, series, mark) => {
    expect(splitEpisodeName(name)).toEqual({ series, mark });
  });

  it('the featured entry is the first with a picture', () => {
    const entries = [{ key: 'a', item: { name: 'A' } }, { key: 'b' }, { key: 'c', item: { logo: 'http://127.0.0.1:1/c.png' } }];
    expect(featuredEntry(entries).key).toBe('c');
    expect(featuredEntry([])).toBeUndefined();
  });
});
