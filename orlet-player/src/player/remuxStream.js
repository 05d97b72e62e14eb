// Plays a /remux/ address: a media source on the player's video element, fed
// with the fragmented MP4 of the helper's conversion as it arrives, a new
// request after a seek outside the buffered media or a track change, and the
// conversion's subtitle cues polled from /subs/ into a text track.
import {
  aheadOf,
  decodeTrackList,
  evictionPlan,
  gapEnd,
  isBuffered,
  landing,
  rangeList,
  rangesText,
  requestAddress,
  seekNeedsRequest,
  shrunkAheadLimit,
  subsBase,
} from './remuxBuffer.js';
import { makeCueReader } from './vttChunks.js';

const MIB = 1024 * 1024;
const WAIT_STEP = 500;
const SUBS_POLL = 1500;
const SEEK_DEBOUNCE = 150;
// WebKitGTK now and then never ends a seek to media it holds (seen on the
// move past the small gap at a stream's start): no "seeked", the picture
// held for good. The same move again ends it. Only moves past a gap and
// those before the stream has played are watched: a viewer's seek later on
// may take its time decoding up to its place, and a new move would start
// that again.
const SEEK_STUCK = 1000;
const SEEK_RETRIES = 3;
// After a seek into media not yet loaded the picture comes back once the
// element has moved onto the new stream's media and can play on
// ("canplay"): WebKitGTK goes on showing its smear for a moment after
// "seeked". One that never gets that far is shown after this many
// milliseconds.
const PICTURE_WAIT = 1000;
const STATUS_EVERY = 30000;
const CHUNK_SECONDS = 30;
// A body cut off mid-film is asked for again from where it stopped, this
// many times; the count starts afresh once a minute passed since the last.
const CUT_RESTARTS = 2;
const CUT_COUNT_RESET = 60000;
// A stream that ends more than this many seconds before the film's known
// end, having brought media, was cut off too.
const SHORT_OF_END = 2;

export const LOAD_FAILED = 'The video could not be loaded.';
export const PLAY_FAILED = 'This video could not be played.';
export const FORMAT_UNSUPPORTED = 'This video format is not supported here.';

function browserEnv() {
  const w = globalThis;
  return {
    MediaSource: w.MediaSource ?? w.ManagedMediaSource ?? null,
    managed: !w.MediaSource && Boolean(w.ManagedMediaSource),
    fetch: (...a) => w.fetch(...a),
    createObjectURL: (o) => w.URL.createObjectURL(o),
    revokeObjectURL: (u) => w.URL.revokeObjectURL(u),
    setTimeout: (f, ms) => w.setTimeout(f, ms),
    clearTimeout: (t) => w.clearTimeout(t),
    setInterval: (f, ms) => w.setInterval(f, ms),
    clearInterval: (t) => w.clearInterval(t),
    makeCue: (start, end, text) => new w.VTTCue(start, end, text),
    log: (...a) => console.info(...a),
    now: () => w.performance.now(),
  };
}

