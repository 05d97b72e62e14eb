// The page's side of the helper's token routes: the proxy address of a
// provider address, the warm request for a film's ends, the audio families
// this web view decodes, and the /remux/ address of a film or episode; and
// the names the player's menus give to tracks.
import { helperValueOf, routeThroughHelper } from '../catalogue/helperRoute.js';
import { makeLanguageNames } from './languageNames.js';

const DEFAULT_CONVERTED = 'mkv|avi|flv|mp4|m4v|mov';
const WEB_ADDRESS = /^https?:\/\//i;

// Probed in this order; the suffix lists the supported ones in the same order.
const AUDIO_FAMILIES = [
  ['aac', 'mp4a.40.2'],
  ['ac3', 'ac-3'],
  ['eac3', 'ec-3'],
  ['mp3', 'mp4a.6B'],
  ['flac', 'flac'],
];

// The text before the first "?".
export const pathPart = (address) => {
  const text = String(address ?? '');
  const q = text.indexOf('?');
  return q < 0 ? text : text.slice(0, q);
};

const hasHelperGlobal = (scope) => typeof scope?.__BRELLOWIND_HELPER__ === 'string';

// `scope` is the page's window (tests pass their own): the globals, the media
// source types, fetch and the browser's languages are read from it.
export function makeHelperUrls(scope) {
  const helper = helperValueOf(scope);
  let maxConnections = null;
  let suffix;
  let names;

  const converted = (() => {
    const list = typeof scope?.__BRELLOWIND_REMUX__ === 'string' ? scope.__BRELLOWIND_REMUX__ : DEFAULT_CONVERTED;
    return list
      .split('|')
      .map((e) => e.trim().toLowerCase())
      .filter(Boolean);
  })();

  function mediaSourceType() {
    return scope?.MediaSource ?? scope?.ManagedMediaSource ?? null;
  }

  function audioSupportSuffix() {
    if (suffix !== undefined) return suffix;
    const type = scope?.ManagedMediaSource ?? scope?.MediaSource;
    const supported = AUDIO_FAMILIES.filter(([, codec]) => {
      try {
        return Boolean(type?.isTypeSupported?.(`audio/mp4; codecs="${codec}"`));
      } catch {
        return false;
      }
    }).map(([family]) => family);
    suffix = supported.length === 0 || supported.length === AUDIO_FAMILIES.length ? '' : `&snd=${supported.join(',')}`;
    return suffix;
  }

  function isConverted(address) {
    const path = pathPart(address).toLowerCase();
    return converted.some((ext) => path.endsWith(`.${ext}`));
  }

  function remuxUrl(address) {
    if (!hasHelperGlobal(scope) || !isConverted(address)) return null;
    let url = `${helper.replace('/proxy/', '/remux/')}?url=${encodeURIComponent(address)}`;
    if (maxConnections !== null && maxConnections !== 0) url += `&p=${maxConnections}`;
    return url + audioSupportSuffix();
  }

  function warmVideo(address) {
    if (!hasHelperGlobal(scope) || scope.__BRELLOWIND_NO_WARM__) return;
    if (maxConnections === null || !(maxConnections > 2)) return;
    if (!address || !WEB_ADDRESS.test(address)) return;
    const url = `${helper.replace('/proxy/', '/warm/')}?url=${encodeURIComponent(address)}`;
    try {
      Promise.resolve(scope.fetch(url)).catch(() => {});
    } catch {
      // the warm request is a hint only
    }
  }

  function languageName(code) {
    if (!names) {
      const nav = scope?.navigator;
      names = makeLanguageNames(nav?.languages?.length ? nav.languages : [nav?.language ?? 'en'], scope?.Intl?.DisplayNames ?? Intl.DisplayNames);
    }
    return names(code);
  }

  function trackName(title, lang, index) {
    const own = typeof title === 'string' ? title.trim() : '';
    if (own) return own;
    return languageName(lang) ?? `Track ${index + 1}`;
  }

  function trackLabel(track, index) {
    const name = trackName(track?.title, track?.lang, index);
    const extras = [];
    const layout = typeof track?.layout === 'string' ? track.layout : '';
    if (layout && !/stereo|mono/.test(layout)) {
      const open = layout.indexOf('(');
      const close = layout.lastIndexOf(')');
      const short = open >= 0 && close > open ? layout.slice(0, open) + layout.slice(close + 1) : layout;
      if (short && !name.includes(short)) extras.push(short);
    }
    if (track?.forced) extras.push('forced');
    return extras.length ? `${name} · ${extras.join(', ')}` : name;
  }

  return {
    helper,
    viaHelper: (address) => routeThroughHelper(helper, address),
    setMaxConnections(n) {
      maxConnections = typeof n === 'number' && Number.isFinite(n) ? n : null;
    },
    maxConnections: () => maxConnections,
    warmVideo,
    audioSupportSuffix,
    remuxUrl,
    mediaSourceType,
    languageName,
    trackName,
    trackLabel,
  };
}

export const helperUrls = makeHelperUrls(typeof window === 'undefined' ? undefined : window);

// The page-wide values as plain functions, for the library loading and the
// film pages.
export const setMaxConnections = (n) => helperUrls.setMaxConnections(n);
export const getMaxConnections = () => helperUrls.maxConnections() ?? undefined;
export const warmVideo = (address) => helperUrls.warmVideo(address);
