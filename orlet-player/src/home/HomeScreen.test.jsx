// @vitest-environment jsdom
// The home screen in the document: tiles with their art and tags, the
// continue-watching cards, the shelves and their arrows.
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { mountRoot } from '../../test/mountRoot.jsx';
import HomeScreen from './HomeScreen.jsx';

const view = mountRoot();
const { render, $, all } = view;

const dark = { id: 's1', type: 'series', name: 'DARK', logo: 'http://127.0.0.1:9/dark.png' };
const film = { id: 'm1', type: 'movie', name: 'EN: HEAT (1995)' };
const channel = { id: 'l1', type: 'live', name: 'UK: BBC ONE HD', logo: 'http://127.0.0.1:9/bbc.png' };

describe('home screen', () => {
  it('an episode with a picture features its series: the tile art, the playing tag and the backdrop', () => {
    render(
      <HomeScreen
        counts={{ live: 1, movie: 0, series: 1 }}
        art={{ live: ['http://127.0.0.1:9/a.png', 'http://127.0.0.1:9/b.png'], series: 'http://127.0.0.1:9/other.png' }}
        loading={{ movie: 42 }}
        continueWatching={[
          { key: 'k:m1', name: 'EN: HEAT (1995)', pct: 30, item: film },
          { key: 'k:ep5', name: 'DARK · S2 E5', pct: 50, item: dark },
          { key: 'k:ep9', name: 'GONE · S1 E1', pct: 5 },
        ]}
        favoriteChannels={[channel]}
      />,
    );
    expect(all('.hm-card').map((c) => c.getAttribute('aria-label'))).toEqual(['Live TV, 1 channel', 'Movies, Loading… 42%', 'Series, 1 show']);
    expect($('.hm-card').hasAttribute('data-initial-focus')).toBe(true);
    expect($('.hm-card-logos').className).toBe('hm-card-logos n2');
    // Tiles with a picture are marked; the films tile has none.
    const tileClasses = () => all('.hm-card').map((c) => c.className);
    expect(tileClasses()).toEqual(['hm-card has-art', 'hm-card', 'hm-card has-art']);
    // A logo that fails to load leaves the tile, not an empty square; none left, no logos.
    act(() => $('.hm-card-logos img').dispatchEvent(new Event('error')));
    expect($('.hm-card-logos').className).toBe('hm-card-logos n1');
    expect($('.hm-card-logos img').getAttribute('src')).toBe('http://127.0.0.1:9/b.png');
    act(() => $('.hm-card-logos img').dispatchEvent(new Event('error')));
    expect($('.hm-card-logos')).toBeNull();
    expect(tileClasses()).toEqual(['hm-card', 'hm-card', 'hm-card has-art']);
    expect($('.hm-card-meta').textContent).toBe('1 favorite');
    expect($('[data-focus-id="tile:series"] .hm-card-art img').getAttribute('src')).toBe(dark.logo);
    expect($('[data-focus-id="tile:series"] .hm-card-tag.playing').textContent).toBe('Dark · S2 E5');
    expect($('[data-focus-id="tile:movie"]').className).toBe('hm-card');
    expect($('.hm-backdrop').style.backgroundImage).toContain('dark.png');
    // A tile picture that fails leaves the tile plain and unmarked.
    act(() => $('[data-focus-id="tile:series"] .hm-card-art img').dispatchEvent(new Event('error')));
    expect($('[data-focus-id="tile:series"] .hm-card-art')).toBeNull();
    expect(tileClasses()).toEqual(['hm-card', 'hm-card', 'hm-card']);

    const cards = all('.hm-resume');
    expect(cards.map((c) => c.getAttribute('aria-label'))).toEqual(['Heat, 30% watched', 'Dark, S2 E5, 50% watched', 'Gone, S1 E1, 5% watched']);
    expect(cards.map((c) => c.getAttribute('title'))).toEqual(['EN: HEAT (1995)', 'DARK · S2 E5', 'Open the series to resume this episode']);
    expect(cards.map((c) => c.querySelector('.hm-resume-meta > span').textContent)).toEqual(['30% watched', 'S2 E5 · 50% watched', 'S1 E1 · 5% watched']);
    expect($('.hm-fav').getAttribute('title')).toBe('UK: BBC ONE HD');
    expect($('.hm-fav-name').textContent).toBe('BBC One');
    expect(all('.hm-title').map((t) => t.textContent)).toEqual(['Continue watching', 'Favorite channels']);
  });

  it('presses: a card with its item opens it, one without goes to Series; a chip plays; See all opens the section', () => {
    const onOpenItem = vi.fn();
    const onOpenSection = vi.fn();
    const onPlayChannel = vi.fn();
    render(
      <HomeScreen
        counts={{ live: 0, movie: 1, series: 1 }}
        continueWatching={[{ key: 'a', name: 'DARK · S1 E1', pct: 1, item: dark }, { key: 'b', name: 'GONE · S1 E1', pct: 1 }]}
        favoriteChannels={[channel]}
        newMovies={[film]}
        newSeries={[dark]}
        onOpenItem={onOpenItem}
        onOpenSection={onOpenSection}
        onPlayChannel={onPlayChannel}
      />,
    );
    const [withItem, without] = all('.hm-resume');
    act(() => withItem.click());
    act(() => without.click());
    act(() => $('.hm-fav').click());
    act(() => $('[data-focus-id="home:m1"]').click());
    act(() => all('.hm-more')[1].click());
    expect(onOpenItem.mock.calls).toEqual([[dark], [film]]);
    expect(onOpenSection.mock.calls).toEqual([['series'], ['series']]);
    expect(onPlayChannel).toHaveBeenCalledWith(channel);
    expect(all('.hm-more').map((b) => b.textContent)).toEqual(['See all ', 'See all ']);
  });

  it("shelf arrows stay out of the keyboard's way and show only where the shelf can scroll", () => {
    render(<HomeScreen counts={{}} newMovies={[film]} />);
    const arrows = all('.hm-arrow');
    expect(arrows.map((a) => [a.getAttribute('aria-label'), a.tabIndex, a.hasAttribute('data-nav-skip'), a.hasAttribute('data-show')])).toEqual([
      ['Scroll left', -1, true, false],
      ['Scroll right', -1, true, false],
    ]);
    expect($('.hm-shelf').hasAttribute('data-more')).toBe(false);
  });
});
