import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from 'react';
import NoticeBar from '../account/NoticeBar.jsx';
import { removeCachedSource, sweepOldKeys } from '../catalogue/catalogueCache.js';
import { viaHelper } from '../catalogue/helperRoute.js';
import { loadInWorker } from '../catalogue/libraryClient.js';
import { loadSource } from '../catalogue/loadSource.js';
import { timedFetch } from '../catalogue/timedFetch.js';
import { XtreamClient } from '../catalogue/xtream.js';
import { useLibraryLoading } from '../library/useLibraryLoading.js';
import AccountDialog from '../linking/AccountDialog.jsx';
import BrowserLinkCard from '../linking/BrowserLinkCard.jsx';
import ManageOnWebDialog from '../linking/ManageOnWebDialog.jsx';
import { focusAndReveal, focusOnMount, restoreFocus } from '../navigation/SpatialNavigator.js';
import ConfirmDialog from '../widgets/ConfirmDialog.jsx';
import PlayerScreen from '../player/PlayerScreen.jsx';
import { setMaxConnections } from '../player/helperUrls.js';
import CatalogueScreen, { PosterGrid } from '../screens/CatalogueScreen.jsx';
import { FilmPage, SeriesPage } from '../screens/DetailPages.jsx';
import HomeScreen from '../screens/HomeScreen.jsx';
import LiveTvScreen from '../screens/LiveTvScreen.jsx';
import AddPlaylistForm from '../settings/AddPlaylistForm.jsx';
import SettingsScreen from '../settings/SettingsScreen.jsx';
import { makeKeyValueStore } from '../storage/keyValueStore.js';
import { TitleNormalizer } from '../text/titleNormalizer.js';
import { useUserData } from '../userdata/useUserData.js';
import {
  activeSourceOf,
  clearProgress,
  episodeProgressKey,
  identityKey,
  isSyncedSource,
  progressKey,
  toggleFavorite,
} from '../userdata/userData.js';
import EmptyState from '../widgets/EmptyState.jsx';
import Icon from '../widgets/Icon.jsx';
import LoadingMark from '../widgets/LoadingMark.jsx';
import Wordmark from '../widgets/Wordmark.jsx';
import { backStep } from './backLadder.js';
import PlayerErrorBoundary from './PlayerErrorBoundary.jsx';
import { ADD_DEVICE, DEVICES_WAIT, holdsNothing, otherDeviceCount, removePlaylistQuestion, signOutQuestion } from './questions.js';
import Rail from './Rail.jsx';
import {
  catchupRequest,
  channelRequest,
  continueWatching,
  effectiveGroup,
  episodeRequest,
  filmRequest,
  filterLists,
  groupCounts,
  homeArt,
  makeNameIndex,
  partsOf,
  progressPercent,
  searchText,
  zapTarget,
} from './shellLogic.js';
import TopBar from './TopBar.jsx';

const PRODUCT = 'Quorvellan';
const EMPTY = [];
const HOME_SHELF = 12;
const LOADING_DEPS = { setMaxConnections };
export const CATCHUP_FAILED = "This programme can't be replayed: your provider's time zone is not known on this device.";
export const CLEAR_HISTORY_CONFIRM = 'Delete your watch history on all devices?';

export const removeConfirmText = (source) =>
  isSyncedSource(source)
    ? `Remove this playlist from ${PRODUCT} on all your devices?`
    : `Remove this playlist from ${PRODUCT}?`;

const providerFetch = (address) => timedFetch(viaHelper(address));

// The parts' counts for Home; a part not read or loaded yet has none (not 0).
const countsOf = (parts, library) =>
  Object.fromEntries(['live', 'movie', 'series'].map((p) => [p, library?.unknown?.includes(p) ? undefined : parts[p].length]));

// Loads a new playlist once before anything is saved: an Xtream account
// logs in, an M3U address or file is read and parsed (the library then goes
// to the loading step as it is). Fails with the provider clients' texts.
async function loadNewSource(source) {
  if (source.kind === 'xtream') {
    await new XtreamClient(source, providerFetch, 'ts').login();
    return undefined;
  }
  if (source.kind === 'm3u') {
    const reply = await loadInWorker({ kind: 'm3u', source }, undefined, async () => {
      const { library } = await loadSource(source, providerFetch, 'ts');
      return library;
    }, false);
    return { categories: reply.categories, items: reply.items, epgUrl: reply.epgUrl };
  }
  return (await loadSource(source, providerFetch, 'ts')).library;
}

