// The full-window player: the video with its engine (playbackSession), the
// bars that hide while a video plays, keys of keyboards, remote controls and
// media keys, touch and mouse, volume, seeking, zapping, picture in picture,
// full screen, the sleep timer, progress reports, and the settings panel with
// its online subtitles.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { focusOnMount, isVisible, moveFocus, placeFocus } from '../navigation/SpatialNavigator.js';
import Icon from '../widgets/Icon.jsx';
import LoadingMark from '../widgets/LoadingMark.jsx';
import { cssUrl, formatClock } from '../widgets/artwork.js';
import PlayerMenu from './PlayerMenu.jsx';
import { moveInMenu } from './menuRows.js';
import { helperUrls } from './helperUrls.js';
import { makeOnlineSubtitles, onlineLanguages, parseSrt } from './onlineSubtitles.js';
import { filmTime, liveElapsed, seekTarget, volumeChange, volumeText } from './playbackRules.js';
import { initialPlaybackState, startPlayback } from './playbackSession.js';
import { playerKeyAction } from './playerKeys.js';
import { loadPlayerPrefs, savePlayerPrefs } from './playerPrefs.js';

const HIDE_AFTER = 3000;
const TOAST_FOR = 1200;
const TAP_SLOP = 12;
const TAP_IGNORED = 'button, input, select, a, .player-menu, .player-bottom, .player-top';
const EMPTY_FILE = 'This subtitle file is empty. Try another one.';

const screenGlobal = () => globalThis.BrellowindScreen;
let screenFullscreen = false;

function pipSupport(video) {
  return Boolean(document.pictureInPictureEnabled || video?.webkitSupportsPresentationMode?.('picture-in-picture'));
}

