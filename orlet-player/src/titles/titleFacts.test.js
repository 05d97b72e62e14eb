import { describe, expect, it } from 'vitest';
import { ratingText, resumeTarget, roundedPercent, seasonsOf, titleFacts } from './titleFacts.js';

describe('title facts', () => {
  it.each([
    ['7.25', '7.3'],
    [8, '8.0'],
    ['8', '8.0'],
    [' 6.04 ', '6.0'],
    [0, undefined],
    ['0', undefined],
    ['N/A', undefined],
    ['', undefined],
    [undefined, undefined],
    [-2, undefined],
  ])('rating %j shows %j', (rating, text) => {
    expect(ratingText(rating)).toBe(text);
  });

  it('a film keeps its own year, else the one in its name; chips for tag and quality', () => {
    expect(titleFacts({ type: 'movie', name: 'EN: THE MATRIX (1999)', year: '2000', rating: '8.7' })).toEqual({
      title: 'The Matrix',
      raw: 'EN: THE MATRIX (1999)',
      year: '2000',
      rating: '8.7',
      chips: [{ text: 'EN', className: 'chip' }],
    });
    const facts = titleFacts({ type: 'movie', name: '[4K] DUNE - 2021', year: ' ' });
    expect([facts.title, facts.year, facts.chips]).toEqual(['Dune', '2021', [{ text: '4K', className: 'chip q uhd' }]]);
    const series = titleFacts({ type: 'series', name: 'HD: DARK', rating: '9' });
    expect([series.title, series.rating, series.chips]).toEqual(['Dark', undefined, [{ text: 'HD', className: 'chip q' }]]);
  });
});

describe('series resume', () => {
  const ep = (season, episode) => ({ id: `${season}-${episode}`, season, episode, title: `S${season}E${episode}` });
  const list = [ep(1, 1), ep(1, 2), ep(1, 10), ep(2, 1), ep(2, 2)];
  const progress = (entries) => (e) => entries[e.id];

  it.each([
    ['nothing watched', {}, '1-1', 'Play'],
    ['the last watched below 95 % resumes', { '1-2': { pct: 40, updated: 5 }, '2-1': { pct: 10, updated: 2 } }, '1-2', 'Resume S1 E2'],
    ['at 96 % the next episode, in the next season', { '1-10': { pct: 96, updated: 9 } }, '2-1', 'Play S2 E1'],
    ['94.6 % rounds to 95 and counts as finished', { '1-1': { pct: roundedPercent({ position: 946, duration: 1000 }), updated: 1 } }, '1-2', 'Play S1 E2'],
    ['the last episode finished starts again', { '2-2': { pct: 100, updated: 3 } }, '1-1', 'Play'],
    ['the latest update wins', { '1-1': { pct: 99, updated: 1 }, '2-2': { pct: 30, updated: 8 } }, '2-2', 'Resume S2 E2'],
    ['an entry at 0 % resumes', { '2-1': { pct: 0, updated: 1 } }, '2-1', 'Resume S2 E1'],
    ['an entry without a percentage plays the first', { '2-1': { pct: undefined, updated: 1 } }, '1-1', 'Play'],
  ])('%s', (_, entries, id, text) => {
    const { target, text: shown } = resumeTarget(list, progress(entries));
    expect([target.id, shown]).toEqual([id, text]);
  });

  it('no list: no target', () => {
    expect(resumeTarget(null, () => undefined)).toEqual({ target: undefined, text: 'Play' });
  });

  it('seasons in order of first appearance; rounded percentages', () => {
    expect(seasonsOf([ep(2, 1), ep(1, 1), ep(2, 2), ep(0, 1)])).toEqual([2, 1, 0]);
    expect(roundedPercent({ position: 946, duration: 1000 })).toBe(95);
    expect(roundedPercent({ position: 2000, duration: 1000 })).toBe(100);
    expect(roundedPercent({ position: 5, duration: 0 })).toBeUndefined();
  });
});
