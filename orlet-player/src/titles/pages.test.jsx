// @vitest-environment jsdom
// The films and series screen, the film page and the series page in the
// document: the pane and its buttons, first and second presses, the play
// button's resume text, the series page's failures.
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { mountRoot } from '../../test/mountRoot.jsx';
import CatalogueScreen from './CatalogueScreen.jsx';
import MoviePage from './MoviePage.jsx';
import SeriesPage, { NEEDS_XTREAM } from './SeriesPage.jsx';

const view = mountRoot();
const { render, $, texts } = view;

const films = [
  { id: 'm1', type: 'movie', name: 'EN: HEAT (1995)', rating: '8.25', url: 'http://127.0.0.1:9/movie/u/p/1.mkv' },
  { id: 'm2', type: 'movie', name: 'DUNE', year: '2021', rating: '0', logo: 'http://127.0.0.1:9/dune.png', url: 'http://127.0.0.1:9/movie/u/p/2.mp4' },
];

describe('films and series screen', () => {
  it('the first press shows a title in the pane, the second opens it; the pane plays or resumes', () => {
    const onOpen = vi.fn();
    const onPlay = vi.fn();
    render(<CatalogueScreen kind="movie" categories={[]} items={films} favorites={['m2']} progress={(id) => (id === 'm2' ? 40 : undefined)} onOpen={onOpen} onPlay={onPlay} />);
    expect(texts('.pcard-title')).toEqual(['Heat', 'Dune']);
    expect([...view.container.querySelectorAll('.pcard')].map((c) => c.getAttribute('aria-label'))).toEqual(['Heat, 1995, rated 8.3', 'Dune, 2021']);
    expect($('.pcard').getAttribute('title')).toBe('EN: HEAT (1995)');
    expect($('.vv-detail').getAttribute('aria-label')).toBe('Heat details');
    expect($('.vv-detail .np-play').getAttribute('aria-label')).toBe('Play');
    act(() => view.container.querySelectorAll('.pcard')[1].click());
    expect(onOpen).not.toHaveBeenCalled();
    expect($('.vv-detail').getAttribute('aria-label')).toBe('Dune details');
    expect($('.pgrid-cell.sel [data-focus-id]').getAttribute('data-focus-id')).toBe('it:m2');
    expect(texts('.vv-detail .np-times')).toEqual(['40% watched']);
    expect($('.vv-detail .np-play').getAttribute('aria-label')).toBe('Resume');
    expect($('.vv-detail .fav-on')).not.toBeNull();
    act(() => $('.vv-detail .np-play').click());
    expect(onPlay).toHaveBeenCalledWith(films[1]);
    act(() => view.container.querySelectorAll('.pcard')[1].click());
    expect(onOpen).toHaveBeenCalledWith(films[1]);
  });

  it('a series pane offers its episodes; an empty grid says so', () => {
    const onOpen = vi.fn();
    const show = { id: 's1', type: 'series', name: 'DARK', plot: 'A town.' };
    render(<CatalogueScreen kind="series" categories={[]} items={[show]} onOpen={onOpen} />);
    expect($('.vv-detail .np-lbl').textContent).toBe('Series');
    expect($('.vv-detail .np-desc').textContent).toBe('A town.');
    expect($('.vv-detail [title="Seasons and episodes"]')).not.toBeNull();
    act(() => $('.vv-detail .np-play').click());
    expect(onOpen).toHaveBeenCalledWith(show);
    render(<CatalogueScreen kind="series" categories={[]} items={[]} />);
    expect(texts('.empty p')).toEqual(['Nothing here yet', 'Try another group, or check your search.']);
  });
});

