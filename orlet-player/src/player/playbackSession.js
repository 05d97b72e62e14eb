// Makes one address play in the player's video element: chooses the engine
// (hls.js, mpegts.js, the converted stream or the element itself), recovers
// or reconnects where it can, falls back where another engine may play,
// resumes, keeps the loading percentage and the audio and subtitle lists,
// and turns a failed direct stream into the provider's words. What the
// player shows is reported through `onState` patches.
import Hls from 'hls.js';
import mpegts from 'mpegts.js';
import { NOT_ANSWERING, helperCouldNotReach } from '../catalogue/timedFetch.js';
import { openRemuxStream } from './remuxStream.js';
import { rangeList } from './remuxBuffer.js';
import { makeKnownTracks } from './knownTracks.js';
import {
  FORMAT_UNSUPPORTED,
  HLS_FAILED,
  MKV_UNPLAYABLE,
  TS_FAILED,
  chooseEngine,
  directFailureMessage,
  fallsBackToDirect,
  initialTracks,
  keptTracks,
  loadAfterEvent,
  loadAfterProgress,
  resumePoint,
  resumesAt,
  streamKind,
  streamRefusalMessage,
} from './playbackRules.js';

const LOAD_EVENTS = ['loadstart', 'loadedmetadata', 'loadeddata', 'canplay', 'playing'];
const TRACK_EVENTS = ['addtrack', 'removetrack', 'change'];
const LIVE_LAG = 20;
// A converted stream the element gave up on is opened again this many times.
const REMUX_REOPENS = 2;

// hls.js' settings for a live or recorded stream (the page's media warm-up
// uses the live ones).
export function hlsSettings(live) {
  const settings = {
    backBufferLength: 30,
    maxBufferLength: 30,
    maxMaxBufferLength: 60,
    enableWorker: true,
    lowLatencyMode: live,
  };
  if (live) Object.assign(settings, { liveSyncDurationCount: 3, liveMaxLatencyDurationCount: 6, maxLiveSyncPlaybackRate: 1.1 });
  return settings;
}

// Films' track lists, kept across starts: a film played again (resumed)
// asks for its remembered audio and subtitle choice in its first request.
const knownTracks = makeKnownTracks();

const isSubtitleKind = (t) => t.kind === 'subtitles' || t.kind === 'captions';
// Stands in for mpegts.js' emitter once its converter is destroyed.
const SILENT_EMITTER = { emit() {}, addListener() {}, removeListener() {}, removeAllListeners() {} };

export function initialPlaybackState() {
  return {
    error: null,
    waiting: true,
    started: false,
    paused: false,
    // The element seeks into media not yet loaded: its picture is hidden.
    refilling: false,
    codecs: '',
    loadPct: 4,
    audio: { entries: [], selected: -1 },
    subs: { entries: [], selected: -1 },
    trackList: null,
    engine: 'none',
  };
}

