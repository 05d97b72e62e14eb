// @vitest-environment jsdom
// The shell's wiring as the browse screens will use it: the props it hands
// the screens, play requests in the player's place, zapping, progress, the
// catch-up failure as a message, and the back key around the player.
import 'fake-indexeddb/auto';
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { XtreamClient } from '../catalogue/xtream.js';
import { USER_KEY } from '../userdata/userData.js';
import { SIGN_OUT_CONFIRM } from './backLadder.js';
import AppShell, { CATCHUP_FAILED } from './AppShell.jsx';
import { ONLY_DEVICE_TEXT } from './questions.js';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;
// jsdom has no CSS.escape; the browsers do.
globalThis.CSS ??= { escape: (text) => String(text).replace(/["\\]/g, '\\$&') };

// The screens' latest props, by screen.
const seen = vi.hoisted(() => ({}));
vi.mock('../screens/LiveTvScreen.jsx', () => ({
  default: (props) => {
    seen[props.hideGroups ? 'favorites' : 'live'] = props;
    return null;
  },
}));
// jsdom has no media source: the player's place is a stand-in that shows
// what would play and, like the player, takes the back keys first.
vi.mock('../player/PlayerScreen.jsx', async () => {
  const { useEffect, createElement: h } = await import('react');
  const { isBackKey } = await import('../navigation/SpatialNavigator.js');
  return {
    default: (props) => {
      seen.player = props;
      const { url, title, subtitle, onClose } = props;
      useEffect(() => {
        const onKey = (event) => {
          if (!isBackKey(event) && event.key !== 'Backspace') return;
          event.preventDefault();
          event.stopImmediatePropagation();
          onClose();
        };
        window.addEventListener('keydown', onKey, true);
        return () => window.removeEventListener('keydown', onKey, true);
      }, [onClose]);
      return h('div', { className: 'player', 'data-url': url },
        h('div', { className: 'player-title' }, title),
        subtitle ? h('div', { className: 'pb-sub' }, subtitle) : null);
    },
  };
});
vi.mock('../screens/CatalogueScreen.jsx', () => ({
  default: (props) => {
    seen.catalogue = props;
    return null;
  },
  PosterGrid: () => null,
}));
vi.mock('../screens/HomeScreen.jsx', () => ({
  default: (props) => {
    seen.home = props;
    return null;
  },
}));

const client = new XtreamClient({ server: 'http://127.0.0.1:9', username: 'u', password: 'p' }, () => {
  throw new Error('no network here');
});
const live = [
  { id: 'l1', type: 'live', name: 'UK: One', categoryId: 'live:1', url: 'http://127.0.0.1:9/live/u/p/1.ts', streamId: 1, epgId: 'one.uk' },
  { id: 'l2', type: 'live', name: 'UK: Two', categoryId: 'live:1', url: 'http://127.0.0.1:9/live/u/p/2.ts', streamId: 2 },
  { id: 'l3', type: 'live', name: 'DE: Drei', categoryId: 'live:2', url: 'http://127.0.0.1:9/live/u/p/3.ts', streamId: 3 },
];
const movie = [{ id: 'm1', type: 'movie', name: 'FILM (2020)', url: 'http://127.0.0.1:9/movie/u/p/1.mp4', tmdb: 7 }];
const library = { categories: [], byPart: { live, movie, series: [] } };
vi.mock('../library/useLibraryLoading.js', () => ({
  useLibraryLoading: (source) => ({
    loaded: source ? { library, xtream: client } : undefined,
    error: undefined,
    progress: undefined,
    guide: new Map(),
    retry: () => {},
  }),
}));

const SOURCE = { kind: 'xtream', id: 's1', name: 'Mine', server: 'http://127.0.0.1:9', username: 'u', password: 'p' };
const IDENTITY = 'x:http://127.0.0.1:9|u';
const remote = (over = {}) => ({
  favorites: {},
  favoritesChanged: {},
  progress: {},
  progressCleared: 0,
  sources: [SOURCE],
  sourcesUpdated: 1,
  ...over,
});
const account = {
  deviceKey: 'k',
  loadSynced: vi.fn(async () => remote()),
  pushSynced: vi.fn(async (d) => d),
  notice: vi.fn(async () => undefined),
  closeNotice: vi.fn(),
  signOut: vi.fn(),
  devices: vi.fn(async () => [{ id: 1, device_key: 'k', name: 'This', platform: 'mac' }]),
  webKey: vi.fn(() => new Promise(() => {})),
  pairStart: vi.fn(() => new Promise(() => {})),
};

let container;
let root;
beforeEach(async () => {
  localStorage.clear();
  for (const k of Object.keys(seen)) delete seen[k];
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root.render(<AppShell account={account} email={undefined} userId="u1" />));
  await act(async () => new Promise((r) => setTimeout(r, 0)));
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

const $ = (selector) => container.querySelector(selector);
const section = (label) => act(async () => container.querySelector(`.rail [aria-label="${label}"]`).click());
const key = (init) => act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })));