export default function PlayerScreen({
  url,
  title,
  subtitle,
  art,
  live = false,
  startAt,
  nowNext,
  onProgress,
  onClose,
  onPrev,
  onNext,
  online,
  onlineSubtitles,
  urls = helperUrls,
  prefsStore,
}) {
  // The online-subtitle helper, or what makes it: { account, title, tmdb }.
  const onlineHelper = useMemo(() => {
    if (online) return online;
    if (!onlineSubtitles?.account) return undefined;
    return makeOnlineSubtitles(onlineSubtitles.account, onlineSubtitles.title, onlineSubtitles.tmdb);
  }, [online, onlineSubtitles?.account, onlineSubtitles?.title, onlineSubtitles?.tmdb]);
  const rootRef = useRef(null);
  const videoRef = useRef(null);
  const menuRef = useRef(null);
  const settingsRef = useRef(null);
  const scrubRef = useRef(null);
  const sessionRef = useRef(null);

  const [prefs, setPrefs] = useState(() => loadPlayerPrefs(prefsStore));
  const prefsRef = useRef(prefs);
  prefsRef.current = prefs;
  useEffect(() => savePlayerPrefs(prefs, prefsStore), [prefs, prefsStore]);

  const [pb, setPb] = useState(initialPlaybackState);
  const [controls, setControls] = useState(true);
  const [menuOpen, setMenuOpen] = useState(false);
  const [toast, setToast] = useState(null);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(NaN);
  const [rate, setRateState] = useState(1);
  const [sleepDeadline, setSleepDeadline] = useState(0);
  const [pipOk, setPipOk] = useState(false);
  const [dataLoaded, setDataLoaded] = useState(false);
  const [videoSize, setVideoSize] = useState(null);
  // The logo address that failed to load: the title stands in for it.
  const [failedLogo, setFailedLogo] = useState(null);
  // Online subtitles and the subtitle delay belong to one opening.
  const [search, setSearch] = useState(null);
  const [downloading, setDownloading] = useState(null);
  const [onlineSub, setOnlineSub] = useState(null);
  const [onlineOn, setOnlineOn] = useState(false);
  const onlineOnRef = useRef(onlineOn);
  onlineOnRef.current = onlineOn;
  const [delay, setDelayState] = useState(0);
  const onlineTrackRef = useRef(null);
  const openingRef = useRef(0);
  // A start again of this stream after an error: { url, at, tracks } for the
  // next opening, counted so that the same address opens anew.
  const [attempt, setAttempt] = useState(0);
  const retryRef = useRef(null);
  const playRef = useRef(null);
  const errorRef = useRef(pb.error);
  errorRef.current = pb.error;
  const startedRef = useRef(pb.started);
  startedRef.current = pb.started;
  const delayRef = useRef(delay);
  delayRef.current = delay;

  const controlsRef = useRef(controls);
  controlsRef.current = controls;
  const menuOpenRef = useRef(menuOpen);
  menuOpenRef.current = menuOpen;
  const hideTimer = useRef(null);
  const toastTimer = useRef(null);
  const lastReported = useRef(0);
  const lastPointer = useRef('mouse');
  const touchStart = useRef(null);

  // Controls -------------------------------------------------------------
  const showControls = useCallback(() => {
    setControls(true);
    clearTimeout(hideTimer.current);
    hideTimer.current = setTimeout(() => {
      const video = videoRef.current;
      // An error keeps its way on (▶ starts again) in sight.
      if (!video || video.paused || menuOpenRef.current || errorRef.current) return;
      setControls(false);
    }, HIDE_AFTER);
  }, []);

  const showToast = useCallback((text) => {
    setToast(text);
    clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => setToast(null), TOAST_FOR);
  }, []);

  // WebKitGTK builds its cue display when the first text track shows, and
  // drops the picture it holds then: a paused film went black until a new
  // frame was decoded (subtitles turned on while paused). An empty track
  // showing before any picture builds it up front; engines started later
  // leave it out of their lists.
  useEffect(() => {
    const video = videoRef.current;
    if (!video.addTextTrack || video.__cueDisplay) return;
    video.__cueDisplay = video.addTextTrack('subtitles', 'Cue display');
    video.__cueDisplay.mode = 'showing';
  }, []);

  // Opening: what belongs to one showing of this address; a start again
  // after an error keeps it.
  useEffect(() => {
    openingRef.current += 1;
    setSearch(null);
    setDownloading(null);
    setOnlineSub(null);
    setOnlineOn(false);
    setDelayState(0);
    delayRef.current = 0;
  }, [url, live, startAt]);

  // The engine for this address, anew for each start again.
  useEffect(() => {
    const video = videoRef.current;
    const retry = retryRef.current;
    retryRef.current = null;
    const again = retry && retry.url === url ? retry : null;
    const from = again ? again.at : startAt;
    setPb(initialPlaybackState());
    // A zap reuses this player: nothing of the last stream stays shown.
    setPosition(0);
    setDuration(NaN);
    setVideoSize(null);
    lastReported.current = 0;
    const session = startPlayback(
      video,
      { url, live, startAt: from, tracks: again?.tracks },
      { urls, prefs: () => prefsRef.current, onState: (patch) => setPb((s) => ({ ...s, ...patch })) },
    );
    if (onlineTrackRef.current) session.excludeTrack(onlineTrackRef.current);
    if (delayRef.current) session.remux()?.setSubtitleDelay(delayRef.current);
    sessionRef.current = session;
    showControls();
    return () => {
      session.close();
      if (sessionRef.current === session) sessionRef.current = null;
    };
  }, [url, live, startAt, urls, showControls, attempt]);

  // An error keeps the bars shown, with the focus on ▶, which starts the
  // stream again (the settings panel, when open, keeps it).
  useEffect(() => {
    if (!pb.error) return;
    clearTimeout(hideTimer.current);
    setControls(true);
    if (!menuOpenRef.current && playRef.current) placeFocus(playRef.current);
  }, [pb.error]);

  // The player's life: keys, scrolling, picture in picture ---------------
  useEffect(() => {
    const root = document.documentElement;
    const overflow = root.style.overflow;
    root.style.overflow = 'hidden';
    setPipOk(pipSupport(videoRef.current));
    return () => {
      root.style.overflow = overflow;
      clearTimeout(hideTimer.current);
      clearTimeout(toastTimer.current);
      const screen = screenGlobal();
      if (screen && screenFullscreen) {
        screenFullscreen = false;
        screen.fullscreen(false);
      }
    };
  }, []);

  // Volume reaches the element whenever it changes.
  useEffect(() => {
    const video = videoRef.current;
    video.volume = prefs.volume;
    video.muted = prefs.muted;
  }, [prefs.volume, prefs.muted]);

  useEffect(() => {
    const video = videoRef.current;
    video.defaultPlaybackRate = rate;
    video.playbackRate = rate;
  }, [rate]);

  // The sleep timer pauses at its deadline.
  useEffect(() => {
    if (!sleepDeadline) return undefined;
    const t = setTimeout(() => {
      videoRef.current?.pause();
      setSleepDeadline(0);
      showToast('Sleep timer: paused');
    }, Math.max(0, sleepDeadline - Date.now()));
    return () => clearTimeout(t);
  }, [sleepDeadline, showToast]);

  // While the menu is open the sleep title counts down.
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!menuOpen || !sleepDeadline) return undefined;
    const t = setInterval(() => setNow(Date.now()), 15000);
    return () => clearInterval(t);
  }, [menuOpen, sleepDeadline]);

  // Actions --------------------------------------------------------------
  // The same stream again from where it stood, in place of the error, with
  // its audio and subtitles as they were (stream subtitles stay off beside
  // the online ones).
  const startAgain = useCallback(() => {
    const session = sessionRef.current;
    let tracks = session?.choice() ?? null;
    if (onlineOnRef.current) tracks = { ...tracks, subSelected: -1 };
    retryRef.current = { url, at: session?.standing() ?? startAt, tracks };
    setAttempt((n) => n + 1);
  }, [url, startAt]);

  const playButton = useCallback((el) => {
    playRef.current = el;
    focusOnMount(el);
  }, []);

  const togglePlay = useCallback(() => {
    const video = videoRef.current;
    if (errorRef.current) {
      startAgain();
      return;
    }
    // Until its first picture a stream is still starting, under the loader:
    // a press then (often a second press of the OK that started it) does
    // not pause it there.
    if (!video.paused && !startedRef.current) {
      showControls();
      return;
    }
    if (video.paused) video.play()?.catch?.(() => {});
    else video.pause();
    showControls();
  }, [showControls, startAgain]);

  const setVolume = useCallback((v) => {
    const next = volumeChange(v);
    setPrefs((p) => ({ ...p, ...next }));
    return volumeText(next.volume, next.muted);
  }, []);

  const stepVolume = useCallback(
    (by) => {
      const text = setVolume(prefsRef.current.volume + by);
      showToast(text);
    },
    [setVolume, showToast],
  );

  const toggleMute = useCallback(() => {
    const p = prefsRef.current;
    let next;
    if (p.muted || p.volume === 0) next = { muted: false, volume: p.volume === 0 ? 0.5 : p.volume };
    else next = { muted: true, volume: p.volume };
    setPrefs((old) => ({ ...old, ...next }));
    showToast(volumeText(next.volume, next.muted));
  }, [showToast]);

  const seekBy = useCallback(
    (by) => {
      const video = videoRef.current;
      if (live || !Number.isFinite(video.duration)) return false;
      video.currentTime = seekTarget(video.currentTime, by, video.duration);
      showControls();
      return true;
    },
    [live, showControls],
  );

  const toggleFullscreen = useCallback(() => {
    const screen = screenGlobal();
    if (screen) {
      screenFullscreen = !screenFullscreen;
      screen.fullscreen(screenFullscreen);
      return;
    }
    try {
      if (document.fullscreenElement || document.webkitFullscreenElement) {
        const exit = document.exitFullscreen ?? document.webkitExitFullscreen;
        Promise.resolve(exit?.call(document)).catch(() => {});
      } else {
        const root = rootRef.current;
        const enter = root.requestFullscreen ?? root.webkitRequestFullscreen;
        Promise.resolve(enter?.call(root)).catch(() => {});
      }
    } catch {
      // full screen is a nicety
    }
  }, []);

  const togglePip = useCallback(async () => {
    const video = videoRef.current;
    try {
      if (document.pictureInPictureElement) await document.exitPictureInPicture();
      else if (document.pictureInPictureEnabled && video.requestPictureInPicture) await video.requestPictureInPicture();
      else {
        video.webkitSetPresentationMode(video.webkitPresentationMode === 'picture-in-picture' ? 'inline' : 'picture-in-picture');
      }
    } catch (err) {
      console.info('[player] pip', err?.message ?? String(err));
      showToast('Picture in picture is not available for this stream');
    }
  }, [showToast]);

  const openMenu = useCallback(() => {
    setMenuOpen(true);
    setNow(Date.now());
    requestAnimationFrame(() => {
      const panel = menuRef.current;
      const target = panel?.querySelector('.pill.active') ?? panel?.querySelector('.pill');
      if (target) placeFocus(target);
    });
  }, []);

  const closeMenu = useCallback(() => {
    setMenuOpen(false);
    if (settingsRef.current) placeFocus(settingsRef.current);
    showControls();
  }, [showControls]);

  // Keys -------------------------------------------------------------------
  const handlersRef = useRef(null);
  handlersRef.current = { togglePlay, toggleMute, stepVolume, seekBy, toggleFullscreen, closeMenu, showControls, showToast };
  useEffect(() => {
    const onKey = (event) => {
      const root = rootRef.current;
      if (!root) return;
      const h = handlersRef.current;
      const active = document.activeElement;
      const at = {
        menuOpen: menuOpenRef.current,
        inMenu: Boolean(menuOpenRef.current && menuRef.current?.contains(active)),
        onVolume: active?.classList?.contains('volume-slider') ?? false,
        onSeek: active?.classList?.contains('scrub') ?? false,
        controlsVisible: controlsRef.current,
        live,
        hasPrev: Boolean(onPrev),
        hasNext: Boolean(onNext),
      };
      const { handled, action, by } = playerKeyAction(event, at);
      if (handled) {
        event.preventDefault();
        event.stopImmediatePropagation();
      }
      switch (action) {
        case 'close-menu':
          h.closeMenu();
          break;
        case 'close':
          onClose?.();
          break;
        case 'toggle-play':
          h.togglePlay();
          break;
        case 'toggle-mute':
          h.toggleMute();
          break;
        case 'fullscreen':
          h.toggleFullscreen();
          break;
        case 'volume':
          h.stepVolume(by);
          break;
        case 'tab': {
          const items = [...root.querySelectorAll('button:not([disabled]), input:not([disabled])')].filter(isVisible);
          const edge = event.shiftKey ? items[0] : items[items.length - 1];
          if (items.length && (!items.includes(active) || active === edge)) {
            event.preventDefault();
            event.stopImmediatePropagation();
            placeFocus(event.shiftKey ? items[items.length - 1] : items[0], { scroll: true });
          }
          h.showControls();
          break;
        }
        case 'menu-focus':
          moveInMenu(menuRef.current, event.key);
          break;
        case 'prev':
          h.showControls();
          onPrev();
          break;
        case 'next':
          h.showControls();
          onNext();
          break;
        case 'seek':
          // Further arrows on the slider go on seeking, so holding one keeps
          // skipping instead of wandering over the buttons.
          if (h.seekBy(by) && (event.key === 'ArrowLeft' || event.key === 'ArrowRight')) {
            if (scrubRef.current) placeFocus(scrubRef.current);
          }
          break;
        case 'move-focus':
          moveFocus(event.key, root);
          h.showControls();
          break;
        case 'show':
          h.showControls();
          break;
        default:
          break;
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [live, onPrev, onNext, onClose]);

  // Element events -------------------------------------------------------
  const onProgressRef = useRef(onProgress);
  onProgressRef.current = onProgress;
  useEffect(() => {
    const video = videoRef.current;
    const on = {
      playing: () => setPb((s) => ({ ...s, started: true, waiting: false, paused: false })),
      pause: () => {
        setPb((s) => ({ ...s, paused: true }));
        clearTimeout(hideTimer.current);
        setControls(true);
      },
      waiting: () => setPb((s) => ({ ...s, waiting: true })),
      timeupdate: () => {
        const pos = video.currentTime;
        setPosition(pos);
        const d = video.duration;
        if (!live && onProgressRef.current && Number.isFinite(d) && Math.abs(pos - lastReported.current) >= 5) {
          lastReported.current = pos;
          onProgressRef.current(pos, d);
        }
      },
      durationchange: () => setDuration(video.duration),
      loadeddata: () => setDataLoaded(true),
      emptied: () => setDataLoaded(false),
      resize: () => setVideoSize(video.videoWidth ? { width: video.videoWidth, height: video.videoHeight } : null),
      loadedmetadata: () => setVideoSize(video.videoWidth ? { width: video.videoWidth, height: video.videoHeight } : null),
    };
    for (const [e, f] of Object.entries(on)) video.addEventListener(e, f);
    return () => {
      for (const [e, f] of Object.entries(on)) video.removeEventListener(e, f);
    };
  }, [live]);

  // Online subtitles -----------------------------------------------------
  useEffect(() => {
    const track = onlineTrackRef.current;
    if (!track) return;
    for (const cue of [...(track.cues ?? [])]) track.removeCue(cue);
    if (!onlineSub || !onlineOn) {
      track.mode = 'disabled';
      return;
    }
    for (const cue of onlineSub.cues) {
      try {
        track.addCue(new VTTCue(Math.max(0, cue.start + delay), Math.max(0, cue.end + delay), cue.text));
      } catch {
        // a refused cue is left out
      }
    }
    track.mode = 'showing';
  }, [onlineSub, onlineOn, delay]);

  const streamSubtitlesOff = useCallback(() => {
    const session = sessionRef.current;
    if (!session) return;
    session.selectSubtitles(-1);
  }, []);

  const languages = useMemo(
    () => onlineLanguages(prefs.onlineLang, navigator.languages ?? [navigator.language], urls.languageName),
    [prefs.onlineLang, urls],
  );

  const searchOnline = useCallback(
    (language) => {
      if (!onlineHelper) return;
      const opening = openingRef.current;
      setPrefs((p) => ({ ...p, onlineLang: language.code }));
      setSearch({ language: language.code });
      Promise.resolve()
        .then(() => onlineHelper.find(language.codes))
        .then(
          (results) => ({ results: Array.isArray(results) ? results : [] }),
          (err) => ({ error: err?.message || String(err) }),
        )
        .then((found) => {
          if (opening !== openingRef.current) return;
          setSearch((s) => (s?.language === language.code ? { language: language.code, ...found } : s));
        });
    },
    [onlineHelper],
  );

  const download = useCallback(
    (result) => {
      if (!onlineHelper) return;
      const opening = openingRef.current;
      setDownloading(result.id);
      Promise.resolve()
        .then(() => onlineHelper.text(result.id))
        .then((text) => {
          if (opening !== openingRef.current) return;
          const cues = parseSrt(text);
          if (!cues.length) throw new Error(EMPTY_FILE);
          if (!onlineTrackRef.current) {
            const track = videoRef.current.addTextTrack('subtitles', '');
            onlineTrackRef.current = track;
            sessionRef.current?.excludeTrack(track);
          }
          streamSubtitlesOff();
          setOnlineSub({ id: result.id, lang: result.lang, cues });
          setOnlineOn(true);
        })
        .catch((err) => {
          if (opening !== openingRef.current) return;
          setSearch((s) => (s ? { ...s, error: err?.message || String(err) } : s));
        })
        .finally(() => setDownloading(null));
    },
    [onlineHelper, streamSubtitlesOff],
  );

  // Menu -----------------------------------------------------------------
  const setPref = useCallback((key, value) => setPrefs((p) => ({ ...p, [key]: value })), []);
  const converted = pb.engine === 'remux';

  const pickAudio = useCallback(
    (id) => {
      const session = sessionRef.current;
      if (!session) return;
      session.selectAudio(id);
      if (converted) {
        const lang = pb.trackList?.audio?.[id]?.lang;
        if (lang) setPref('audioLang', lang);
      }
    },
    [converted, pb.trackList, setPref],
  );

  const pickSubtitles = useCallback(
    (id) => {
      const session = sessionRef.current;
      if (!session) return;
      if (id === -2) {
        streamSubtitlesOff();
        setOnlineOn(true);
        return;
      }
      setOnlineOn(false);
      session.selectSubtitles(id);
      if (converted) {
        if (id === -1) setPref('subLang', 'off');
        else {
          const lang = pb.trackList?.subs?.[id]?.lang;
          if (lang) setPref('subLang', lang);
        }
      }
    },
    [converted, pb.trackList, setPref, streamSubtitlesOff],
  );

  const setDelay = useCallback((d) => {
    const next = Math.round(d * 10) / 10;
    setDelayState(next);
    sessionRef.current?.remux()?.setSubtitleDelay(next);
  }, []);

  const setRate = useCallback((r) => setRateState(r), []);
  const setSleep = useCallback(
    (minutes) => {
      const at = minutes ? Date.now() + minutes * 60000 : 0;
      setSleepDeadline(at);
      setNow(Date.now());
      if (minutes) showToast(`Pauses in ${minutes} min`);
    },
    [showToast],
  );

  const menu = {
    audio: pb.audio,
    subs: pb.subs,
    online: onlineSub,
    onlineOn,
    onlineHelper,
    search,
    downloading,
    languages,
    query: onlineHelper?.query?.query ?? '',
    languageName: urls.languageName,
    prefs,
    setPref,
    pickAudio,
    pickSubtitles,
    converted,
    delay,
    setDelay,
    live,
    rate,
    setRate,
    sleepDeadline,
    setSleep,
    now,
    searchOnline,
    download,
    videoSize,
    codecs: pb.codecs,
  };

  // Pointer and touch ----------------------------------------------------
  const onTouchStart = (e) => {
    lastPointer.current = 'touch';
    touchStart.current = e.touches.length === 1 ? { x: e.touches[0].clientX, y: e.touches[0].clientY } : null;
  };
  const onTouchEnd = (e) => {
    const start = touchStart.current;
    touchStart.current = null;
    if (!start || !(e.target instanceof Element) || e.target.closest(TAP_IGNORED)) return;
    const t = e.changedTouches[0];
    if (!t || Math.abs(t.clientX - start.x) > TAP_SLOP || Math.abs(t.clientY - start.y) > TAP_SLOP) return;
    if (menuOpenRef.current) closeMenu();
    else if (controlsRef.current) {
      clearTimeout(hideTimer.current);
      setControls(false);
    } else showControls();
  };
  const onVideoClick = () => {
    if (lastPointer.current === 'touch') return;
    if (menuOpenRef.current) closeMenu();
    else togglePlay();
  };

  // Rendering ------------------------------------------------------------
  const effectiveVolume = prefs.muted ? 0 : prefs.volume;
  const programme = nowNext?.now;
  const next = nowNext?.next;
  const shownDuration = Number.isFinite(duration) ? duration : 0;
  const played = shownDuration > 0 ? Math.min(100, (position / shownDuration) * 100) : 0;
  const rootClass = ['player', controls ? '' : 'idle', `subs-${prefs.subSize}`, `subs-${prefs.subBg}`].filter(Boolean).join(' ');
  const loaderArt = art ? cssUrl(art) : null;

  return (
    <div
      ref={rootRef}
      className={rootClass}
      role="dialog"
      aria-modal="true"
      aria-label={`Playing ${title}`}
      data-own-keys=""
      onPointerMove={(e) => {
        if (e.pointerType !== 'touch') showControls();
      }}
      onPointerDown={(e) => {
        lastPointer.current = e.pointerType;
      }}
      onTouchStart={onTouchStart}
      onTouchEnd={onTouchEnd}
    >
      <video
        ref={videoRef}
        playsInline
        autoPlay
        data-started={pb.started ? '' : undefined}
        data-refilling={pb.refilling ? '' : undefined}
        style={{ objectFit: prefs.fit }}
        onClick={onVideoClick}
      />
      <div className="player-top">
        <button type="button" className="round" aria-label="Close player" onClick={() => onClose?.()}>
          <Icon name="back" size={22} />
        </button>
        <div className="player-heading">
          {live ? (
            art && art !== failedLogo ? (
              <img className="player-logo" src={art} alt={title} onError={() => setFailedLogo(art)} />
            ) : (
              <h2 className="player-title">{title}</h2>
            )
          ) : null}
        </div>
        <span className="player-clock">{formatClock(Date.now())}</span>
        <button type="button" className="round" aria-label="Full screen" onClick={toggleFullscreen}>
          <Icon name="expand" size={20} />
        </button>
      </div>
      {pb.error ? null : (
        <div
          className={pb.started ? 'player-loader done' : 'player-loader'}
          role="status"
          aria-label={pb.started ? undefined : `Loading ${title}`}
        >
          <div className="player-loader-art" style={loaderArt ? { backgroundImage: loaderArt } : undefined} />
          <div className="player-loader-body">
            <LoadingMark pct={pb.loadPct} size={64} />
            <div className="player-loader-title">{title}</div>
          </div>
        </div>
      )}
      {pb.error ? (
        <p className="player-msg error" role="status">
          {pb.error}
        </p>
      ) : pb.started && (pb.waiting || pb.refilling) ? (
        <div className="player-msg" role="status">
          <div className="spinner" aria-label="Loading" />
        </div>
      ) : null}
      {toast ? (
        <div className="player-osd" role="status">
          {toast}
        </div>
      ) : null}
      <div className="player-bottom">
        {!live ? (
          <input
            ref={scrubRef}
            className="scrub"
            type="range"
            min={0}
            max={shownDuration}
            step={1}
            value={Math.min(position, shownDuration)}
            aria-label="Seek"
            style={{ '--fill': `${played}%` }}
            onChange={(e) => {
              const v = videoRef.current;
              v.currentTime = Number(e.target.value);
              setPosition(Number(e.target.value));
              showControls();
            }}
          />
        ) : null}
        <div className="control-row">
          <div className="pb-info">
            {live ? (
              <>
                <span className="live-badge">Live</span>
                <div className="pb-title">{programme?.title || title}</div>
                <div className="pb-sub">
                  {programme ? title : next ? `Next · ${formatClock(next.start)} ${next.title}` : 'No guide for this channel'}
                </div>
                <div className="pb-time">{programme ? liveElapsed(Date.now() - programme.start) : ''}</div>
              </>
            ) : (
              <>
                <div className="pb-title">{title}</div>
                {subtitle ? <div className="pb-sub">{subtitle}</div> : null}
                <div className="pb-time">{`${filmTime(position)} / ${filmTime(duration)}`}</div>
              </>
            )}
          </div>
          <div className="controls">
            {live && onPrev ? (
              <button type="button" className="round" aria-label="Previous channel" onClick={onPrev}>
                <Icon name="back" size={20} />
              </button>
            ) : null}
            {!live ? (
              <button type="button" className="round" aria-label="Back 10 seconds" onClick={() => seekBy(-10)}>
                <Icon name="rewind" size={20} />
              </button>
            ) : null}
            <button
              type="button"
              className={pb.error ? 'round big retry' : 'round big'}
              aria-label={pb.error ? 'Try again' : pb.paused ? 'Play' : 'Pause'}
              onClick={togglePlay}
              ref={playButton}
              data-initial-focus=""
            >
              <Icon name={pb.error || pb.paused ? 'play' : 'pause'} size={26} fill />
              {pb.error ? <span className="retry-words">Try again</span> : null}
            </button>
            {!live ? (
              <button type="button" className="round" aria-label="Forward 10 seconds" onClick={() => seekBy(10)}>
                <Icon name="forward" size={20} />
              </button>
            ) : null}
            {live && onNext ? (
              <button type="button" className="round" aria-label="Next channel" onClick={onNext}>
                <Icon name="next" size={20} />
              </button>
            ) : null}
          </div>
          <div className="side-controls">
            <div className="volume">
              <button type="button" className="round" aria-label={effectiveVolume === 0 ? 'Unmute' : 'Mute'} onClick={toggleMute}>
                <Icon name={effectiveVolume === 0 ? 'muted' : effectiveVolume < 0.5 ? 'volume-low' : 'volume'} size={20} />
              </button>
              <input
                className="volume-slider"
                type="range"
                min={0}
                max={1}
                step={0.05}
                value={effectiveVolume}
                aria-label="Volume"
                aria-valuetext={`${Math.round(effectiveVolume * 100)}%`}
                data-nav-skip=""
                style={{ '--fill': `${effectiveVolume * 100}%` }}
                onChange={(e) => {
                  setVolume(Number(e.target.value));
                  showControls();
                }}
              />
            </div>
            {pipOk ? (
              <button type="button" className="round" aria-label="Picture in picture" disabled={!dataLoaded} onClick={togglePip}>
                <Icon name="pip" size={20} />
              </button>
            ) : null}
            <button
              ref={settingsRef}
              type="button"
              className={menuOpen ? 'round on' : 'round'}
              aria-label="Playback settings"
              aria-expanded={menuOpen}
              onClick={() => (menuOpen ? closeMenu() : openMenu())}
            >
              <Icon name="settings" size={20} />
            </button>
          </div>
        </div>
      </div>
      {menuOpen ? <PlayerMenu m={menu} ref={menuRef} /> : null}
    </div>
  );
}
