// The browse screens in the page with a real catalogue: the real library
// loading (embedded workers, the helper's proxy, the test provider) feeds the
// live TV, films and series, and home screens inside a plain frame that
// stands in for the app shell. Play requests, favourites and progress are
// kept here and exposed to the test as `window.browseTest`.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { loadGuide } from '../../orlet-player/src/catalogue/guideClient.js';
import { loadInWorker, readCachedPart } from '../../orlet-player/src/catalogue/libraryClient.js';
import HomeScreen from '../../orlet-player/src/home/HomeScreen.jsx';
import TopBarClock from '../../orlet-player/src/home/TopBarClock.jsx';
import { useLibraryLoading } from '../../orlet-player/src/library/useLibraryLoading.js';
import LiveTvScreen from '../../orlet-player/src/live/LiveTvScreen.jsx';
import { restoreFocus } from '../../orlet-player/src/navigation/SpatialNavigator.js';
import { TitleNormalizer } from '../../orlet-player/src/text/titleNormalizer.js';
import CatalogueScreen from '../../orlet-player/src/titles/CatalogueScreen.jsx';
import MoviePage from '../../orlet-player/src/titles/MoviePage.jsx';
import PosterGrid from '../../orlet-player/src/titles/PosterGrid.jsx';
import SeriesPage from '../../orlet-player/src/titles/SeriesPage.jsx';
import { roundedPercent } from '../../orlet-player/src/titles/titleFacts.js';
import { episodeName, identityKey } from '../../orlet-player/src/userdata/userData.js';
import { setImageServiceHost } from '../../orlet-player/src/widgets/artwork.js';
import Icon from '../../orlet-player/src/widgets/Icon.jsx';
import LoadingMark from '../../orlet-player/src/widgets/LoadingMark.jsx';
import Wordmark from '../../orlet-player/src/widgets/Wordmark.jsx';

// Favourites and progress outlive a reload of the page.
const STORE = 'browse-test';
const worker = (path) => () => new Worker(path, { type: 'module' });
const SECTIONS = [
  ['home', 'Home', 'home'],
  ['live', 'Live TV', 'tv'],
  ['movie', 'Movies', 'film'],
  ['series', 'Series', 'series'],
  ['favorites', 'Favorites', 'star'],
];

