// The player's pure rules: engine choice, resume, loading percentage, first
// track choices, messages, time forms, keys, stored settings, and the online
// subtitles' query, languages and SubRip parsing.
import { describe, expect, it } from 'vitest';
import { makeMemoryStore } from '../storage/keyValueStore.js';
import { delayText, sleepSelected } from './PlayerMenu.jsx';
import { codecNames, onlineLanguages, parseSrt, subtitleQuery } from './onlineSubtitles.js';
import {
  chooseEngine,
  directFailureMessage,
  fallsBackToDirect,
  filmTime,
  initialTracks,
  liveElapsed,
  loadAfterEvent,
  loadAfterProgress,
  resumePoint,
  resumesAt,
  seekTarget,
  volumeChange,
} from './playbackRules.js';
import { playerKeyAction } from './playerKeys.js';
import { PLAYER_PREFS_KEY, loadPlayerPrefs, savePlayerPrefs } from './playerPrefs.js';

describe('engine choice', () => {
  const base = { live: false, hlsSupported: true, tsSupported: true, remuxAddress: null, hasMediaSource: true, playsMatroska: false };
  it.each([
    ['HLS with a query', { url: 'http://p/a/index.m3u8?token=1' }, 'hls'],
    ['a live path without extension', { url: 'http://p/live/u/p/7', live: true }, 'mpegts'],
    ['.ts', { url: 'http://p/x/1.TS' }, 'mpegts'],
    ['HLS without hls.js', { url: 'http://p/a.m3u8', hlsSupported: false }, 'element'],
    ['a converted film', { url: 'http://p/movie/1.mkv', remuxAddress: '/remux/t?url=x' }, 'remux'],
    ['a converted address while live', { url: 'http://p/x/1.mkv', live: true, remuxAddress: '/remux/t?url=x' }, 'element'],
    ['MKV without conversion', { url: 'http://p/movie/1.MKV' }, 'mkv-error'],
    ['MKV the element plays', { url: 'http://p/movie/1.mkv', playsMatroska: true }, 'element'],
    ['a film without media source', { url: 'http://p/movie/1.mp4', remuxAddress: '/remux/x', hasMediaSource: false }, 'element'],
  ])('%s', (_, over, want) => {
    expect(chooseEngine({ ...base, ...over })).toBe(want);
  });
});

describe('resume', () => {
  it.each([
    [5, false, 0],
    [5.1, false, 5.1],
    [600, true, 0],
    [undefined, false, 0],
  ])('startAt %s (live %s) resumes at %s', (startAt, live, want) => {
    expect(resumePoint(startAt, live)).toBe(want);
  });
  it('moves only when the point lies more than 10 s before a known end', () => {
    expect(resumesAt(100, 111)).toBe(true);
    expect(resumesAt(100, 110)).toBe(false);
    expect(resumesAt(100, Infinity)).toBe(false);
  });
});

describe('loading percentage', () => {
  it('only rises, by events and by buffer', () => {
    let pct = 4;
    for (const e of ['loadstart', 'loadedmetadata']) pct = loadAfterEvent(pct, e);
    expect(pct).toBe(45);
    expect(loadAfterProgress(pct, 11, 10)).toBe(67.5);
    expect(loadAfterProgress(pct, 20, 10)).toBe(90);
    expect(loadAfterProgress(80, 10, 10)).toBe(80);
    expect(loadAfterEvent(95, 'canplay')).toBe(95);
  });
});