describe('film page', () => {
  it.each([
    [undefined, 'Play', 0],
    [0, 'Play', 0],
    [37, 'Resume', 1],
  ])('with %s %% watched: %s', (pct, text, bars) => {
    const warmVideo = vi.fn();
    render(<MoviePage film={films[0]} percentage={pct} favourite={false} warmVideo={warmVideo} />);
    expect($('.btn.primary').textContent).toBe(text);
    expect(document.activeElement).toBe($('.btn.primary'));
    expect(view.container.querySelectorAll('.detail-info .progress')).toHaveLength(bars);
    expect($('.facts').textContent).toBe('Rating ★ 8.3');
    expect($('.detail-title').textContent).toBe('Heat1995');
    expect(warmVideo).toHaveBeenCalledWith(films[0].url);
  });
});

describe('series page', () => {
  const show = { id: 's1', type: 'series', name: 'DARK', seriesId: 7 };
  const episodes = [
    { id: '11', season: 1, episode: 1, title: 'Pilot', url: 'http://127.0.0.1:9/series/u/p/11.mp4' },
    { id: '12', season: 1, episode: 2, title: 'Two', url: 'http://127.0.0.1:9/series/u/p/12.mp4' },
    { id: '21', season: 2, episode: 1, title: 'Again', url: 'http://127.0.0.1:9/series/u/p/21.mkv' },
  ];
  const flush = () => act(async () => {});

  it('loads the episodes, follows the last watched one to the next season, and plays it', async () => {
    const xtream = { episodes: vi.fn(async () => episodes) };
    const onPlay = vi.fn();
    const warmVideo = vi.fn();
    const progress = (e) => (e.id === '12' ? { pct: 96, updated: 5 } : undefined);
    render(<SeriesPage series={show} xtream={xtream} episodeProgress={progress} onPlay={onPlay} warmVideo={warmVideo} />);
    expect(texts('.muted')).toEqual(['Loading episodes…']);
    expect($('.btn.primary').disabled).toBe(true);
    expect(texts('.facts b')).toEqual(['—', '—']);
    await flush();
    expect(xtream.episodes).toHaveBeenCalledWith(7);
    expect(texts('.facts b')).toEqual(['2', '3']);
    expect($('.btn.primary').textContent).toBe('Play S2 E1');
    expect(texts('.pill')).toEqual(['Season 1', 'Season 2']);
    expect($('.pill.active').textContent).toBe('Season 2');
    expect([...view.container.querySelectorAll('.episode')].map((e) => e.dataset.focusId)).toEqual(['ep:21']);
    expect(warmVideo).toHaveBeenLastCalledWith(episodes[2].url);
    act(() => $('.btn.primary').click());
    expect(onPlay).toHaveBeenCalledWith(episodes[2]);
    act(() => view.container.querySelectorAll('.pill')[0].click());
    expect(texts('.episode .ep-num')).toEqual(['E1', 'E2']);
    expect(view.container.querySelectorAll('.episode .progress')).toHaveLength(1);
  });

  it.each([
    ['without an Xtream login', undefined, NEEDS_XTREAM],
    ['when the provider fails', { episodes: async () => { throw new Error('Server answered 500'); } }, 'Server answered 500'],
  ])('%s: the error, and nothing to play', async (_, xtream, message) => {
    render(<SeriesPage series={show} xtream={xtream} />);
    await flush();
    expect(texts('.error')).toEqual([message]);
    expect($('.btn.primary').disabled).toBe(true);
    expect(view.container.querySelector('.muted')).toBeNull();
  });

  it('an answer for a series that is no longer shown is dropped', async () => {
    let answer;
    const xtream = { episodes: vi.fn(() => new Promise((ok) => (answer = ok))) };
    render(<SeriesPage series={show} xtream={xtream} />);
    const first = answer;
    render(<SeriesPage series={{ ...show, id: 's2', seriesId: 8 }} xtream={xtream} />);
    const second = answer;
    await act(async () => first(episodes));
    expect(view.container.querySelectorAll('.episode')).toHaveLength(0);
    await act(async () => second(episodes.slice(0, 1)));
    expect(view.container.querySelectorAll('.episode')).toHaveLength(1);
  });
});
