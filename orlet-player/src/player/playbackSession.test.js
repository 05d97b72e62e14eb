// @vitest-environment jsdom
// Engine recovery and fallbacks with stand-ins for hls.js, mpegts.js and the
// video element: what is retried, when, and what the user reads at the end.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeHelperUrls } from './helperUrls.js';
import { startPlayback } from './playbackSession.js';
import { openRemuxStream } from './remuxStream.js';

// The real converted-stream client, watched: what each opening asked of it.
vi.mock('./remuxStream.js', async (real) => {
  const actual = await real();
  return { ...actual, openRemuxStream: vi.fn(actual.openRemuxStream) };
});

function fakeVideo({ hlsNative = false } = {}) {
  const listeners = {};
  const attrs = {};
  return {
    listeners,
    textTracks: Object.assign([], { addEventListener() {}, removeEventListener() {} }),
    buffered: { length: 0 },
    currentTime: 0,
    duration: NaN,
    readyState: 0,
    paused: true,
    error: null,
    get src() {
      return attrs.src ?? '';
    },
    set src(v) {
      attrs.src = v;
    },
    get currentSrc() {
      return attrs.src ?? '';
    },
    hasAttribute: (n) => n in attrs,
    removeAttribute: (n) => delete attrs[n],
    load() {},
    play: () => Promise.resolve(),
    canPlayType: (t) => (hlsNative && t === 'application/vnd.apple.mpegurl' ? 'maybe' : ''),
    addEventListener(e, f) {
      (listeners[e] ??= []).push(f);
    },
    removeEventListener(e, f) {
      listeners[e] = (listeners[e] ?? []).filter((x) => x !== f);
    },
    fire(e) {
      for (const f of listeners[e] ?? []) f();
    },
  };
}

class FakeHls {
  static instances = [];
  static isSupported = () => true;
  static Events = { MANIFEST_PARSED: 'm', AUDIO_TRACKS_UPDATED: 'a', AUDIO_TRACK_SWITCHED: 'as', SUBTITLE_TRACKS_UPDATED: 's', SUBTITLE_TRACK_SWITCH: 'ss', ERROR: 'error' };
  static ErrorTypes = { MEDIA_ERROR: 'mediaError', NETWORK_ERROR: 'networkError' };
  static ErrorDetails = { FRAG_PARSING_ERROR: 'fragParsingError' };
  constructor(settings) {
    this.settings = settings;
    this.calls = [];
    this.handlers = {};
    this.audioTracks = [];
    this.subtitleTracks = [];
    FakeHls.instances.push(this);
  }
  on(e, f) {
    this.handlers[e] = f;
  }
  fail(type, details = 'bufferStalledError') {
    this.handlers.error?.('error', { fatal: true, type, details });
  }
  loadSource(u) {
    this.calls.push(['load', u]);
  }
  attachMedia() {}
  recoverMediaError() {
    this.calls.push('recover');
  }
  swapAudioCodec() {
    this.calls.push('swap');
  }
  destroy() {
    this.calls.push('destroy');
  }
}

function fakeMpegts() {
  const players = [];
  return {
    players,
    isSupported: () => true,
    Events: { ERROR: 'error', LOADING_COMPLETE: 'loading_complete' },
    createPlayer(source, config) {
      const p = {
        source,
        config,
        handlers: {},
        on: (e, f) => (p.handlers[e] = f),
        attachMediaElement() {},
        detachMediaElement() {},
        load() {},
        unload() {},
        pause() {},
        destroy() {},
        fail: () => p.handlers.error?.('NetworkError', 'UnrecoverableEarlyEof', { code: -1, msg: 'Early-EOF' }),
        // The answer read to its end: how WebKitGTK's fetch takes one that
        // the helper broke off.
        end: () => p.handlers.loading_complete?.(),
        // The answer that the helper relayed, as mpegts.js' loader reports it.
        refuse: (status) => p.handlers.error?.('NetworkError', 'HttpStatusCodeInvalid', { code: status, msg: 'Forbidden' }),
      };
      players.push(p);
      return p;
    },
  };
}

