// The web view's media framework loads its demuxers, decoders and sinks at
// the first playback, which made the first play after start-up seconds slower
// than the later ones. Playing a silent fraction of a second through a media
// source once, while the user is still finding something to watch, moves that
// work off the first play's path.
import { WARM_CLIP_BASE64, WARM_CLIP_TYPE } from './warmClip.js';

const GIVE_UP_MS = 15000;

function clipBytes(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// Plays the clip once in a video element that is never shown; resolves with
// whether a frame played, never rejects. `scope`: the page's window.
export function warmUpMedia(scope = globalThis) {
  const Source = scope.MediaSource ?? scope.ManagedMediaSource;
  const doc = scope.document;
  if (!Source || !doc || !Source.isTypeSupported?.(WARM_CLIP_TYPE)) return Promise.resolve(false);
  return new Promise((resolve) => {
    const video = doc.createElement('video');
    const source = new Source();
    const address = scope.URL.createObjectURL(source);
    let finished = false;
    const timer = scope.setTimeout(() => finish(false), GIVE_UP_MS);
    function finish(played) {
      if (finished) return;
      finished = true;
      scope.clearTimeout(timer);
      video.pause();
      video.removeAttribute('src');
      video.load();
      scope.URL.revokeObjectURL(address);
      resolve(played);
    }
    video.muted = true;
    video.playsInline = true;
    video.preload = 'auto';
    video.addEventListener('error', () => finish(false));
    video.addEventListener('timeupdate', () => {
      if (video.currentTime > 0) finish(true);
    });
    video.addEventListener('ended', () => finish(true));
    source.addEventListener(
      'sourceopen',
      () => {
        try {
          const buffer = source.addSourceBuffer(WARM_CLIP_TYPE);
          buffer.addEventListener('updateend', () => {
            try {
              if (source.readyState === 'open') source.endOfStream();
            } catch {
              // closed meanwhile
            }
            video.play()?.catch?.(() => finish(false));
          });
          buffer.appendBuffer(clipBytes(WARM_CLIP_BASE64));
        } catch {
          finish(false);
        }
      },
      { once: true },
    );
    video.src = address;
  });
}
