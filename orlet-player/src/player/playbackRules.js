// The player's decisions that need no browser: which engine plays an
// address, where playback resumes, how the loading percentage rises, which
// tracks of a converted stream are chosen first, and what a failed direct
// stream tells the user.
import { pathPart } from './helperUrls.js';

export const HLS_FAILED = 'This stream could not be played. Check that your playlist is active.';
export const TS_FAILED = 'This stream could not be played.';
export const MKV_UNPLAYABLE = "This video is an MKV file, which this device can't play yet.";
export const FORMAT_UNSUPPORTED = 'This video format is not supported here.';

export function streamKind(url) {
  const path = pathPart(url).toLowerCase();
  if (path.endsWith('.m3u8')) return 'hls';
  if (path.endsWith('.ts') || path.includes('/live/')) return 'ts';
  return 'file';
}

// The first rule that applies: hls.js, mpegts.js, the converted stream, the
// MKV message, or the element by itself.
export function chooseEngine({ url, live, hlsSupported, tsSupported, remuxAddress, hasMediaSource, playsMatroska }) {
  const kind = streamKind(url);
  if (kind === 'hls' && hlsSupported) return 'hls';
  if (kind === 'ts' && tsSupported) return 'mpegts';
  if (!live && remuxAddress && hasMediaSource) return 'remux';
  if (!live && pathPart(url).toLowerCase().endsWith('.mkv') && !playsMatroska) return 'mkv-error';
  return 'element';
}

export const resumePoint = (startAt, live) => (!live && typeof startAt === 'number' && startAt > 5 ? startAt : 0);

// Whether a "loadedmetadata" moves to the resume point.
export const resumesAt = (point, duration) => point > 5 && Number.isFinite(duration) && point < duration - 10;

const LOAD_STEPS = { loadstart: 12, loadedmetadata: 45, loadeddata: 75, canplay: 92, playing: 100 };

// The loading percentage after an element event; it only rises.
export function loadAfterEvent(current, event) {
  return Math.min(100, Math.max(current, LOAD_STEPS[event] ?? current));
}

// On "progress": 2 s of buffer ahead reach 90.
export function loadAfterProgress(current, bufferedEnd, position) {
  const share = Math.max(0, Math.min(1, (bufferedEnd - position) / 2));
  return Math.min(100, Math.max(current, 45 + 45 * share));
}

// The message of a failed direct stream once the proxy relayed the
// provider's status to a probe; null keeps the first message.
export function directFailureMessage(status) {
  if (status === 403 || status === 404) {
    return `Your provider doesn't have this video available right now (error ${status}). Try another version of it, or try again later.`;
  }
  if (status >= 400) {
    return `Your provider refused this video (error ${status}). It may allow one stream at a time, or be blocking requests for a few minutes: try again later.`;
  }
  return null;
}

// The message of a live or recorded stream that the provider refused (a
// status from 400 to 499, relayed by the helper); null for anything else.
export function streamRefusalMessage(status) {
  if (!Number.isInteger(status) || status < 400 || status > 499) return null;
  return `This stream could not be played (error ${status}). Check that your playlist is active.`;
}

// A converted .mp4, .m4v or .mov whose conversion failed for a reason that is
// not the provider's plays directly instead.
export function fallsBackToDirect(url, message, hasMediaSource) {
  return hasMediaSource && /\.(mp4|m4v|mov)$/i.test(pathPart(url)) && !/provider/i.test(message);
}

// The first choices of a converted stream's track list.
export function initialTracks(list, prefs, trackLabel) {
  const audio = Array.isArray(list?.audio) ? list.audio : [];
  const subs = Array.isArray(list?.subs) ? list.subs : [];
  let audioId = prefs.audioLang ? audio.findIndex((t) => t?.lang === prefs.audioLang) : -1;
  if (audioId < 0) audioId = audio.findIndex((t) => t?.default === true);
  if (audioId < 0) audioId = 0;
  const offered = subs.map((t, id) => ({ t, id })).filter(({ t }) => t?.text === true);
  let sub;
  if (prefs.subLang === 'off') sub = undefined;
  else if (prefs.subLang) sub = offered.find(({ t }) => t.lang === prefs.subLang);
  else sub = offered.find(({ t }) => t.forced === true);
  return {
    audio: audio.map((t, id) => ({ id, label: trackLabel(t, id) })),
    audioSelected: audio.length ? audioId : -1,
    subs: offered.map(({ t, id }) => ({ id, label: trackLabel(t, id) })),
    subSelected: sub ? sub.id : -1,
  };
}

// The first choices of a converted stream's track list (`initialTracks`),
// with the choice that was in force kept where the list still has it: a
// stream opened again keeps its audio and subtitles as they were (`kept`:
// { audioSelected, subSelected }, either may be missing; -1 is no subtitles).
export function keptTracks(first, kept) {
  if (!kept) return first;
  const out = { ...first };
  const audio = kept.audioSelected;
  if (Number.isInteger(audio) && audio >= 0 && audio < first.audio.length) out.audioSelected = audio;
  const sub = kept.subSelected;
  if (sub === -1 || first.subs.some((t) => t.id === sub)) out.subSelected = sub;
  return out;
}

// Film time: "--:--" when unknown, else [h:]mm:ss (minutes unpadded without hours).
export function filmTime(seconds) {
  if (!Number.isFinite(seconds)) return '--:--';
  const total = Math.max(0, Math.floor(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor(total / 60) % 60;
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

export function liveElapsed(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const two = (n) => String(n).padStart(2, '0');
  return `${two(Math.floor(total / 3600))}:${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
}

// Volume after a change: held to 0..1, two decimals.
export function volumeChange(v) {
  const volume = Math.round(Math.min(1, Math.max(0, v)) * 100) / 100;
  return { volume, muted: volume === 0 };
}

export const volumeText = (volume, muted) => (muted || volume === 0 ? 'Muted' : `Volume ${Math.round(volume * 100)}%`);

// A seek by `by` seconds: within 0 and the duration less a second.
export const seekTarget = (position, by, duration) => Math.max(0, Math.min(duration - 1, position + by));