const urls = makeHelperUrls({ __BRELLOWIND_HELPER__: '/proxy/t', MediaSource: { isTypeSupported: () => true } });

function open(video, input, extra = {}) {
  const state = {};
  const log = [];
  const session = startPlayback(video, input, {
    urls,
    prefs: () => ({ audioLang: '', subLang: '' }),
    onState: (patch) => Object.assign(state, patch),
    log: (...a) => log.push(a.join(' ')),
    now: () => Date.now(),
    ...extra,
  });
  return { session, state, log };
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeHls.instances = [];
});
afterEach(() => {
  vi.useRealTimers();
});

describe('hls.js', () => {
  it('recovers the first media error, swaps the audio codec for the second, and gives up on the third', () => {
    const video = fakeVideo();
    const { state } = open(video, { url: 'http://p/a/index.m3u8?token=1', live: true }, { libraries: { Hls: FakeHls, mpegts: fakeMpegts() } });
    const hls = FakeHls.instances[0];
    expect(hls.settings).toMatchObject({ lowLatencyMode: true, liveSyncDurationCount: 3, maxLiveSyncPlaybackRate: 1.1 });
    expect(hls.calls[0]).toEqual(['load', '/proxy/t?url=http%3A%2F%2Fp%2Fa%2Findex.m3u8%3Ftoken%3D1']);
    hls.fail('mediaError');
    hls.fail('mediaError');
    expect(hls.calls.slice(1)).toEqual(['recover', 'swap', 'recover']);
    hls.fail('mediaError');
    expect(hls.calls.at(-1)).toBe('destroy');
    expect(state.error).toBe('This stream could not be played. Check that your playlist is active.');
  });

  it('hands a parsing failure to the built-in HLS player where the element has one', () => {
    const video = fakeVideo({ hlsNative: true });
    video.currentTime = 42;
    const { state, log } = open(video, { url: 'http://p/a.m3u8', live: false }, { libraries: { Hls: FakeHls, mpegts: fakeMpegts() } });
    FakeHls.instances[0].fail('mediaError', 'fragParsingError');
    expect(log).toContain('[player] trying the built-in HLS player');
    expect(video.src).toBe('/proxy/t?url=http%3A%2F%2Fp%2Fa.m3u8');
    expect(state.error).toBeUndefined();
    // The element resumes where hls.js stopped.
    video.duration = 100;
    video.currentTime = 0;
    video.fire('loadedmetadata');
    expect(video.currentTime).toBe(42);
  });
});

