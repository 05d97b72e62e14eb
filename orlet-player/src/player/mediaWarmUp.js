// The web view's media framework loads its demuxers, decoders and sinks at
// the first playback, which made the first play after start-up seconds slower
// than the later ones. Playing a silent fraction of a second through a media
// source once, while the user is still finding something to watch, moves that
// work off the first play's path.
import { WARM_CLIP_BASE64, WARM_CLIP_TYPE, WARM_SEGMENT_BASE64 } from './warmClip.js';

const GIVE_UP_MS = 15000;

function clipBytes(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// Plays once in a muted video element that is never put on the page:
// `start(video, run)` gives the element its source and calls `run.play()`
// once it has media (a play after the end is left out); it pushes onto
// `run.before` what must stop before the element lets go of its source and
// onto `run.after` what goes after, and calls `run.finish(false)` on a
// failure. Resolves with whether a frame played (at the first time update),
// false on an error, on a failure of `start` or after GIVE_UP_MS; never
// rejects.
function playOffPage(scope, start) {
  return new Promise((resolve) => {
    let video;
    let finished = false;
    const run = {
      before: [],
      after: [],
      finish,
      play() {
        if (!finished) Promise.resolve(video.play()).catch(() => finish(false));
      },
    };
    const timer = scope.setTimeout(() => finish(false), GIVE_UP_MS);
    const letGo = () => {
      if (!video) return;
      video.pause();
      video.removeAttribute('src');
      video.load();
    };
    function finish(played) {
      if (finished) return;
      finished = true;
      scope.clearTimeout(timer);
      for (const step of [...run.before, letGo, ...run.after]) {
        try {
          step();
        } catch {
          // nothing more to let go of
        }
      }
      resolve(played);
    }
    try {
      video = scope.document.createElement('video');
      video.muted = true;
      video.playsInline = true;
      video.preload = 'auto';
      video.addEventListener('error', () => finish(false));
      video.addEventListener('timeupdate', () => {
        if (video.currentTime > 0) finish(true);
      });
      start(video, run);
    } catch {
      finish(false);
    }
  });
}

// Plays the clip once through a media source; resolves with whether a frame
// played, never rejects. `scope`: the page's window.
//
// The source is never ended: tearing this clip's pipeline down after its
// source had ended crashed WebKitGTK's web process most times (the page then
// stopped where it was), so the clip plays up to where its data runs out and
// is dropped there, as a live channel is when it is closed.
export function warmUpMedia(scope = globalThis) {
  const Source = scope.MediaSource ?? scope.ManagedMediaSource;
  try {
    if (!Source || !scope.document || !Source.isTypeSupported?.(WARM_CLIP_TYPE)) return Promise.resolve(false);
  } catch {
    return Promise.resolve(false);
  }
  return playOffPage(scope, (video, run) => {
    const source = new Source();
    source.addEventListener(
      'sourceopen',
      () => {
        try {
          const buffer = source.addSourceBuffer(WARM_CLIP_TYPE);
          buffer.addEventListener('updateend', run.play);
          buffer.appendBuffer(clipBytes(WARM_CLIP_BASE64));
        } catch {
          run.finish(false);
        }
      },
      { once: true },
    );
    const address = scope.URL.createObjectURL(source);
    run.after.push(() => scope.URL.revokeObjectURL(address));
    video.src = address;
  });
}

// The first live play also ran hls.js' playlist, demuxing and remuxing code
// for the first time, compiled then on the page's main thread: when hls.js
// can play here, the clip goes through it instead (`HlsLib`, with the
// player's `settings`), as a live channel of one segment from blob
// addresses. Its playlist has no end, so its source is never ended either;
// the element lets go of the source before hls.js is destroyed, which then
// finds it closed and leaves it be. Resolves with whether a frame played,
// never rejects.
export function warmUpHls(scope, HlsLib, settings = {}) {
  try {
    if (!HlsLib?.isSupported?.() || !scope.document || !scope.Blob) return warmUpMedia(scope);
  } catch {
    return warmUpMedia(scope);
  }
  return playOffPage(scope, (video, run) => {
    const blobAddress = (parts, type) => {
      const address = scope.URL.createObjectURL(new scope.Blob(parts, { type }));
      run.after.push(() => scope.URL.revokeObjectURL(address));
      return address;
    };
    const segment = blobAddress([clipBytes(WARM_SEGMENT_BASE64)], 'video/mp2t');
    const playlist = blobAddress(
      [`#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:0.4,\n${segment}\n`],
      'application/vnd.apple.mpegurl',
    );
    const hls = new HlsLib(settings);
    run.before.push(() => hls.stopLoad());
    run.after.push(() => hls.destroy());
    hls.on(HlsLib.Events.ERROR, (_event, data) => {
      if (data?.fatal) run.finish(false);
    });
    hls.on(HlsLib.Events.MANIFEST_PARSED, run.play);
    hls.loadSource(playlist);
    hls.attachMedia(video);
  });
}

// Runs `work` once the page's main thread has kept up with a short timer for
// `quietMs` in a row (the first screen is drawn, the catalogue is read), at
// the earliest `afterMs` from now; after `giveUpMs` without such a stretch it
// is left out. Gives a function that cancels it.
export function whenPageQuiet(
  scope,
  work,
  { afterMs = 1500, quietMs = 1000, tickMs = 100, slackMs = 50, giveUpMs = 60000 } = {},
) {
  const now = () => scope.performance.now();
  const start = now();
  let quietSince;
  let last;
  let timer;
  let cancelled = false;
  const tick = () => {
    if (cancelled) return;
    const t = now();
    if (last === undefined || t - last > tickMs + slackMs) quietSince = t;
    last = t;
    if (t - quietSince >= quietMs) {
      work();
      return;
    }
    if (t - start >= giveUpMs) return;
    timer = scope.setTimeout(tick, tickMs);
  };
  timer = scope.setTimeout(tick, afterMs);
  return () => {
    cancelled = true;
    scope.clearTimeout(timer);
  };
}

// The page's warm-up: once, when the page is quiet, unless a video is already
// on the page (the user was quicker: that play did the work). Through hls.js
// when `hls` (its library) is given, with `hlsSettings`.
export function scheduleMediaWarmUp(scope = globalThis, { hls, hlsSettings, ...options } = {}) {
  if (typeof scope?.performance?.now !== 'function' || typeof scope.setTimeout !== 'function') return () => {};
  return whenPageQuiet(
    scope,
    () => {
      if (scope.document?.querySelector?.('video')) return;
      const started = scope.performance.now();
      (hls ? warmUpHls(scope, hls, hlsSettings) : warmUpMedia(scope)).then((played) => {
        const ms = Math.round(scope.performance.now() - started);
        scope.console?.info?.(`[player] media warm-up ${played ? 'played' : 'did not play'} (${ms} ms)`);
      });
    },
    options,
  );
}