describe('the shell and the player', () => {
  it('plays a channel in the player\'s place, zaps through the filtered list and closes on a back key', async () => {
    await section('Live TV');
    expect(seen.live.channels.map((c) => c.id)).toEqual(['l1', 'l2', 'l3']);
    await act(async () => seen.live.onGroup('live:1'));
    await act(async () => seen.live.onPlay(live[1]));
    expect($('.player .player-title').textContent).toBe('Two');
    expect($('.player').dataset.url).toBe(live[1].url);
    expect(seen.live.selectedId).toBe('l2');
    // Zapping wraps around the channels of the chosen group only.
    await act(async () => seen.player.onNext());
    expect($('.player').dataset.url).toBe(live[0].url);
    await act(async () => seen.player.onPrev());
    await act(async () => seen.player.onPrev());
    expect($('.player').dataset.url).toBe(live[0].url);
    expect(seen.live.selectedId).toBe('l1');
    // The player sees the back key first; the section stays.
    await key({ key: 'Escape' });
    expect($('.player')).toBeNull();
    expect($('.app-live')).not.toBeNull();
    await act(async () => seen.live.onPlay(live[1]));
    await key({ key: 'Backspace' });
    expect($('.player')).toBeNull();
  });

  it('a catch-up address that cannot be made is a message, never an uncaught error', async () => {
    await section('Live TV');
    client.timezone = 'Not/AZone';
    await act(async () => seen.live.onPlayCatchup(live[0], { title: 'News', start: 0, stop: 3600000 }));
    expect($('.player')).toBeNull();
    expect($('[role=alertdialog]').textContent).toContain(CATCHUP_FAILED);
    await key({ key: 'Escape' });
    expect($('[role=alertdialog]')).toBeNull();
    client.timezone = 'UTC';
    await act(async () => seen.live.onPlayCatchup(live[0], { title: 'News', start: 0, stop: 3600000 }));
    expect($('.player').dataset.url).toBe('http://127.0.0.1:9/timeshift/u/p/60/1970-01-01:00-00/1.m3u8');
    expect($('.player .pb-sub').textContent).toBe('One · Replay');
  });

  it('a film starts where it was left, its progress is stored under the playlist, and its page closes on back', async () => {
    const saved = JSON.parse(localStorage.getItem(USER_KEY));
    localStorage.setItem(USER_KEY, JSON.stringify({ ...saved, progress: { [`${IDENTITY}:m1`]: { position: 40, duration: 100, updated: 5, name: 'FILM (2020)' } } }));
    act(() => root.unmount());
    root = createRoot(container);
    account.loadSynced.mockResolvedValueOnce(remote({ progress: { [`${IDENTITY}:m1`]: { position: 40, duration: 100, updated: 5, name: 'FILM (2020)' } } }));
    await act(async () => root.render(<AppShell account={account} email={undefined} userId="u1" />));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(seen.home.continueWatching).toEqual([{ key: `${IDENTITY}:m1`, name: 'FILM (2020)', pct: 40, item: movie[0] }]);
    await section('Movies');
    expect(seen.catalogue.progressOf('m1')).toBe(40);
    await act(async () => seen.catalogue.onPlay(movie[0]));
    expect(seen.player).toMatchObject({ title: 'Film', startAt: 40, onlineSubtitles: { title: 'FILM (2020)', tmdb: 7 } });
    await act(async () => seen.player.onProgress(61, 100));
    expect(JSON.parse(localStorage.getItem(USER_KEY)).progress[`${IDENTITY}:m1`]).toMatchObject({ position: 61, duration: 100, name: 'FILM (2020)' });
    await act(async () => seen.player.onClose());
    await act(async () => seen.catalogue.onOpen(movie[0]));
    expect($('.detail-page .detail-title').textContent).toBe('Film2020');
    // The film page: back closes it.
    await key({ key: 'Escape' });
    expect($('.detail-page')).toBeNull();
  });

  it('the favourites view lists the favourite channels without groups', async () => {
    await section('Live TV');
    await act(async () => seen.live.onToggleFavorite('l3'));
    await section('Favorites');
    expect(seen.favorites.channels.map((c) => c.id)).toEqual(['l3']);
    expect(seen.favorites.categories).toEqual([]);
    expect(JSON.parse(localStorage.getItem(USER_KEY)).favorites).toEqual({ [IDENTITY]: ['l3'] });
  });
});