describe('mpegts.js', () => {
  it('reconnects a live stream that played after 1, 2 and 3 s, then shows the message; a drop a minute later counts from 1', () => {
    const ts = fakeMpegts();
    const video = fakeVideo();
    const { state, log, session } = open(video, { url: 'http://p/live/u/p/7', live: true }, { libraries: { Hls: FakeHls, mpegts: ts } });
    expect(ts.players[0].source).toEqual({ type: 'mpegts', isLive: true, url: new URL('/proxy/t?url=http%3A%2F%2Fp%2Flive%2Fu%2Fp%2F7', location.href).href });
    video.fire('playing');
    for (const wait of [1000, 2000, 3000]) {
      ts.players.at(-1).fail();
      const before = ts.players.length;
      vi.advanceTimersByTime(wait - 1);
      expect(ts.players.length).toBe(before);
      vi.advanceTimersByTime(1);
      expect(ts.players.length).toBe(before + 1);
    }
    expect(log.filter((l) => l.startsWith('[player] live stream dropped'))).toEqual([1, 2, 3].map((n) => `[player] live stream dropped, reconnecting (${n}/3)`));
    // Playing for over a minute resets the count.
    vi.advanceTimersByTime(61000);
    ts.players.at(-1).fail();
    expect(log.at(-1)).toBe('[player] live stream dropped, reconnecting (1/3)');
    expect(state.error).toBeUndefined();
    session.close();
    vi.advanceTimersByTime(5000);
    expect(ts.players).toHaveLength(4);
  });

  // WebKitGTK reads a relayed answer that was broken off to its end: a live
  // stream that ends is a dropped one, in turn with the errors.
  it('a live stream that played and then ends is reconnected after 1, 2 and 3 s, then the message shows', () => {
    const ts = fakeMpegts();
    const video = fakeVideo();
    const { state, log } = open(video, { url: 'http://p/live/u/p/7.ts', live: true }, { libraries: { Hls: FakeHls, mpegts: ts } });
    video.fire('playing');
    for (const [wait, drop] of [[1000, 'end'], [2000, 'fail'], [3000, 'end']]) {
      ts.players.at(-1)[drop]();
      expect([state.error, state.waiting]).toEqual([undefined, true]);
      const before = ts.players.length;
      vi.advanceTimersByTime(wait - 1);
      expect(ts.players.length).toBe(before);
      vi.advanceTimersByTime(1);
      expect(ts.players.length).toBe(before + 1);
    }
    expect(log.filter((l) => l.startsWith('[player] live stream dropped'))).toEqual([1, 2, 3].map((n) => `[player] live stream dropped, reconnecting (${n}/3)`));
    expect(log.filter((l) => l === '[player] mpegts the live stream ended')).toHaveLength(2);
    ts.players.at(-1).end();
    expect([state.error, state.waiting]).toEqual(['This stream could not be played.', false]);
    // An end after the error of the same stream changes nothing.
    ts.players.at(-1).end();
    vi.advanceTimersByTime(10000);
    expect(ts.players).toHaveLength(4);
  });

  it('a recording read to its end is no failure', () => {
    const ts = fakeMpegts();
    const video = fakeVideo();
    const { state, log } = open(video, { url: 'http://p/vod/1.ts', live: false }, { libraries: { Hls: FakeHls, mpegts: ts } });
    video.fire('playing');
    ts.players[0].end();
    vi.advanceTimersByTime(10000);
    expect(state.error).toBeUndefined();
    expect(ts.players).toHaveLength(1);
    expect(log.some((l) => l.includes('reconnecting') || l.includes('ended'))).toBe(false);
  });

  it('a stream that is not live fails at once', () => {
    const ts = fakeMpegts();
    const { state } = open(fakeVideo(), { url: 'http://p/vod/1.ts', live: false }, { libraries: { Hls: FakeHls, mpegts: ts } });
    ts.players[0].fail();
    expect(state.error).toBe('This stream could not be played.');
  });

  // A live stream that never played is not reconnected: its failure is
  // told at once, with the provider's status when it refused.
  it.each([
    ['refused with 403', (p) => p.refuse(403), 'This stream could not be played (error 403). Check that your playlist is active.'],
    ['unknown to the provider (404)', (p) => p.refuse(404), 'This stream could not be played (error 404). Check that your playlist is active.'],
    ['answered 502', (p) => p.refuse(502), 'This stream could not be played.'],
    ['cut off early', (p) => p.fail(), 'This stream could not be played.'],
    ['ended before a picture', (p) => p.end(), 'This stream could not be played.'],
  ])('a live stream that never played fails at once: %s', (_, fail, message) => {
    const ts = fakeMpegts();
    const { state, log } = open(fakeVideo(), { url: 'http://p/live/u/p/7.ts', live: true }, { libraries: { Hls: FakeHls, mpegts: ts } });
    fail(ts.players[0]);
    expect(state.error).toBe(message);
    expect(state.waiting).toBe(false);
    vi.advanceTimersByTime(10000);
    expect(ts.players).toHaveLength(1);
    expect(log.some((l) => l.includes('reconnecting'))).toBe(false);
  });

  it('a live stream that played and is then refused on every reconnect ends with the status', () => {
    const ts = fakeMpegts();
    const video = fakeVideo();
    const { state } = open(video, { url: 'http://p/live/u/p/7.ts', live: true }, { libraries: { Hls: FakeHls, mpegts: ts } });
    video.fire('playing');
    ts.players[0].fail();
    for (const wait of [1000, 2000, 3000]) {
      expect(state.error).toBeFalsy();
      expect(state.waiting).toBe(true);
      vi.advanceTimersByTime(wait);
      ts.players.at(-1).refuse(403);
    }
    expect(ts.players).toHaveLength(4);
    expect(state.error).toBe('This stream could not be played (error 403). Check that your playlist is active.');
  });
});