// `callbacks` may also carry the track choice of the first request (`audio`,
// `subtitle`), known when the film's track list was seen before: the first
// answer's track list then confirms it instead of starting a second
// conversion. `onPicture(false)` tells that the element seeks into media
// not yet loaded and has no picture of the position meanwhile (WebKitGTK
// shows a grey smear of what its decoder last held), `onPicture(true)` that
// it has one again. `env` replaces the browser's objects (tests); see
// browserEnv.
export function openRemuxStream(video, url, start, callbacks, env = browserEnv()) {
  const { onError = () => {}, onTracks = () => {}, onPicture = () => {} } = callbacks ?? {};
  const managed = Boolean(env.managed);
  const behind = managed ? 15 : 60;
  const queueLimit = (managed ? 2 : 8) * MIB;
  const evictGap = managed ? 2 : 10;

  const ms = new env.MediaSource();
  if (managed) video.disableRemotePlayback = true;
  const objectUrl = env.createObjectURL(ms);
  video.src = objectUrl;

  const s = {
    generation: 0,
    controller: null,
    requestedStart: start,
    ended: false,
    // Remove everything buffered before the next stream's media is added.
    flush: false,
    // A restart at a picture already shown (a track change, a seek): once the
    // new stream holds the position, the element moves onto it.
    renew: false,
    tracksReported: false,
    sourceBuffer: null,
    codecs: '',
    pendingType: null,
    queue: [],
    queued: 0,
    audio: 0,
    subtitle: -1,
    aheadLimit: managed ? 30 : 90,
    lastEviction: -1,
    appends: 0,
    fulls: 0,
    textTrack: null,
    lastSession: '',
    subSession: '',
    subOffset: 0,
    delay: 0,
    cues: [],
    reader: makeCueReader(),
    pollTimer: null,
    polling: false,
    seekTimer: null,
    stuckTimer: null,
    seekRetries: 0,
    // The position of a move of the feeder's own (past a gap, or onto a
    // replaced stream) that has not ended yet.
    gapSeek: null,
    played: false,
    stopped: false,
    // A remove() is running: abort() throws until its updateend.
    removing: false,
    abortAfterRemove: false,
    restartQueued: false,
    cutRestarts: 0,
    lastCutRestart: -Infinity,
  };

  const sleep = (ms_) => new Promise((ok) => env.setTimeout(ok, ms_));
  // Until the element has its metadata it stands at 0, not yet at the start
  // it will be moved to: a track chosen by then restarts from that start.
  let metadataSeen = false;
  const playPosition = () => (metadataSeen ? video.currentTime : start);
  const buffered = () => rangeList(video.buffered);
  const ahead = () => aheadOf(buffered(), video.currentTime);
  const appendAllowed = () => !managed || ms.streaming !== false || ahead() < 8;

  function report(gen, text) {
    if (gen !== s.generation || s.stopped) return;
    onError(text);
  }

  // SourceBuffer.remove(), abort() and endOfStream() throw while the buffer
  // updates or once the source has closed; a seek or a track change in that
  // moment must not end playback, so each call is guarded.
  function safeRemove(from, to) {
    const sb = s.sourceBuffer;
    if (!sb || sb.updating || ms.readyState === 'closed' || !(to > from)) return false;
    try {
      sb.remove(from, to);
      s.removing = true;
      return true;
    } catch {
      return false;
    }
  }
  // A new stream must meet a parser that waits for a box start. abort()
  // resets it, but throws while a remove() runs: the abort is then made up
  // at that removal's updateend, before anything of the new stream is added.
  // A source whose stream had ended is opened again first (setting the
  // offset does that): without the reset WebKitGTK placed a stream from
  // earlier in the film where the old one had begun.
  function safeAbort() {
    const sb = s.sourceBuffer;
    if (!sb) return;
    if (ms.readyState === 'ended' && !sb.updating) {
      try {
        sb.timestampOffset = 0;
      } catch {
        // stays ended: the append reopens it, without the reset
      }
    }
    if (ms.readyState !== 'open') return;
    if (s.removing) {
      s.abortAfterRemove = true;
      return;
    }
    try {
      sb.abort();
    } catch {
      s.abortAfterRemove = true;
    }
  }
  function onUpdateEnd() {
    s.removing = false;
    if (s.abortAfterRemove) {
      s.abortAfterRemove = false;
      safeAbort();
    }
    pump();
  }
  function safeEndOfStream() {
    if (ms.readyState !== 'open' || s.sourceBuffer?.updating) return;
    try {
      ms.endOfStream();
    } catch {
      // the next pump tries again
    }
  }

  function evict(point) {
    if (safeRemove(0, point)) s.lastEviction = point;
  }

  function pump() {
    const sb = s.sourceBuffer;
    if (s.stopped || !sb || sb.updating || !appendAllowed()) return;
    // Moves happen only between appends, and the next append only once the
    // move has ended: WebKitGTK fails an append that a move overlaps, and a
    // move followed at once by an append may never end.
    // A new stream at the position: WebKitGTK goes on showing (and, on play,
    // decoding onwards from) the picture of the old stream's frames, which
    // the new ones no longer match, and a seek that media of a new stream
    // ended may show a picture decoded from a part of it only: a grey smear.
    // A move once the stream holds the position makes it decode afresh from
    // the key frame.
    if (s.renew && !s.flush && s.gapSeek === null) {
      const to = landing(buffered(), video.currentTime, s.ended);
      if (to !== null) {
        s.renew = false;
        s.gapSeek = to;
        video.currentTime = to;
      }
    }
    if (video.readyState < 3 && s.queue.length === 0 && s.gapSeek === null) {
      const to = gapEnd(buffered(), video.currentTime);
      if (to !== null) {
        s.gapSeek = to;
        video.currentTime = to;
      }
    }
    if (s.gapSeek !== null) return;
    // Only once the new stream brings media: until then the old one goes on
    // showing its picture (and playing).
    if (s.flush && s.queue.length > 0) {
      s.flush = false;
      const r = rangeList(sb.buffered);
      if (r.length && safeRemove(0, r[r.length - 1][1])) return;
    }
    if (s.pendingType) {
      const type = s.pendingType;
      s.pendingType = null;
      try {
        sb.changeType(type);
      } catch (err) {
        env.log('[player] could not change the audio format:', err?.name, err?.message);
        report(s.generation, PLAY_FAILED);
        return;
      }
    }
    const plan = evictionPlan({
      ranges: rangeList(sb.buffered),
      position: video.currentTime,
      behind,
      lastEviction: s.lastEviction,
      gap: evictGap,
    });
    if (plan.now) {
      evict(plan.point);
      return;
    }
    if (s.queue.length === 0) {
      if (!s.ended) return;
      if (endedShort()) {
        s.ended = false;
        restartAfterCut(s.generation, s.requestedStart);
      } else {
        safeEndOfStream();
      }
      return;
    }
    const chunk = s.queue.shift();
    s.queued -= chunk.byteLength;
    try {
      sb.appendBuffer(chunk);
      s.appends += 1;
    } catch (err) {
      s.fulls += 1;
      s.queue.unshift(chunk);
      s.queued += chunk.byteLength;
      if (err?.name !== 'QuotaExceededError') {
        env.log('[player] could not add video:', err?.name, err?.message);
        report(s.generation, PLAY_FAILED);
        return;
      }
      s.aheadLimit = shrunkAheadLimit(s.aheadLimit, ahead());
      if (plan.possible) evict(plan.point);
    }
  }

  async function waitWhile(gen, busy) {
    while (gen === s.generation && busy()) await sleep(WAIT_STEP);
  }

  // The first answer makes the source buffer; a later one whose codecs
  // differ (an audio track of another format) switches its type.
  function acceptCodecs(gen, codecs) {
    const type = `video/mp4; codecs="${codecs}"`;
    if (!s.sourceBuffer) {
      if (!env.MediaSource.isTypeSupported?.(type)) return report(gen, FORMAT_UNSUPPORTED), false;
      try {
        s.sourceBuffer = ms.addSourceBuffer(type);
      } catch (err) {
        env.log('[player] could not add video:', err?.name, err?.message);
        return report(gen, FORMAT_UNSUPPORTED), false;
      }
      s.codecs = codecs;
      s.sourceBuffer.addEventListener('updateend', onUpdateEnd);
      return true;
    }
    if (!codecs || codecs === s.codecs) return true;
    if (typeof s.sourceBuffer.changeType !== 'function' || !env.MediaSource.isTypeSupported?.(type)) {
      return report(gen, FORMAT_UNSUPPORTED), false;
    }
    s.codecs = codecs;
    s.pendingType = type;
    return true;
  }

  // One /remux/ read: 'end' when its body was read to its end, 'cut' when
  // reading it failed in this generation (the helper cuts off a conversion
  // that failed, so that it does not pass for the film's end), null when the
  // request failed or its generation was replaced. `info` collects the body
  // size.
  async function request(gen, start_, next, info) {
    const address = requestAddress(url, {
      start: start_,
      audio: s.audio,
      subtitle: s.subtitle,
      chunk: managed ? CHUNK_SECONDS : 0,
      next,
    });
    let res;
    try {
      res = await env.fetch(address, { signal: s.controller.signal });
    } catch {
      report(gen, LOAD_FAILED);
      return null;
    }
    if (gen !== s.generation) return null;
    if (!res.ok || !res.body) {
      let text = '';
      try {
        text = (await res.text()).trim();
      } catch {
        text = '';
      }
      report(gen, text || PLAY_FAILED);
      return null;
    }
    const header = (name) => res.headers.get(name) ?? '';
    const firstAnswer = !s.sourceBuffer;
    if (!acceptCodecs(gen, header('X-Codecs'))) return null;
    if (firstAnswer) {
      const duration = Number(header('X-Duration'));
      if (duration > 0 && ms.readyState === 'open' && !s.sourceBuffer.updating) {
        try {
          ms.duration = duration;
        } catch {
          // the duration only sizes the seek bar
        }
      }
    }
    s.lastSession = header('X-Session');
    s.subSession = s.subtitle >= 0 ? s.lastSession : '';
    s.subOffset = 0;
    s.reader.restart();
    if (!s.tracksReported) {
      s.tracksReported = true;
      const list = decodeTrackList(res.headers.get('X-Tracks'));
      if (list) {
        try {
          onTracks(list, header('X-Codecs'));
        } catch (err) {
          env.log('[player] track list:', err?.message);
        }
      }
    }

    const reader = res.body.getReader();
    for (;;) {
      await waitWhile(gen, () => ahead() > s.aheadLimit || s.queued > queueLimit || !appendAllowed());
      if (gen !== s.generation) {
        reader.cancel().catch(() => {});
        return null;
      }
      let part;
      try {
        part = await reader.read();
      } catch {
        part = null;
      }
      if (gen !== s.generation) {
        reader.cancel().catch(() => {});
        return null;
      }
      if (!part) return 'cut';
      if (part.done) return 'end';
      const chunk = new Uint8Array(part.value);
      info.bytes += chunk.byteLength;
      s.queue.push(chunk);
      s.queued += chunk.byteLength;
      pump();
    }
  }

  // Where a stream that began at `from` got to, once what arrived has been
  // added: the end of the buffered range that holds the play position (its
  // start may have been evicted long ago), else of the one that holds `from`.
  async function reachedFrom(gen, from) {
    await waitWhile(gen, () => s.queue.length > 0 || Boolean(s.sourceBuffer?.updating));
    return reachedPosition(from);
  }
  function reachedPosition(from) {
    const ranges = buffered();
    const holding = (t) => ranges.find((r) => isBuffered([r], t));
    const r = (video.currentTime >= from ? holding(video.currentTime) : null) ?? holding(from);
    return r ? Math.max(from, r[1]) : from;
  }

  // Some web views (WebKitGTK) read a cut-off body as a complete one: a
  // stream that ends well before the film's known end, having brought media
  // past its start, was cut off as well. One that brings nothing new (a
  // film shorter than its stated duration) has reached the end. Asked once
  // everything that arrived has been added.
  function endedShort() {
    const duration = Number(ms.duration);
    if (managed || !(duration > 0 && Number.isFinite(duration))) return false;
    const from = s.requestedStart;
    const reached = reachedPosition(from);
    return reached > from + 0.5 && reached < duration - SHORT_OF_END;
  }

  // A cut body: the same choice again from where it stopped, a bounded
  // number of times; past them the film cannot be loaded.
  async function restartAfterCut(gen, from) {
    const reached = await reachedFrom(gen, from);
    if (gen !== s.generation) return;
    const now = env.now?.() ?? Date.now();
    if (now - s.lastCutRestart > CUT_COUNT_RESET) s.cutRestarts = 0;
    if (s.cutRestarts >= CUT_RESTARTS) {
      env.log(`[player] the converted stream was cut off at ${reached.toFixed(1)} s again, giving up`);
      report(gen, LOAD_FAILED);
      return;
    }
    s.cutRestarts += 1;
    s.lastCutRestart = now;
    env.log(`[player] the converted stream was cut off at ${reached.toFixed(1)} s, asking again (${s.cutRestarts}/${CUT_RESTARTS})`);
    restart(reached);
  }

  // `renew`: the new stream comes under a picture already shown (a track
  // change, a seek), not at the start or where a cut-off one stopped.
  async function restart(position, renew = false) {
    s.generation += 1;
    const gen = s.generation;
    s.requestedStart = position;
    s.renew = renew && metadataSeen;
    s.ended = false;
    s.controller?.abort();
    s.controller = new AbortController();
    s.queue = [];
    s.queued = 0;
    safeAbort();
    let at = position;
    let next = '';
    for (;;) {
      const info = { bytes: 0 };
      const outcome = await request(gen, at, next, info);
      if (gen !== s.generation || !outcome) return;
      if (outcome === 'cut') {
        restartAfterCut(gen, at);
        return;
      }
      if (!managed) break;
      // Chunked reading: 30 s per request, continued by session.
      const known = Number(ms.duration);
      const reachedEnd = known > 0 && at + CHUNK_SECONDS >= known - 0.5;
      if (info.bytes <= 65536 || reachedEnd) break;
      at += CHUNK_SECONDS;
      next = s.lastSession;
      await waitWhile(gen, () => ahead() > 15 || !appendAllowed());
      if (gen !== s.generation) return;
    }
    s.ended = true;
    pump();
  }

  // Track changes made in one go (the remembered audio and subtitle of the
  // first answer) send one request. The new stream replaces everything
  // buffered: frames of the old one around the position, overlapped by the
  // new one's, leave WebKitGTK with a picture it cannot decode.
  function restartSoon() {
    s.flush = true;
    if (s.restartQueued) return;
    s.restartQueued = true;
    queueMicrotask(() => {
      s.restartQueued = false;
      if (!s.stopped) restart(playPosition(), true);
    });
  }

  function showCue(cue) {
    if (!s.textTrack) return;
    const from = Math.max(0, cue.start + s.delay);
    const to = Math.max(0, cue.end + s.delay);
    try {
      s.textTrack.addCue(env.makeCue(from, to, cue.text));
    } catch {
      // a cue the track refuses is left out
    }
  }
  function removeAllCues() {
    const track = s.textTrack;
    if (!track?.cues) return;
    for (const cue of [...track.cues]) {
      try {
        track.removeCue(cue);
      } catch {
        // already gone
      }
    }
  }

  // One poll at a time: two answers read from the same offset would both be
  // appended to the unfinished text.
  async function pollSubtitles() {
    const session = s.subSession;
    if (!session || s.polling) return;
    s.polling = true;
    try {
      const res = await env.fetch(`${subsBase(url)}?id=${encodeURIComponent(session)}&from=${s.subOffset}`);
      if (!res.ok || session !== s.subSession) return;
      const text = await res.text();
      if (session !== s.subSession) return;
      const next = Number(res.headers.get('X-Next'));
      s.subOffset = res.headers.get('X-Next') !== null && next ? next : s.subOffset + new TextEncoder().encode(text).length;
      // Once the conversion has ended nothing follows the side file's last cue.
      const cues = text ? s.reader.push(text) : s.ended ? s.reader.finish() : [];
      for (const cue of cues) {
        s.cues.push(cue);
        showCue(cue);
      }
    } catch {
      // the next poll tries again
    } finally {
      s.polling = false;
    }
  }

  function checkStuckSeek() {
    s.stuckTimer = null;
    if (s.stopped) return;
    if (!video.seeking || s.seekRetries >= SEEK_RETRIES) {
      endGapSeek();
      return;
    }
    // Media still on its way, or an append running (a move would fail it):
    // look again later.
    if (!isBuffered(buffered(), video.currentTime) || s.sourceBuffer?.updating) {
      s.stuckTimer = env.setTimeout(checkStuckSeek, SEEK_STUCK);
      return;
    }
    s.seekRetries += 1;
    env.log(`[player] the seek to ${video.currentTime.toFixed(3)} s did not end; seeking again`);
    video.currentTime = video.currentTime;
  }
  function endGapSeek() {
    if (s.gapSeek === null) return;
    s.gapSeek = null;
    pump();
  }
  let pictureGone = false;
  let pictureTimer = null;
  function showPicture(shown) {
    env.clearTimeout(pictureTimer);
    pictureTimer = null;
    if (pictureGone === !shown) return;
    pictureGone = !shown;
    onPicture(shown);
  }
  // Not before the move onto the new stream's media.
  function onCanPlay() {
    if (pictureGone && !video.seeking && !s.renew) showPicture(true);
  }
  function onSeeked() {
    if (pictureGone && !s.renew) {
      if (video.readyState >= 3) showPicture(true);
      else if (pictureTimer === null) pictureTimer = env.setTimeout(() => showPicture(true), PICTURE_WAIT);
    }
    env.clearTimeout(s.stuckTimer);
    s.stuckTimer = null;
    s.seekRetries = 0;
    endGapSeek();
  }

  function onPlaying() {
    s.played = true;
  }
  function onSeeking() {
    env.clearTimeout(s.stuckTimer);
    s.stuckTimer = null;
    // A move elsewhere (the viewer's) needs the media that follows.
    if (s.gapSeek !== null && Math.abs(video.currentTime - s.gapSeek) > 0.01) endGapSeek();
    if (s.gapSeek !== null || !s.played) s.stuckTimer = env.setTimeout(checkStuckSeek, SEEK_STUCK);
    if (metadataSeen && !isBuffered(buffered(), video.currentTime)) showPicture(false);
    if (!seekNeedsRequest(buffered(), video.currentTime, s.requestedStart)) return;
    env.clearTimeout(s.seekTimer);
    s.seekTimer = env.setTimeout(() => {
      s.seekTimer = null;
      if (!s.stopped) restart(video.currentTime, true);
    }, SEEK_DEBOUNCE);
  }
  function onLoadedMetadata() {
    if (metadataSeen) return;
    metadataSeen = true;
    if (start > 0) video.currentTime = start;
  }
  let opened = false;
  function onSourceOpen() {
    if (opened) return;
    opened = true;
    restart(start);
  }

  // Turning subtitles on restarts the stream (its caller's part); turning
  // them off keeps it.
  function chooseSubtitles(index) {
    s.subtitle = index;
    s.cues = [];
    s.reader.clear();
    removeAllCues();
    env.clearInterval(s.pollTimer);
    s.pollTimer = null;
    // Until the new stream answers, no session holds this choice's cues.
    s.subSession = '';
    if (index < 0) {
      if (s.textTrack) s.textTrack.mode = 'disabled';
      return;
    }
    if (!s.textTrack) s.textTrack = video.addTextTrack('subtitles', 'Subtitles');
    s.textTrack.mode = 'showing';
    s.pollTimer = env.setInterval(pollSubtitles, SUBS_POLL);
  }

  const isIndex = (v) => Number.isInteger(v) && v >= 0;
  if (isIndex(callbacks?.audio)) s.audio = callbacks.audio;
  if (isIndex(callbacks?.subtitle)) chooseSubtitles(callbacks.subtitle);

  ms.addEventListener('sourceopen', onSourceOpen);
  if (managed) ms.addEventListener('startstreaming', pump);
  video.addEventListener('loadedmetadata', onLoadedMetadata);
  video.addEventListener('seeking', onSeeking);
  video.addEventListener('seeked', onSeeked);
  video.addEventListener('canplay', onCanPlay);
  video.addEventListener('playing', onPlaying);
  video.addEventListener('timeupdate', pump);

  const statusTimer = env.setInterval(() => {
    const line =
      `[player] at ${video.currentTime.toFixed(1)} s, ${video.paused ? 'paused' : 'playing'}, ready ${video.readyState}, ` +
      `loaded ${rangesText(buffered())}, waiting ${(s.queued / 1e6).toFixed(1)} MB, ahead ${s.aheadLimit} s, ` +
      `${s.appends} appends, full ${s.fulls}x` +
      (appendAllowed() ? '' : ', paused by the browser');
    env.log(line);
  }, STATUS_EVERY);

  return {
    stop() {
      if (s.stopped) return;
      s.stopped = true;
      s.generation += 1;
      env.clearInterval(statusTimer);
      env.clearTimeout(s.seekTimer);
      env.clearTimeout(s.stuckTimer);
      env.clearTimeout(pictureTimer);
      env.clearInterval(s.pollTimer);
      s.pollTimer = null;
      s.subSession = '';
      s.controller?.abort();
      removeAllCues();
      if (s.textTrack) s.textTrack.mode = 'disabled';
      video.removeEventListener('loadedmetadata', onLoadedMetadata);
      video.removeEventListener('seeking', onSeeking);
      video.removeEventListener('seeked', onSeeked);
      video.removeEventListener('canplay', onCanPlay);
      video.removeEventListener('playing', onPlaying);
      video.removeEventListener('timeupdate', pump);
      s.sourceBuffer?.removeEventListener('updateend', onUpdateEnd);
      env.revokeObjectURL(objectUrl);
    },
    setAudio(index) {
      if (s.stopped || index === s.audio) return;
      s.audio = index;
      restartSoon();
    },
    setSubtitles(index) {
      if (s.stopped || index === s.subtitle) return;
      chooseSubtitles(index);
      if (index >= 0) restartSoon();
    },
    setSubtitleDelay(seconds) {
      s.delay = seconds;
      removeAllCues();
      for (const cue of s.cues) showCue(cue);
    },
    // For the status of tests and the benchmark.
    state: () => ({ generation: s.generation, aheadLimit: s.aheadLimit, queued: s.queued, appends: s.appends, fulls: s.fulls }),
  };
}