describe('questions in the page\'s own dialog', () => {
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const question = () => document.querySelector('[role=alertdialog]');
  const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

  it('unlinking asks first: the only device hears that the data goes out of reach and can add a device instead; cancel keeps the account', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockImplementation(() => {
      throw new Error('the browser\'s own box was used');
    });
    try {
      account.signOut.mockClear();
      await section('Settings');
      await act(async () => button('Unlink this device').click());
      await settle();
      expect(question().querySelector('h2').textContent).toBe('Unlink this device');
      expect(question().querySelector('p').textContent).toBe(ONLY_DEVICE_TEXT);
      expect(document.activeElement).toBe(button('Cancel'));
      await key({ key: 'Escape' });
      expect(question()).toBeNull();
      expect($('.app-settings')).not.toBeNull();
      await act(async () => button('Unlink this device').click());
      await settle();
      // The way to keep the account: another device, by the code it shows,
      // typed into the account dialog.
      await act(async () => button('Add a device').click());
      await settle();
      expect(question()).toBeNull();
      expect(document.querySelector('[aria-label="Your account"]')).not.toBeNull();
      expect(document.activeElement).toBe(document.querySelector('.code-input'));
      expect(account.signOut).not.toHaveBeenCalled();
      // Opened again from the top bar, the dialog starts on Close as usual;
      // asked from inside it, the same field takes the focus.
      await act(async () => button('Close').click());
      await act(async () => $('.avatar').click());
      await settle();
      expect(document.activeElement).toBe(button('Close'));
      await act(async () => button('Unlink this device').click());
      await settle();
      await act(async () => button('Add a device').click());
      await settle();
      expect(document.activeElement).toBe(document.querySelector('.code-input'));

      // With another device linked, the plain question; "Unlink" leaves.
      await key({ key: 'Escape' });
      account.devices.mockResolvedValue([
        { id: 1, device_key: 'k', platform: 'mac' },
        { id: 2, device_key: 'tv', platform: 'webos' },
      ]);
      await act(async () => $('.avatar').click());
      await act(async () => button('Unlink this device').click());
      await settle();
      expect(question().querySelector('p').textContent).toBe(SIGN_OUT_CONFIRM);
      expect(button('Add a device')).toBeUndefined();
      await act(async () => button('Unlink').click());
      expect(account.signOut).toHaveBeenCalledTimes(1);
    } finally {
      confirm.mockRestore();
      account.devices.mockResolvedValue([{ id: 1, device_key: 'k', name: 'This', platform: 'mac' }]);
    }
  });

  it('removing a playlist names it, and clearing the history asks as well', async () => {
    account.signOut.mockClear();
    await section('Settings');
    await act(async () => document.querySelector('[aria-label="Remove Mine"]').click());
    expect(question().querySelector('h2').textContent).toBe('Remove “Mine”');
    expect(question().querySelector('p').textContent).toBe('Remove this playlist from Quorvellan on all your devices?');
    await act(async () => button('Cancel').click());
    expect(JSON.parse(localStorage.getItem(USER_KEY)).sources.map((s) => s.id)).toEqual(['s1']);
    await act(async () => button('Delete watch history').click());
    expect(question().querySelector('p').textContent).toBe('Delete your watch history on all devices?');
    await act(async () => button('Delete').click());
    expect(JSON.parse(localStorage.getItem(USER_KEY)).progressCleared).toBeGreaterThan(0);
    await act(async () => document.querySelector('[aria-label="Remove Mine"]').click());
    await act(async () => button('Remove').click());
    expect(JSON.parse(localStorage.getItem(USER_KEY)).sources).toEqual([]);
    // The first-run screen: its "Back" asks too, and so does the back key.
    expect($('.onboarding-back')).not.toBeNull();
    await act(async () => $('.onboarding-back').click());
    await settle();
    expect(question().querySelector('h2').textContent).toBe('Unlink this device');
    await key({ key: 'Escape' });
    await key({ key: 'Escape' });
    await settle();
    expect(question()).not.toBeNull();
    await act(async () => button('Cancel').click());
    expect(account.signOut).not.toHaveBeenCalled();
  });
});