describe('a failed direct stream', () => {
  const unreachable = 'Could not reach the server: Connection refused';
  it.each([
    ['404', () => ({ status: 404 }), "Your provider doesn't have this video available right now (error 404). Try another version of it, or try again later."],
    ['200', () => ({ status: 200 }), 'This video format is not supported here.'],
    ["the helper's own 502", () => new Response(unreachable, { status: 502, headers: { 'Content-Length': String(unreachable.length) } }),
      'Your provider is not answering. Check your internet connection, or try again in a few minutes.'],
    ["a provider's 502", () => new Response('Bad gateway', { status: 502, headers: { 'Content-Length': '11' } }),
      'Your provider refused this video (error 502). It may allow one stream at a time, or be blocking requests for a few minutes: try again later.'],
  ])('probed with %s', async (_, answer, message) => {
    const video = fakeVideo();
    const fetch = vi.fn(async () => answer());
    const { state } = open(video, { url: 'http://p/film', live: false }, { libraries: { Hls: FakeHls, mpegts: fakeMpegts() }, fetch });
    video.src = 'http://127.0.0.1:47130/proxy/t?url=http%3A%2F%2Fp%2Ffilm';
    video.error = { code: 4, message: 'Format error' };
    video.fire('error');
    expect(state.error).toBe('This video format is not supported here.');
    await vi.advanceTimersByTimeAsync(1);
    expect(fetch).toHaveBeenCalledWith(video.src, { headers: { Range: 'bytes=0-1' } });
    expect(state.error).toBe(message);
  });
});

describe('a converted stream the element fails', () => {
  it('is opened again twice, from its start and then from where it got to, before the message shows', () => {
    let made = 0;
    vi.stubGlobal(
      'MediaSource',
      class {
        static isTypeSupported = () => true;
        addEventListener() {}
      },
    );
    const createObjectURL = URL.createObjectURL;
    const revokeObjectURL = URL.revokeObjectURL;
    URL.createObjectURL = () => `blob:${++made}`;
    URL.revokeObjectURL = () => {};
    try {
      const video = fakeVideo();
      const { state, log } = open(video, { url: 'http://p/movie/u/p/1.mkv', live: false }, { libraries: { Hls: FakeHls, mpegts: fakeMpegts() } });
      expect(state.engine).toBe('remux');
      expect(video.src).toBe('blob:1');
      const fail = () => {
        video.error = { code: 4, message: 'Failed to push buffer' };
        video.fire('error');
      };
      // In its first second: from its start again.
      video.currentTime = 0.101;
      fail();
      expect(video.src).toBe('blob:2');
      video.currentTime = 30;
      fail();
      expect(video.src).toBe('blob:3');
      expect(log.filter((l) => l.includes('opening it again'))).toEqual([
        '[player] the converted stream failed in the element; opening it again at 0.0 s',
        '[player] the converted stream failed in the element; opening it again at 30.0 s',
      ]);
      expect(state.error).toBeUndefined();
      fail();
      expect(state.error).toBe('This video format is not supported here.');
    } finally {
      URL.createObjectURL = createObjectURL;
      URL.revokeObjectURL = revokeObjectURL;
      vi.unstubAllGlobals();
    }
  });
});