describe('messages of failed streams', () => {
  it.each([
    [404, /doesn't have this video available right now \(error 404\)/],
    [403, /doesn't have .*\(error 403\)/],
    [458, /^Your provider refused this video \(error 458\)\. It may allow one stream at a time/],
    [206, null],
  ])('status %s', (status, want) => {
    const text = directFailureMessage(status);
    if (want) expect(text).toMatch(want);
    else expect(text).toBeNull();
  });
  it('falls back to direct play only for MP4, M4V and MOV, and never after a provider message', () => {
    expect(fallsBackToDirect('http://p/m/1.MP4?x', 'This video could not be converted', true)).toBe(true);
    expect(fallsBackToDirect('http://p/m/1.mkv', 'This video could not be converted', true)).toBe(false);
    expect(fallsBackToDirect('http://p/m/1.mov', 'Your Provider refused it.', true)).toBe(false);
    // The helper's sentence for a refusal that outlasted its wait for a one-connection account's slot.
    const counted = 'Your provider refused this film (error 403). If your account allows one connection at a time, it may still count the last one: try again in a few seconds.';
    expect(fallsBackToDirect('http://p/m/1.mp4', counted, true)).toBe(false);
    expect(fallsBackToDirect('http://p/m/1.m4v', 'x', false)).toBe(false);
  });
});

describe('first tracks of a converted stream', () => {
  const list = {
    audio: [{ lang: 'eng' }, { lang: 'fra', default: true }, { lang: 'deu' }],
    subs: [{ lang: 'eng', text: false }, { lang: 'eng', text: true }, { lang: 'fra', text: true, forced: true }],
  };
  const label = (t, i) => `${t.lang}${i}`;
  it.each([
    ['defaults', {}, 1, 2],
    ['a stored audio language', { audioLang: 'deu' }, 2, 2],
    ['subtitles off', { subLang: 'off' }, 1, -1],
    ['a stored subtitle language', { subLang: 'eng' }, 1, 1],
    ['a language nobody has', { audioLang: 'jpn', subLang: 'jpn' }, 1, -1],
  ])('%s', (_, prefs, audio, sub) => {
    const got = initialTracks(list, { audioLang: '', subLang: '', ...prefs }, label);
    expect([got.audioSelected, got.subSelected]).toEqual([audio, sub]);
    expect(got.subs.map((s) => s.id)).toEqual([1, 2]);
  });
  it('starts on track 0 without a default, and gives empty lists for a bad list', () => {
    expect(initialTracks({ audio: [{}, {}], subs: [] }, { audioLang: '', subLang: '' }, label).audioSelected).toBe(0);
    expect(initialTracks(null, { audioLang: '', subLang: '' }, label)).toMatchObject({ audio: [], subs: [], subSelected: -1 });
  });
});

describe('forms', () => {
  it.each([
    [65, '1:05'],
    [3725, '1:02:05'],
    [NaN, '--:--'],
    [Infinity, '--:--'],
  ])('film time %s', (s, want) => {
    expect(filmTime(s)).toBe(want);
  });
  it('live time, volume, seeking and the subtitle delay', () => {
    expect(liveElapsed(3725000)).toBe('01:02:05');
    expect(volumeChange(1.2)).toEqual({ volume: 1, muted: false });
    expect(volumeChange(0.30000000000000004 - 0.3)).toEqual({ volume: 0, muted: true });
    expect(seekTarget(95, 10, 100)).toBe(99);
    expect(seekTarget(3, -10, 100)).toBe(0);
    expect([delayText(0), delayText(1.5), delayText(-0.5)]).toEqual(['In sync', '+1.5 s', '-0.5 s']);
  });
  it('shows a sleep choice only within 30 s of choosing it', () => {
    const now = 1_000_000;
    expect(sleepSelected(0, now)).toBe(0);
    expect(sleepSelected(now + 30 * 60000 - 20000, now)).toBe(30);
    expect(sleepSelected(now + 30 * 60000 - 40000, now)).toBeNull();
  });
});

describe('keys', () => {
  const at = { menuOpen: false, inMenu: false, onVolume: false, onSeek: false, controlsVisible: true, live: false, hasPrev: false, hasNext: false };
  const key = (k, extra = {}) => ({ key: k, ...extra });
  it.each([
    ['Escape with the menu open', key('Escape'), { menuOpen: true }, 'close-menu', true],
    ['Backspace', key('Backspace'), {}, 'close', true],
    ['Space', key(' '), {}, 'toggle-play', true],
    ['Space inside the menu', key(' '), { menuOpen: true, inMenu: true }, 'none', false],
    ['Ctrl+K', key('k', { ctrlKey: true }), {}, 'show', false],
    ['F', key('F', { shiftKey: true }), {}, 'fullscreen', true],
    ['an arrow in the menu', key('ArrowDown'), { menuOpen: true, inMenu: true }, 'menu-focus', true],
    ['an arrow on the volume slider', key('ArrowLeft'), { onVolume: true }, 'show', false],
    ['ArrowUp live with a previous channel', key('ArrowUp'), { live: true, hasPrev: true }, 'prev', true],
    ['ArrowUp live without one, controls hidden', key('ArrowUp'), { live: true, controlsVisible: false }, 'volume', true],
    ['ArrowRight on the seek slider', key('ArrowRight'), { onSeek: true }, 'seek', true],
    ['ArrowRight with visible controls', key('ArrowRight'), {}, 'move-focus', true],
    ['MediaRewind', key('MediaRewind'), {}, 'seek', true],
    ['Enter with hidden controls', key('Enter'), { controlsVisible: false }, 'toggle-play', true],
    ['x with hidden controls', key('x'), { controlsVisible: false }, 'show', true],
    ['Tab', key('Tab'), {}, 'tab', false],
  ])('%s', (_, k, over, action, handled) => {
    expect(playerKeyAction(k, { ...at, ...over })).toMatchObject({ action, handled });
  });
  it('a film with hidden controls takes ArrowUp as louder and ArrowLeft as 10 s back', () => {
    expect(playerKeyAction(key('ArrowUp'), { ...at, controlsVisible: false })).toMatchObject({ action: 'volume', by: 0.1 });
    expect(playerKeyAction(key('ArrowLeft'), { ...at, controlsVisible: false })).toMatchObject({ action: 'seek', by: -10 });
  });
});

describe('stored player settings', () => {
  it.each([
    ['a word for the volume and another fit', '{"volume":"loud","fit":"zoom"}', { volume: 0, fit: 'contain' }],
    ['only muted', '{"muted":true}', { volume: 1, muted: true }],
    ['a volume beyond 1 and long languages', '{"volume":3,"audioLang":"abcdefghijklmnop"}', { volume: 1, audioLang: 'abcdefghijkl' }],
    ['no JSON', '{oops', { volume: 1, subSize: 'm', subBg: 'shadow' }],
  ])('%s', (_, text, want) => {
    const store = makeMemoryStore();
    store.set(PLAYER_PREFS_KEY, text);
    expect(loadPlayerPrefs(store)).toMatchObject(want);
  });
  it('writes the cleaned record', () => {
    const store = makeMemoryStore();
    savePlayerPrefs({ volume: 0.5, subSize: 'xl', extra: 1 }, store);
    expect(JSON.parse(store.get(PLAYER_PREFS_KEY))).toEqual({
      volume: 0.5, muted: false, fit: 'contain', audioLang: '', subLang: '', subSize: 'm', subBg: 'shadow', onlineLang: '',
    });
  });
});

describe('online subtitles', () => {
  it.each([
    ['an episode', 'Blue Hour · S1 E2', 55, { query: 'Blue Hour', season: 1, episode: 2, tmdb: 55 }],
    ['a film with a year', 'Night Drive (2019)', undefined, { query: 'Night Drive', year: 2019 }],
    ['brackets dropped', 'Deep Sea [Extended] (Director Cut)', undefined, { query: 'Deep Sea' }],
  ])('query of %s', (_, title, tmdb, want) => {
    expect(subtitleQuery(title, tmdb)).toEqual(want);
  });

  it('offers the last language, then the browser languages, then the table', () => {
    const names = (c) => ({ de: 'German', en: 'English' })[c] ?? null;
    expect(onlineLanguages('', ['de-DE', 'en-US'], names).slice(0, 3).map((l) => l.code)).toEqual(['de', 'en', 'fr']);
    const first = onlineLanguages('pt', ['xx'], names)[0];
    expect(first).toEqual({ code: 'pt', codes: ['pt-pt', 'pt-br'], label: 'pt' });
    expect(onlineLanguages('', [], names)).toHaveLength(12);
  });

  it('parses SubRip and WebVTT: times, tags, dropped cues', () => {
    const srt =
      '\uFEFF1\r\n00:00:01,5 --> 00:00:03,000\r\n<font color="red">Red</font> <i>word</i>{\\an8}\r\n\r\n' +
      '2\n00:00:04,000 --> 00:00:04,000\nZero length\n\n' +
      '3\n00:05.000 --> 00:07.250 line:90%\n<b>Bold</b> <script>x</script>\n\n' +
      'NOTE a comment\n\n4\n00:09,000 --> 00:10,000\n\n';
    expect(parseSrt(srt)).toEqual([
      { start: 1.5, end: 3, text: 'Red <i>word</i>' },
      { start: 5, end: 7.25, text: '<b>Bold</b> x' },
    ]);
  });

  it('names codecs', () => {
    expect(codecNames('avc1.64001e,mp4a.40.2')).toBe('H.264 · AAC');
    expect(codecNames('hvc1.1.6.L93.B0,,ec-3,flac,opus')).toBe('HEVC (H.265) · Dolby Digital Plus · FLAC · opus');
  });
});