// `input`: { url, live, startAt, tracks }; `tracks`, when given, is the
// audio and subtitle choice ({ audioSelected, subSelected }) that a stream
// started again keeps. `deps`: { urls (the helper client),
// prefs () => PlayerPrefs, onState (patch), log, fetch, now, libraries }.
export function startPlayback(video, input, deps) {
  const { url, live } = input;
  const { urls, onState } = deps;
  const log = deps.log ?? ((...a) => console.info(...a));
  const now = deps.now ?? (() => performance.now());
  const doFetch = deps.fetch ?? ((...a) => fetch(...a));
  const HlsLib = deps.libraries?.Hls ?? Hls;
  const TsLib = deps.libraries?.mpegts ?? mpegts;

  const kind = streamKind(url);
  const proxied = urls.viaHelper(url);
  const opened = now();
  let closed = false;
  let resume = resumePoint(input.startAt, live);
  // Where the stream stands, for a start again once an error shows: the
  // resume point until the element holds media (or moves), then its
  // position, no longer followed once the error shows (a failing element
  // falls back to 0).
  let stood = resume;
  let failed = false;
  let hls = null;
  let ts = null;
  let remux = null;
  let trackList = null;
  let loadPct = 4;
  let hlsRecoveries = 0;
  let remuxReopens = 0;
  let remuxStart = 0;
  // The element played this opening's stream (a first "playing").
  let played = false;
  const excluded = new Set([...(video.textTracks ?? [])]);
  const cleanups = [];

  // The lists as last reported: the converted stream's selections keep them.
  const currentLists = { audio: { entries: [] }, subs: { entries: [] } };
  const set = (patch) => {
    if (closed) return;
    if (patch.audio) currentLists.audio = patch.audio;
    if (patch.subs) currentLists.subs = patch.subs;
    onState(patch);
  };
  const showError = (text) => {
    failed = true;
    set({ error: text, waiting: false });
  };
  const listen = (target, event, fn) => {
    target.addEventListener(event, fn);
    cleanups.push(() => target.removeEventListener(event, fn));
  };
  const start = () => {
    const p = video.play();
    if (p && typeof p.catch === 'function') p.catch(() => set({ paused: true }));
  };

  // Lists ----------------------------------------------------------------
  function refreshLists() {
    if (closed || remux) return;
    if (hls) {
      const audio = (hls.audioTracks ?? []).map((t, id) => ({ id, label: urls.trackName(t.name, t.lang, id) }));
      const subs = (hls.subtitleTracks ?? []).map((t, id) => ({ id, label: urls.trackName(t.name, t.lang, id) }));
      set({
        audio: { entries: audio, selected: audio.length ? hls.audioTrack : -1 },
        subs: { entries: subs, selected: hls.subtitleDisplay ? hls.subtitleTrack : -1 },
      });
      return;
    }
    const audio = [];
    let audioSelected = -1;
    const own = video.audioTracks;
    if (own) {
      for (let i = 0; i < own.length; i++) {
        const t = own[i];
        audio.push({ id: i, label: urls.trackName(t.label, t.language, i) });
        if (t.enabled) audioSelected = i;
      }
    }
    const subs = [];
    let subSelected = -1;
    const texts = video.textTracks ?? [];
    for (let i = 0; i < texts.length; i++) {
      const t = texts[i];
      if (!isSubtitleKind(t) || excluded.has(t)) continue;
      subs.push({ id: i, label: urls.trackName(t.label, t.language, i) });
      if (t.mode === 'showing') subSelected = i;
    }
    set({ audio: { entries: audio, selected: audioSelected }, subs: { entries: subs, selected: subSelected } });
  }

  function selectAudio(id) {
    if (remux) {
      remux.setAudio(id);
      set({ audio: { entries: currentLists.audio.entries, selected: id } });
    } else if (hls) {
      hls.audioTrack = id;
    } else if (video.audioTracks) {
      for (let i = 0; i < video.audioTracks.length; i++) video.audioTracks[i].enabled = i === id;
    }
    refreshLists();
  }

  function selectSubtitles(id) {
    if (remux) {
      remux.setSubtitles(id);
      set({ subs: { entries: currentLists.subs.entries, selected: id } });
      return;
    }
    if (hls) {
      hls.subtitleDisplay = id >= 0;
      hls.subtitleTrack = id;
    } else {
      const texts = video.textTracks ?? [];
      for (let i = 0; i < texts.length; i++) {
        const t = texts[i];
        if (isSubtitleKind(t) && !excluded.has(t)) t.mode = i === id ? 'showing' : 'disabled';
      }
    }
    refreshLists();
  }

  // Engines --------------------------------------------------------------
  function playElement(address) {
    set({ engine: 'element' });
    video.src = address;
    start();
  }

  function startHls() {
    set({ engine: 'hls' });
    const instance = new HlsLib(hlsSettings(live));
    hls = instance;
    const E = HlsLib.Events;
    for (const e of [E.MANIFEST_PARSED, E.AUDIO_TRACKS_UPDATED, E.AUDIO_TRACK_SWITCHED, E.SUBTITLE_TRACKS_UPDATED, E.SUBTITLE_TRACK_SWITCH]) {
      instance.on(e, refreshLists);
    }
    instance.on(E.ERROR, (_event, data) => {
      if (closed || hls !== instance || !data?.fatal) return;
      log('[player] hls', data.type ?? '', data.details ?? '', data.response?.code ?? '', data.error?.message ?? data.reason ?? '');
      const mediaError = data.type === HlsLib.ErrorTypes.MEDIA_ERROR;
      if (mediaError && data.details !== HlsLib.ErrorDetails.FRAG_PARSING_ERROR && hlsRecoveries < 2) {
        hlsRecoveries += 1;
        if (hlsRecoveries === 2) instance.swapAudioCodec();
        instance.recoverMediaError();
        return;
      }
      instance.destroy();
      hls = null;
      for (const t of video.textTracks ?? []) excluded.add(t);
      refreshLists();
      if (mediaError && video.canPlayType('application/vnd.apple.mpegurl')) {
        log('[player] trying the built-in HLS player');
        if (!live) resume = video.currentTime;
        playElement(proxied);
        return;
      }
      showError(HLS_FAILED);
    });
    instance.loadSource(proxied);
    instance.attachMedia(video);
    start();
  }

  function startMpegts() {
    set({ engine: 'mpegts' });
    let reconnects = 0;
    let lastStart = 0;
    let retryTimer = null;
    // `code`: the provider's status, where it refused.
    const dropped = (player, code) => {
      // Only a stream that played is reconnected: one that never did
      // (a refusal, an address the provider does not know) fails the same
      // way again, and its status is known now.
      if (live && played) {
        if (now() - lastStart > 60000) reconnects = 0;
        if (reconnects < 3) {
          reconnects += 1;
          const n = reconnects;
          log(`[player] live stream dropped, reconnecting (${n}/3)`);
          ts = null;
          destroyTs(player);
          set({ waiting: true });
          retryTimer = setTimeout(() => {
            retryTimer = null;
            if (closed) return;
            make();
            start();
          }, 1000 * n);
          return;
        }
      }
      ts = null;
      destroyTs(player);
      showError(streamRefusalMessage(code) ?? TS_FAILED);
    };
    const make = () => {
      const player = TsLib.createPlayer(
        { type: 'mpegts', isLive: live, url: new URL(proxied, globalThis.location?.href).href },
        {
          autoCleanupSourceBuffer: true,
          autoCleanupMaxBackwardDuration: 30,
          autoCleanupMinBackwardDuration: 15,
          ...(live ? { liveSync: true, liveSyncMaxLatency: 6, liveSyncTargetLatency: 3, liveSyncPlaybackRate: 1.1 } : {}),
        },
      );
      ts = player;
      player.on(TsLib.Events.ERROR, (type, detail, info) => {
        if (closed || ts !== player) return;
        log('[player] mpegts', type ?? '', detail ?? '', info?.msg ?? '');
        dropped(player, info?.code);
      });
      // A live stream has no end: one that ends was broken off. WebKitGTK's
      // fetch takes a relayed answer that the helper cut short (the
      // provider reset it, or went silent past the helper's wait) for a
      // whole one, so mpegts.js reports an end there, not an error.
      if (live) {
        player.on(TsLib.Events.LOADING_COMPLETE, () => {
          if (closed || ts !== player) return;
          log('[player] mpegts the live stream ended');
          dropped(player, undefined);
        });
      }
      player.attachMediaElement(video);
      player.load();
      lastStart = now();
    };
    cleanups.push(() => clearTimeout(retryTimer));
    make();
    start();
    // A live stream that fell far behind its buffered end jumps back near it.
    listen(video, 'timeupdate', () => {
      if (video.paused) return;
      const r = rangeList(video.buffered);
      if (!r.length) return;
      const end = r[r.length - 1][1];
      const lag = end - video.currentTime;
      if (live && lag > LIVE_LAG) {
        log(`[player] ${Math.floor(lag)} s behind live, jumping back`);
        video.currentTime = end - 3;
      }
    });
  }

  // `choice`: the audio and subtitle selection to ask for, when the stream
  // is opened again.
  function startRemux(address, choice = null) {
    set({ engine: 'remux' });
    const given = resume;
    remuxStart = given;
    resume = 0;
    const known = (deps.knownTracks ?? knownTracks).get(address);
    // The choice given wins over the preferences wherever the list has it.
    const first = (list) => keptTracks(initialTracks(list, deps.prefs(), urls.trackLabel), choice);
    const expected = known ? first(known) : choice;
    remux = openRemuxStream(video, address, given, {
      audio: expected?.audioSelected,
      subtitle: expected?.subSelected,
      onTracks(list, codecs) {
        if (closed) return;
        (deps.knownTracks ?? knownTracks).remember(address, list);
        trackList = list;
        const chosen = first(list);
        const lists = {
          audio: { entries: chosen.audio, selected: chosen.audioSelected },
          subs: { entries: chosen.subs, selected: chosen.subSelected },
        };
        set({ trackList: list, codecs, ...lists });
        // Either call does nothing when the first request carried the choice.
        if (chosen.audioSelected >= 0) remux.setAudio(chosen.audioSelected);
        remux.setSubtitles(chosen.subSelected);
      },
      onPicture(shown) {
        set({ refilling: !shown });
      },
      onError(message) {
        if (closed || !remux) return;
        remux.stop();
        remux = null;
        set({ refilling: false });
        if (fallsBackToDirect(url, message, Boolean(globalThis.MediaSource))) {
          log('[player] converter failed, playing directly:', message);
          // The converted stream's own subtitle track is not the file's.
          for (const t of video.textTracks ?? []) excluded.add(t);
          resume = given;
          playElement(proxied);
          return;
        }
        showError(message);
      },
    });
    start();
  }

  // WebKitGTK now and then fails a converted stream in its first moments
  // ("Failed to push buffer" after the move past the gap at its start): a
  // new media source from where it got to plays it. Within its first second
  // it starts again from its own start, which needs no move of its own.
  function reopenRemux() {
    remuxReopens += 1;
    const at = video.currentTime > remuxStart + 1 ? video.currentTime : remuxStart;
    log(`[player] the converted stream failed in the element; opening it again at ${at.toFixed(1)} s`);
    remux.stop();
    remux = null;
    set({ refilling: false });
    resume = at;
    startRemux(remuxAddress, choice());
  }

  // The audio and subtitle choice in force, once the lists are known.
  function choice() {
    const listed = currentLists.audio.entries.length > 0 || currentLists.subs.entries.length > 0;
    return listed ? { audioSelected: currentLists.audio.selected, subSelected: currentLists.subs.selected } : null;
  }

  // Element events -------------------------------------------------------
  const firstLogged = new Set();
  for (const event of LOAD_EVENTS) {
    listen(video, event, () => {
      const next = loadAfterEvent(loadPct, event);
      if (next !== loadPct) set({ loadPct: (loadPct = next) });
      if ((event === 'loadedmetadata' || event === 'canplay' || event === 'playing') && !firstLogged.has(event)) {
        firstLogged.add(event);
        log(`[player] ${kind}${live ? ' live' : ''} ${event} after ${Math.round(now() - opened)} ms`);
      }
    });
  }
  listen(video, 'playing', () => {
    played = true;
  });
  listen(video, 'loadedmetadata', () => {
    if (resumesAt(resume, video.duration)) video.currentTime = resume;
    resume = 0;
  });
  const noteStand = () => {
    if (!failed && !live && (video.seeking || video.readyState >= 2)) stood = video.currentTime;
  };
  listen(video, 'timeupdate', noteStand);
  listen(video, 'seeking', noteStand);
  listen(video, 'progress', () => {
    const r = rangeList(video.buffered);
    if (video.readyState < 1 || !r.length) return;
    const next = loadAfterProgress(loadPct, r[r.length - 1][1], video.currentTime);
    if (next !== loadPct) set({ loadPct: (loadPct = next) });
  });
  const creep = setInterval(() => {
    if (loadPct < 12) set({ loadPct: (loadPct += 1) });
  }, 250);
  cleanups.push(() => clearInterval(creep));
  listen(video, 'error', () => {
    if (!video.hasAttribute('src')) return;
    const err = video.error;
    log('[player] video', err?.code ?? '', err?.message ?? '');
    if (remux && remuxReopens < REMUX_REOPENS) {
      reopenRemux();
      return;
    }
    showError(FORMAT_UNSUPPORTED);
    const src = video.currentSrc || video.src;
    if (!/^https?:/i.test(src)) return;
    doFetch(src, { headers: { Range: 'bytes=0-1' } })
      .then(async (res) => {
        const unreachable = await helperCouldNotReach(res);
        res.body?.cancel?.().catch(() => {});
        const text = unreachable ? NOT_ANSWERING : directFailureMessage(res.status);
        if (text) showError(text);
      })
      .catch(() => {});
  });
  if (video.textTracks) for (const e of TRACK_EVENTS) listen(video.textTracks, e, refreshLists);
  if (video.audioTracks) for (const e of TRACK_EVENTS) listen(video.audioTracks, e, refreshLists);

  // Choice ---------------------------------------------------------------
  const remuxAddress = urls.remuxUrl(url);
  const engine = chooseEngine({
    url,
    live,
    hlsSupported: HlsLib.isSupported(),
    tsSupported: TsLib.isSupported(),
    remuxAddress,
    hasMediaSource: Boolean(urls.mediaSourceType()),
    playsMatroska: video.canPlayType('video/x-matroska') !== '',
  });
  if (engine === 'hls') startHls();
  else if (engine === 'mpegts') startMpegts();
  else if (engine === 'remux') startRemux(remuxAddress, input.tracks ?? null);
  else if (engine === 'mkv-error') showError(MKV_UNPLAYABLE);
  else playElement(proxied);

  // Detached before it is unloaded: detaching ends the source buffer's
  // update at once, and the player's handler of that needs its loader.
  function destroyTs(player) {
    // The library's converter hands on its last segments in microtasks that
    // run after unloading, when it has already dropped its emitter (a page
    // error on every quick zap); a silent one takes them instead.
    const converter = player._player_engine?._transmuxer;
    try {
      player.pause?.();
      player.detachMediaElement();
      player.unload();
      player.destroy();
    } catch {
      // torn down already
    }
    if (converter && converter._emitter === null) converter._emitter = SILENT_EMITTER;
  }

  return {
    selectAudio,
    selectSubtitles,
    // The converted stream's handle while one plays.
    remux: () => remux,
    trackList: () => trackList,
    excludeTrack: (t) => excluded.add(t),
    // The position to start this stream again from (0 for live streams).
    standing: () => stood,
    // The audio and subtitle choice to start it again with (null before
    // the lists are known).
    choice,
    close() {
      if (closed) return;
      closed = true;
      for (const c of cleanups) c();
      if (hls) hls.destroy();
      hls = null;
      if (ts) destroyTs(ts);
      ts = null;
      remux?.stop();
      remux = null;
      trackList = null;
      video.removeAttribute('src');
      video.load();
    },
  };
}