// A line above the page while something the user relies on is out of
// reach; the page keeps working from what this device holds.
function ProblemBar({ text, onRetry }) {
  if (!text) return null;
  return (
    <div className="notice-bar problem-bar" role="status" data-no-initial-focus="">
      <span className="notice-dot" aria-hidden="true" />
      <p>{text}</p>
      {onRetry ? (
        <button type="button" className="small-btn" onClick={onRetry}>
          Try again
        </button>
      ) : null}
    </div>
  );
}

// A failure of something the user asked to play.
function MessageDialog({ title, text, onClose }) {
  return (
    <div className="modal-backdrop">
      <div className="card glass" role="alertdialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        <p className="muted">{text}</p>
        <div className="row end">
          <button type="button" className="btn primary" onClick={onClose} ref={focusOnMount}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

// The signed-in page: the rail, the top bar, the notice bar, the section
// shown, the player and the account dialogs, over the user's record and the
// active playlist's catalogue. `problem` is a text about the account server
// being out of reach (with `onRetryProblem`).
export default function AppShell({ account, email, userId, problem, onRetryProblem }) {
  const store = useMemo(() => makeKeyValueStore(), []);
  const { record, update, synced, firstPullDone, setPlayerOpen, pullNow } = useUserData(account, userId, store);
  const active = activeSourceOf(record);
  const identity = identityKey(active);
  const favorites = (identity && record.favorites[identity]) || EMPTY;

  // The library of a playlist that the add step just loaded, taken once by
  // the loading of that playlist.
  const handOver = useRef(undefined);
  const takeHandOver = useCallback((sourceId) => {
    const held = handOver.current;
    if (!held || held.sourceId !== sourceId) return undefined;
    handOver.current = undefined;
    return held.library;
  }, []);
  const { loaded, error: loadError, progress, guide, retry } = useLibraryLoading(active, {
    takeHandOver,
    deps: LOADING_DEPS,
  });

  useEffect(() => {
    sweepOldKeys();
  }, []);

  const [view, setView] = useState('home');
  const [group, setGroup] = useState('all');
  const [query, setQuery] = useState('');
  const [searchOpen, setSearchOpen] = useState(false);
  const [selectedId, setSelectedId] = useState(undefined);
  const [detail, setDetail] = useState(undefined);
  const [playing, setPlaying] = useState(undefined);
  const [addOpen, setAddOpen] = useState(false);
  const [accountOpen, setAccountOpen] = useState(false);
  const [manageOpen, setManageOpen] = useState(false);
  const [message, setMessage] = useState(undefined);
  // The question open in the page's confirmation dialog: title, text,
  // confirmLabel, onConfirm, and optionally addDevice.
  const [question, setQuestion] = useState(undefined);
  // Counts the requests to put the focus on the account dialog's code field;
  // none is left once the dialog closes (it opens on Close again).
  const [toAddDevice, setToAddDevice] = useState(0);
  useEffect(() => {
    if (!accountOpen) setToAddDevice(0);
  }, [accountOpen]);
  const refocusChannel = useRef(undefined);

  const library = loaded?.library;
  const xtream = loaded?.xtream;
  const parts = useMemo(() => partsOf(library), [library]);
  const nameOf = useMemo(() => makeNameIndex(parts), [parts]);
  const deferredQuery = useDeferredValue(query);
  const lists = useMemo(
    () => filterLists({ parts, favorites, view, group, query: deferredQuery, nameOf }),
    [parts, favorites, view, group, deferredQuery, nameOf],
  );
  const counts = useMemo(() => groupCounts(parts.live), [parts]);
  const categories = useMemo(() => (library?.categories ?? EMPTY).filter((c) => c.type === view), [library, view]);
  const shownGroup = effectiveGroup(group, query);
  const searching = searchText(query) !== '';

  // A new search starts at the top, with no channel selected.
  useEffect(() => {
    if (!searchText(query)) return;
    setSelectedId(undefined);
    globalThis.scrollTo?.(0, 0);
  }, [query]);

  const goToSection = useCallback((id) => {
    setView(id);
    setGroup('all');
    setQuery('');
    setSearchOpen(false);
    setDetail(undefined);
  }, []);

  const chooseGroup = useCallback((id) => {
    setGroup(id);
    setQuery('');
  }, []);

  const toggleFav = useCallback(
    (itemId) => update((r) => toggleFavorite(r, identity, itemId, Date.now())),
    [update, identity],
  );

  const progressOf = useCallback(
    (itemId) => progressPercent(record.progress[progressKey(identity, itemId)]),
    [record.progress, identity],
  );
  const episodeProgress = useCallback(
    (episode) => {
      const entry = record.progress[episodeProgressKey(identity, episode.id)];
      const pct = progressPercent(entry);
      return pct === undefined ? undefined : { pct, updated: entry.updated };
    },
    [record.progress, identity],
  );

  // Playing.
  const openPlayer = useCallback(
    (request) => {
      const startAt = request.progressKey ? record.progress[request.progressKey]?.position : undefined;
      setPlaying({ ...request, startAt });
    },
    [record.progress],
  );
  const closePlayer = useCallback(() => setPlaying(undefined), []);
  useEffect(() => setPlayerOpen(playing !== undefined), [playing, setPlayerOpen]);

  const playChannel = useCallback(
    (channel) => {
      setSelectedId(channel.id);
      openPlayer(channelRequest(channel));
    },
    [openPlayer],
  );
  const playCatchup = useCallback(
    (channel, programme) => {
      if (active?.kind !== 'xtream' || !xtream || !channel?.streamId) return;
      let request;
      try {
        request = catchupRequest(xtream, channel, programme);
      } catch (err) {
        console.error('[player] catch-up address failed:', err?.message ?? String(err));
        setMessage({ title: 'Catch-up is not available', text: CATCHUP_FAILED });
        return;
      }
      openPlayer(request);
    },
    [active, xtream, openPlayer],
  );
  const playFilm = useCallback((film) => openPlayer(filmRequest(identity, film)), [identity, openPlayer]);
  const playEpisode = useCallback(
    (series, episode) => openPlayer(episodeRequest(identity, series, episode)),
    [identity, openPlayer],
  );
  const reportProgress = useCallback(
    (position, duration) => {
      const key = playing?.progressKey;
      if (!key) return;
      const name = playing.title;
      update((r) => ({ ...r, progress: { ...r.progress, [key]: { position, duration, updated: Date.now(), name } } }));
    },
    [playing, update],
  );
  const zap = useCallback(
    (step) => {
      if (!playing?.live) return;
      const list =
        view === 'favorites' && lists.favChannels?.length
          ? lists.favChannels
          : lists.liveChannels.length
            ? lists.liveChannels
            : parts.live;
      const target = zapTarget(list, playing.channelId, step);
      if (!target) return;
      playChannel(target);
      refocusChannel.current = target.id;
    },
    [playing, view, lists, parts, playChannel],
  );

  // Playlists.
  const addSource = useCallback(
    async (source) => {
      const library = await loadNewSource(source);
      if (library) handOver.current = { sourceId: source.id, library };
      update((r) => ({ ...r, sources: [...r.sources, source], sourcesUpdated: Date.now(), activeSourceId: source.id }));
      setAddOpen(false);
      goToSection('home');
    },
    [update, goToSection],
  );
  const dropSource = useCallback(
    (id) => {
      removeCachedSource(id);
      update((r) => {
        const sources = r.sources.filter((s) => s.id !== id);
        const next = { ...r, sources, sourcesUpdated: Date.now() };
        const wasActive = !r.activeSourceId || r.activeSourceId === id || !r.sources.some((s) => s.id === r.activeSourceId);
        if (wasActive) {
          if (sources[0]) next.activeSourceId = sources[0].id;
          else delete next.activeSourceId;
        }
        return next;
      });
    },
    [update],
  );
  const removeSource = useCallback(
    (id) => {
      const source = record.sources.find((s) => s.id === id);
      if (!source) return;
      setQuestion({ ...removePlaylistQuestion(source, removeConfirmText(source)), onConfirm: () => dropSource(id) });
    },
    [record.sources, dropSource],
  );
  const chooseSource = useCallback((id) => update((r) => ({ ...r, activeSourceId: id })), [update]);
  const clearHistory = useCallback(() => {
    setQuestion({
      title: 'Delete watch history',
      text: CLEAR_HISTORY_CONFIRM,
      confirmLabel: 'Delete',
      onConfirm: () => update((r) => clearProgress(r, Date.now())),
    });
  }, [update]);
  // Leaving the account on this device asks first; when no other device is
  // linked, the account's data would be out of reach for good, and the
  // question offers to link another device first (its code typed into the
  // account dialog). An account known to hold nothing loses nothing.
  const asking = useRef(false);
  const signOut = useCallback(async () => {
    if (asking.current) return;
    asking.current = true;
    let others;
    if (!email) {
      let timer;
      const late = new Promise((resolve) => {
        timer = setTimeout(resolve, DEVICES_WAIT, undefined);
      });
      const listed = account.devices().then(
        (list) => otherDeviceCount(list, account.deviceKey),
        () => undefined,
      );
      others = await Promise.race([listed, late]);
      clearTimeout(timer);
    }
    asking.current = false;
    const empty = synced && holdsNothing(record);
    setQuestion({ ...signOutQuestion(email, others, empty), onConfirm: () => account.signOut() });
  }, [account, email, synced, record]);
  const browserAdded = useCallback(async () => {
    await pullNow();
    setAddOpen(false);
  }, [pullNow]);

  // The back key, from the innermost dialog out.
  const ladder = useRef(undefined);
  ladder.current = {
    state: {
      manageOpen,
      accountOpen,
      addOpen,
      hasActive: active !== undefined,
      hasSources: record.sources.length > 0,
      firstPullDone,
      detailOpen: detail !== undefined,
      view,
      canPlatformBack: typeof globalThis.PalmSystem?.platformBack === 'function',
    },
    playing: playing !== undefined,
    message: message !== undefined,
    steps: {
      'close-manage': () => setManageOpen(false),
      'close-account': () => setAccountOpen(false),
      'close-add': () => setAddOpen(false),
      'sign-out': () => signOut(),
      'close-detail': () => setDetail(undefined),
      home: () => goToSection('home'),
      'platform-back': () => globalThis.PalmSystem.platformBack(),
    },
  };
  useEffect(() => {
    const onKey = (event) => {
      const now = ladder.current;
      // The player handles its own keys before the page.
      if (now.playing) return;
      const target = event.target instanceof Element ? event.target : null;
      const inTextField = target?.closest('input, textarea, select') != null;
      if (now.message && backStep(event, inTextField, { view: 'settings' })) {
        event.preventDefault();
        setMessage(undefined);
        return;
      }
      const step = backStep(event, inTextField, now.state);
      if (!step) return;
      event.preventDefault();
      now.steps[step]();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // The focus returns where the user was: to the last channel reached by
  // zapping, else to the remembered place of the screen.
  const onboarding = active === undefined || addOpen;
  const page = active === undefined && !firstPullDone ? 'waiting' : onboarding ? 'adding' : 'app';
  // The loading mark has nothing to focus: the first focus waits for the
  // catalogue, else it would land in the top bar.
  const contentShown = Boolean(loaded) || Boolean(loadError) || view === 'settings';
  useEffect(() => {
    if (playing || accountOpen || (page === 'app' && !contentShown)) return;
    const id = refocusChannel.current;
    refocusChannel.current = undefined;
    if (id !== undefined) {
      const row = document.querySelector(`.lv-ch[data-focus-id="${CSS.escape(`ch:${id}`)}"]`);
      if (row) {
        focusAndReveal(row);
        return;
      }
    }
    restoreFocus();
  }, [playing, accountOpen, manageOpen, message, detail, view, page, contentShown]);

  const problemBar = <ProblemBar text={problem} onRetry={onRetryProblem} />;

  const overlays = (
    <>
      {playing ? (
        <PlayerErrorBoundary onClose={closePlayer}>
          {/* One player for the whole time playing: a zap swaps the stream
              on the same video element, so nothing under it shows through. */}
          <PlayerScreen
            url={playing.url}
            title={playing.label || playing.title}
            subtitle={playing.subtitle}
            art={playing.art}
            live={playing.live}
            startAt={playing.startAt}
            {...(playing.live
              ? {
                  nowNext: TitleNormalizer.programmeNowNext(
                    guide.get(parts.live.find((c) => c.id === playing.channelId)?.epgId),
                  ),
                  onPrev: () => zap(-1),
                  onNext: () => zap(1),
                }
              : { onlineSubtitles: { account, title: playing.title, tmdb: playing.tmdb } })}
            onProgress={reportProgress}
            onClose={closePlayer}
          />
        </PlayerErrorBoundary>
      ) : null}
      {accountOpen ? (
        <AccountDialog
          account={account}
          email={email}
          onSignOut={signOut}
          onClose={() => setAccountOpen(false)}
          toAddDevice={toAddDevice}
        />
      ) : null}
      {manageOpen ? <ManageOnWebDialog account={account} onClose={() => setManageOpen(false)} /> : null}
      {message ? <MessageDialog title={message.title} text={message.text} onClose={() => setMessage(undefined)} /> : null}
      {question ? (
        <ConfirmDialog
          title={question.title}
          text={question.text}
          confirmLabel={question.confirmLabel}
          onCancel={() => setQuestion(undefined)}
          onConfirm={() => {
            setQuestion(undefined);
            question.onConfirm();
          }}
          extra={
            question.addDevice
              ? {
                  label: ADD_DEVICE,
                  onChoose: () => {
                    setQuestion(undefined);
                    setAccountOpen(true);
                    setToAddDevice((n) => n + 1);
                  },
                }
              : undefined
          }
        />
      ) : null}
    </>
  );

  if (page === 'waiting') {
    return (
      <div className="onboarding">
        {problemBar}
        <Wordmark size={30} />
        <p className="muted">Loading your playlists…</p>
      </div>
    );
  }

  if (page === 'adding') {
    const noSource = record.sources.length === 0;
    return (
      <div className="onboarding onboarding-form">
        {noSource ? (
          <button type="button" className="link onboarding-back" onClick={signOut}>
            <Icon name="back" size={18} /> Back
          </button>
        ) : null}
        {problemBar}
        <Wordmark size={30} />
        <div className="add-row">
          <AddPlaylistForm onAdd={addSource} onCancel={active ? () => setAddOpen(false) : undefined} />
          <BrowserLinkCard account={account} onAdded={browserAdded} />
        </div>
        {noSource ? (
          <button type="button" className="link onboarding-link" onClick={signOut}>
            Already use {PRODUCT} on another device? <b>Link this one instead</b>
          </button>
        ) : null}
        {overlays}
      </div>
    );
  }

  const openItem = (item) => setDetail(item);
  const liveProps = {
    categories,
    group: shownGroup,
    onGroup: chooseGroup,
    groupCounts: counts,
    total: parts.live.length,
    guide,
    favorites,
    selectedId,
    searching,
    xtream,
    epgUrl: library?.epgUrl,
    onSelect: setSelectedId,
    onPlay: playChannel,
    onPlayCatchup: playCatchup,
    onToggleFavorite: toggleFav,
    onOpenSettings: () => goToSection('settings'),
  };
  const posterProps = {
    favorites,
    progressOf,
    onToggleFavorite: toggleFav,
    onOpen: openItem,
    onPlay: playFilm,
  };

  let content;
  const partState = progress?.part?.[view];
  if (loadError && view !== 'settings') {
    content = (
      <EmptyState title="Your playlist could not be loaded" text={loadError}>
        <div className="row center">
          <button type="button" className="btn primary" onClick={retry} ref={focusOnMount} data-initial-focus="">
            Try again
          </button>
          <button type="button" className="btn" onClick={() => goToSection('settings')}>
            Manage playlists
          </button>
        </div>
      </EmptyState>
    );
  } else if (!loaded && view !== 'settings') {
    content = (
      <div className="empty">
        <LoadingMark pct={progress?.overall} label="Loading your playlist…" />
      </div>
    );
  } else if (detail) {
    content =
      detail.type === 'series' ? (
        <SeriesPage
          series={detail}
          xtream={xtream}
          favorite={favorites.includes(detail.id)}
          onBack={() => setDetail(undefined)}
          onPlayEpisode={(episode) => playEpisode(detail, episode)}
          onToggleFavorite={() => toggleFav(detail.id)}
          progressOf={episodeProgress}
        />
      ) : (
        <FilmPage
          film={detail}
          pct={progressOf(detail.id)}
          favorite={favorites.includes(detail.id)}
          onBack={() => setDetail(undefined)}
          onPlay={() => playFilm(detail)}
          onToggleFavorite={() => toggleFav(detail.id)}
        />
      );
  } else if (view === 'home') {
    content = (
      <HomeScreen
        counts={countsOf(parts, library)}
        art={homeArt(lists.homeFavChannels ?? EMPTY, parts)}
        loading={{ movie: progress?.part?.movie, series: progress?.part?.series }}
        continueWatching={continueWatching(record.progress, identity, parts)}
        favChannels={lists.homeFavChannels ?? EMPTY}
        films={parts.movie.slice(0, HOME_SHELF)}
        series={parts.series.slice(0, HOME_SHELF)}
        onOpenSection={goToSection}
        onPlayChannel={playChannel}
        onOpenItem={openItem}
      />
    );
  } else if (view === 'live') {
    content = <LiveTvScreen {...liveProps} channels={lists.liveChannels} />;
  } else if (
    (view === 'movie' || view === 'series') &&
    parts[view].length === 0 &&
    (library?.unknown?.includes(view) || (partState !== undefined && partState !== 100))
  ) {
    const what = view === 'movie' ? 'Movies' : 'Series';
    content =
      partState === -1 ? (
        <EmptyState title={`${what} could not be loaded`} text="Your provider didn't answer in time.">
          <button type="button" className="btn primary" onClick={retry} ref={focusOnMount} data-initial-focus="">
            Try again
          </button>
        </EmptyState>
      ) : (
        <div className="empty">
          <LoadingMark pct={partState} label={view === 'movie' ? 'Loading movies…' : 'Loading series…'} />
        </div>
      );
  } else if (view === 'movie' || view === 'series') {
    content = (
      <CatalogueScreen
        key={view}
        kind={view}
        categories={categories}
        group={shownGroup}
        onGroup={chooseGroup}
        items={lists.posters}
        {...posterProps}
      />
    );
  } else if (view === 'favorites') {
    const channels = lists.favChannels ?? EMPTY;
    const posters = lists.favPosters ?? EMPTY;
    content =
      channels.length === 0 && posters.length === 0 ? (
        <EmptyState title="No favorites yet" text="Use the star on any channel, movie or series to find it here." />
      ) : (
        <>
          {channels.length ? (
            <LiveTvScreen {...liveProps} categories={EMPTY} group="all" hideGroups channels={channels} />
          ) : null}
          {posters.length ? (
            <section className="row-section">
              <h2 className="row-title">Movies and series</h2>
              <PosterGrid items={posters} {...posterProps} />
            </section>
          ) : null}
        </>
      );
  } else {
    content = (
      <SettingsScreen
        sources={record.sources}
        activeId={active.id}
        expires={loaded?.expires}
        maxConnections={xtream?.maxConnections}
        email={email}
        onUse={chooseSource}
        onRemove={removeSource}
        onAdd={() => setAddOpen(true)}
        onAccount={() => setAccountOpen(true)}
        onManage={() => setManageOpen(true)}
        onClearHistory={clearHistory}
        onSignOut={signOut}
      />
    );
  }

  const count = view === 'live' ? lists.liveChannels.length : view === 'movie' || view === 'series' ? lists.posters?.length : 0;

  return (
    <div className={`app app-${view}`}>
      <Rail view={view} onSection={goToSection} />
      <main className={`main section-${view}`}>
        {problemBar}
        <NoticeBar account={account} />
        <TopBar
          view={view}
          detailOpen={detail !== undefined}
          count={loaded ? count : 0}
          query={query}
          searchOpen={searchOpen}
          email={email}
          onHome={() => goToSection('home')}
          onHomeSearch={(text) => {
            goToSection('live');
            setQuery(text);
          }}
          onQuery={setQuery}
          onSearchOpen={setSearchOpen}
          onSettings={() => goToSection('settings')}
          onAccount={() => setAccountOpen(true)}
        />
        {content}
      </main>
      {overlays}
    </div>
  );
}