function Harness({ source, bus }) {
  const deps = useMemo(() => {
    const { library, guide } = window.__workers;
    return {
      loadInWorker: (request, onBytes, fallback, save) => loadInWorker(request, onBytes, fallback, save, { createWorker: worker(library) }),
      readCachedPart: (id, part) => readCachedPart(id, part, { createWorker: worker(library) }),
      loadGuide: (url, signal) => loadGuide(url, signal, { createWorker: worker(guide) }),
    };
  }, []);
  const { loaded, progress, guide } = useLibraryLoading(source, { deps });
  const [view, setView] = useState(bus.initialView ?? 'home');
  const [group, setGroup] = useState('all');
  const [query, setQuery] = useState('');
  const [selectedId, setSelectedId] = useState(undefined);
  const [detail, setDetail] = useState(null);
  const stored = useMemo(() => JSON.parse(localStorage.getItem(STORE) ?? '{}'), []);
  const [favourites, setFavourites] = useState(bus.initialFavourites ?? stored.favourites ?? []);
  const [progressEntries, setProgressEntries] = useState(bus.initialProgress ?? stored.progress ?? {});
  useEffect(() => localStorage.setItem(STORE, JSON.stringify({ favourites, progress: progressEntries })), [favourites, progressEntries]);
  const identity = identityKey(source);

  const parts = loaded?.library.byPart ?? { live: [], movie: [], series: [] };
  const xtream = loaded?.xtream;
  useEffect(() => {
    bus.state = {
      view,
      group,
      query,
      selectedId,
      detail: detail?.id,
      favourites,
      progress: progressEntries,
      loaded: Boolean(loaded) && ['live', 'movie', 'series'].every((p) => parts[p].length > 0),
      guide: guide.size,
    };
  });

  const play = useCallback(
    (request) => {
      const key = request.progressKey;
      bus.plays.push({ ...request, startAt: key ? progressEntries[key]?.position : undefined });
    },
    [bus, progressEntries],
  );
  bus.report = (key, name, position, duration) =>
    setProgressEntries((old) => ({ ...old, [`${identity}:${key}`]: { position, duration, updated: Date.now(), name } }));

  const goTo = (id) => {
    setView(id);
    setGroup('all');
    setQuery('');
    setDetail(null);
  };
  const toggleFav = useCallback((id) => setFavourites((old) => (old.includes(id) ? old.filter((x) => x !== id) : [...old, id])), []);
  const playChannel = useCallback(
    (channel) => {
      setSelectedId(channel.id);
      play({ url: channel.url, title: channel.name, label: TitleNormalizer.channelName(channel.name).name, art: channel.logo, live: true, channelId: channel.id });
    },
    [play],
  );
  const catchup = useCallback(
    (channel, programme) => {
      if (!xtream || channel.streamId === undefined) return;
      play({
        url: xtream.catchupUrl(channel.streamId, programme.start, programme.stop),
        title: programme.title,
        subtitle: `${TitleNormalizer.channelName(channel.name).name} · Replay`,
        art: channel.logo,
        live: false,
      });
    },
    [play, xtream],
  );
  const playFilm = useCallback(
    (film) =>
      play({ url: film.url, title: film.name, label: TitleNormalizer.titleName(film.name).title, art: film.logo, progressKey: `${identity}:${film.id}`, tmdb: film.tmdb }),
    [identity, play],
  );
  const playEpisode = (series) => (episode) =>
    play({
      url: episode.url,
      title: episodeName(series.name, episode.season, episode.episode),
      label: episodeName(TitleNormalizer.titleName(series.name).title, episode.season, episode.episode),
      subtitle: episode.title,
      art: series.logo,
      progressKey: `${identity}:ep${episode.id}`,
      tmdb: episode.tmdb,
    });
  const episodeProgress = useCallback(
    (episode) => {
      const entry = progressEntries[`${identity}:ep${episode.id}`];
      return entry ? { pct: roundedPercent(entry), updated: entry.updated } : undefined;
    },
    [identity, progressEntries],
  );
  const itemPercent = useCallback((id) => roundedPercent(progressEntries[`${identity}:${id}`]), [identity, progressEntries]);

  const q = query.trim().toLowerCase();
  const filter = (list) => list.filter((it) => (!q || it.name.toLowerCase().includes(q)) && (q || group === 'all' || it.categoryId === group));
  const live = useMemo(() => filter(parts.live), [parts.live, q, group]);
  const posters = useMemo(() => filter(view === 'movie' ? parts.movie : parts.series), [parts, q, group, view]);
  const favSet = new Set(favourites);
  const favChannels = parts.live.filter((c) => favSet.has(c.id));
  const groupCounts = useMemo(() => {
    const m = new Map();
    for (const c of parts.live) m.set(c.categoryId, (m.get(c.categoryId) ?? 0) + 1);
    return m;
  }, [parts.live]);
  const categories = (loaded?.library.categories ?? []).filter((c) => c.type === (view === 'favorites' ? 'live' : view));

  // As the shell does after a change of view or page; also once the
  // catalogue is on screen, when the loading mark had nothing to focus.
  useEffect(() => restoreFocus(), [view, detail]);
  const partOfView = { live: 'live', favorites: 'live', movie: 'movie', series: 'series' }[view];
  const viewReady = Boolean(loaded) && (!partOfView || parts[partOfView].length > 0);
  useEffect(() => {
    if (!viewReady) return;
    if (document.activeElement?.closest('.topbar')) document.activeElement.blur();
    restoreFocus();
  }, [viewReady]);

  let content;
  if (!loaded) content = <LoadingMark pct={progress?.overall} label="Loading your playlist…" />;
  else if (detail?.type === 'movie')
    content = (
      <MoviePage
        film={detail}
        percentage={itemPercent(detail.id)}
        favourite={favSet.has(detail.id)}
        onBack={() => setDetail(null)}
        onPlay={playFilm}
        onToggleFav={toggleFav}
        warmVideo={(url) => bus.warmed.push(url)}
      />
    );
  else if (detail?.type === 'series')
    content = (
      <SeriesPage
        series={detail}
        xtream={xtream}
        favourite={favSet.has(detail.id)}
        onBack={() => setDetail(null)}
        onPlay={playEpisode(detail)}
        onToggleFav={toggleFav}
        episodeProgress={episodeProgress}
        warmVideo={(url) => bus.warmed.push(url)}
      />
    );
  else if (view === 'home') {
    const resume = Object.entries(progressEntries)
      .filter(([, e]) => e.position / e.duration < 0.95)
      .sort((a, b) => b[1].updated - a[1].updated)
      .slice(0, 10)
      .map(([key, e]) => {
        const id = key.slice(identity.length + 1);
        const seriesName = /^(.+?)\s·\s(S\d+ E\d+)$/.exec(e.name)?.[1];
        const item = (id.startsWith('ep') && parts.series.find((s) => s.name === seriesName)) || [...parts.movie, ...parts.series].find((x) => x.id === id);
        return { key, name: e.name, pct: Math.round((e.position / e.duration) * 100), item };
      });
    const logos = [...favChannels, ...parts.live.slice(0, 400)].map((c) => c.logo).filter(Boolean);
    content = (
      <HomeScreen
        counts={{ live: parts.live.length, movie: parts.movie.length, series: parts.series.length }}
        art={{ live: [...new Set(logos)].slice(0, 4), movie: parts.movie.slice(0, 200).find((m) => m.logo)?.logo, series: parts.series.slice(0, 200).find((m) => m.logo)?.logo }}
        loading={{ movie: progress?.part.movie === 100 ? undefined : progress?.part.movie, series: progress?.part.series === 100 ? undefined : progress?.part.series }}
        continueWatching={resume}
        favoriteChannels={favChannels}
        newMovies={parts.movie.slice(0, 12)}
        newSeries={parts.series.slice(0, 12)}
        onOpenSection={goTo}
        onPlayChannel={playChannel}
        onOpenItem={setDetail}
      />
    );
  } else if (view === 'live' || view === 'favorites') {
    const favPosters = [...parts.movie, ...parts.series].filter((x) => favSet.has(x.id) && (!q || x.name.toLowerCase().includes(q)));
    content = (
      <>
        <LiveTvScreen
          categories={view === 'live' ? categories : []}
          category={q ? 'all' : group}
          groupCounts={view === 'live' ? groupCounts : undefined}
          totalChannels={view === 'live' ? parts.live.length : undefined}
          channels={view === 'live' ? live : favChannels.filter((c) => !q || c.name.toLowerCase().includes(q))}
          epg={guide}
          favorites={favourites}
          selectedId={selectedId}
          searching={Boolean(q)}
          xtream={xtream}
          guideUrl={loaded.library.epgUrl}
          showGroups={view === 'live'}
          onCategory={(id) => {
            setGroup(id);
            setQuery('');
          }}
          onSelect={setSelectedId}
          onPlay={playChannel}
          onCatchup={catchup}
          onToggleFav={toggleFav}
          onOpenSettings={() => (bus.settingsOpened = (bus.settingsOpened ?? 0) + 1)}
        />
        {view === 'favorites' && favPosters.length ? (
          <section className="row-section">
            <h2 className="row-title">Movies and series</h2>
            <PosterGrid items={favPosters} favorites={favourites} progress={itemPercent} onToggleFav={toggleFav} onOpen={setDetail} />
          </section>
        ) : null}
      </>
    );
  } else {
    content = (
      <CatalogueScreen
        key={view}
        kind={view}
        categories={categories}
        category={q ? 'all' : group}
        items={posters}
        favorites={favourites}
        progress={itemPercent}
        onCategory={(id) => {
          setGroup(id);
          setQuery('');
        }}
        onToggleFav={toggleFav}
        onOpen={setDetail}
        onPlay={playFilm}
      />
    );
  }

  const label = SECTIONS.find((s) => s[0] === view)?.[1];
  return (
    <div className={`app app-${view}`}>
      <nav className="rail" aria-label="Main" data-nav-group="rail">
        {SECTIONS.map(([id, text, icon]) => (
          <button key={id} type="button" className={id === view ? 'rail-item active' : 'rail-item'} aria-current={id === view ? 'page' : undefined} aria-label={text} title={text} onClick={() => goTo(id)}>
            <Icon name={icon} size={20} />
            <span>{text}</span>
          </button>
        ))}
      </nav>
      <main className={`main section-${view}`}>
        <header className="topbar">
          <div className="tb-left">
            {view === 'home' || detail ? (
              <span className="tb-brand">
                <Wordmark size={20} />
              </span>
            ) : (
              <>
                <button type="button" className="round tb-back" aria-label="Home" onClick={() => goTo('home')}>
                  <Icon name="back" size={18} />
                </button>
                <h1 className="tb-title">{label}</h1>
              </>
            )}
          </div>
          <div className="tb-right">
            {view !== 'home' ? <TopBarClock /> : null}
            <div className={view === 'home' ? 'search tb-search' : 'search tb-search open'}>
              <Icon name="search" size={17} />
              <input
                type="search"
                placeholder={view === 'home' ? 'Search' : `Search ${label.toLowerCase()}`}
                aria-label={view === 'home' ? 'Search channels' : `Search ${label}`}
                value={query}
                onChange={(e) => {
                  if (view === 'home') {
                    setView('live');
                    setGroup('all');
                  }
                  setQuery(e.target.value);
                  if (e.target.value.trim()) setSelectedId(undefined);
                }}
              />
            </div>
          </div>
        </header>
        {content}
      </main>
    </div>
  );
}

window.browseTest = {
  plays: [],
  warmed: [],
  // Mounts the screens for `source` (an Xtream source on the test provider);
  // `images` is the test provider's host:port, its stand-in picture service.
  start(source, { images, view, favourites, progress, fresh } = {}) {
    if (fresh) localStorage.removeItem(STORE);
    if (images) setImageServiceHost(images);
    Object.assign(this, { initialView: view, initialFavourites: favourites, initialProgress: progress });
    // The product's own root keeps its boot view (and installed the arrow-key
    // navigation, the same module as here); the screens get a root of their
    // own.
    document.getElementById('root').hidden = true;
    let host = document.getElementById('browse-root');
    if (!host) {
      host = document.createElement('div');
      host.id = 'browse-root';
      document.body.append(host);
    }
    this.root?.unmount();
    this.root = createRoot(host);
    this.root.render(<Harness source={source} bus={this} />);
  },
};