describe('a converted stream started again', () => {
  // Stored preferences ask for English subtitles; the film was watched with
  // French audio and without its own subtitles (online ones beside them, or
  // turned off) when it failed.
  const list = {
    audio: [{ lang: 'eng' }, { lang: 'fra' }],
    subs: [{ lang: 'eng', text: true }, { lang: 'fra', text: true }],
  };
  const known = { get: () => list, remember() {} };
  it.each([
    ['keeps the choice it had', { audioSelected: 1, subSelected: -1 }, 1, -1],
    ['keeps a subtitle turned off when only that is known', { subSelected: -1 }, 0, -1],
    ['takes the preferences where the kept choice is not in the list', { audioSelected: 7, subSelected: 9 }, 0, 0],
    ['opened afresh, takes the preferences', undefined, 0, 0],
  ])('%s', (_, tracks, audio, sub) => {
    vi.stubGlobal(
      'MediaSource',
      class {
        static isTypeSupported = () => true;
        addEventListener() {}
      },
    );
    const { createObjectURL, revokeObjectURL } = URL;
    URL.createObjectURL = () => 'blob:1';
    URL.revokeObjectURL = () => {};
    try {
      openRemuxStream.mockClear();
      const video = fakeVideo();
      video.addTextTrack = () => ({ mode: 'disabled', cues: [], addCue() {}, removeCue() {} });
      const { state, session } = open(
        video,
        { url: 'http://p/movie/u/p/1.mkv', live: false, tracks },
        { libraries: { Hls: FakeHls, mpegts: fakeMpegts() }, knownTracks: known, prefs: () => ({ audioLang: '', subLang: 'eng' }) },
      );
      const [, , , asked] = openRemuxStream.mock.calls[0];
      // The first request carries the choice; the answer's list confirms it.
      expect([asked.audio, asked.subtitle]).toEqual([audio, sub]);
      asked.onTracks(list, 'avc1, mp4a.40.2');
      expect([state.audio.selected, state.subs.selected]).toEqual([audio, sub]);
      expect(session.choice()).toEqual({ audioSelected: audio, subSelected: sub });
      session.close();
    } finally {
      Object.assign(URL, { createObjectURL, revokeObjectURL });
      vi.unstubAllGlobals();
    }
  });
});

describe('where a stream stands, for a start again after an error', () => {
  // Each case: the input, then what the element did before it failed.
  it.each([
    ['a film that never loaded stands at its resume point', { startAt: 300 }, [], 300],
    ['a film that played on to 42 s', { startAt: 300 }, [{ readyState: 4, currentTime: 42 }], 42],
    ['a film moving to a part not loaded', {}, [{ readyState: 4, currentTime: 10 }, { readyState: 1, seeking: true, currentTime: 120 }], 120],
    ['a film without media yet (at 0, before its move)', { startAt: 300 }, [{ readyState: 1, currentTime: 0 }], 300],
    ['a resume point of a few seconds starts from the beginning', { startAt: 4 }, [], 0],
    ['a live stream', { startAt: 300, live: true }, [{ readyState: 4, currentTime: 42 }], 0],
  ])('%s', async (_, input, steps, at) => {
    const video = fakeVideo();
    const fetch = vi.fn(async () => ({ status: 200 }));
    const { state, session } = open(video, { url: 'http://p/film', live: false, ...input }, { libraries: { Hls: FakeHls, mpegts: fakeMpegts() }, fetch });
    for (const step of steps) {
      Object.assign(video, { seeking: false, ...step });
      video.fire(step.seeking ? 'seeking' : 'timeupdate');
    }
    video.src = 'http://127.0.0.1:47130/proxy/t?url=http%3A%2F%2Fp%2Ffilm';
    video.error = { code: 4, message: 'Format error' };
    video.fire('error');
    expect(state.error).toBeTruthy();
    // The failed element falls back to its start: that is not where it stood.
    Object.assign(video, { currentTime: 0, readyState: 4, seeking: false });
    video.fire('timeupdate');
    expect(session.standing()).toBe(at);
  });
});
