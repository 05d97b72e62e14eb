// The converted-stream feeder against a fake media source and video element:
// what it appends, evicts and asks for, without a browser.
import { describe, expect, it } from 'vitest';
import { aheadOf, evictionPlan, gapEnd, requestAddress, seekNeedsRequest, shrunkAheadLimit, subsBase } from './remuxBuffer.js';
import { openRemuxStream } from './remuxStream.js';
import { makeCueReader, readCueTime } from './vttChunks.js';

describe('buffer arithmetic', () => {
  const ranges = [
    [10, 40],
    [100, 130],
  ];
  it.each([
    ['inside a range', 20, 20],
    ['half a second before a range counts as inside', 99.6, 30.4],
    ['between ranges', 60, 0],
    ['past the end', 131, 0],
  ])('ahead %s', (_, position, want) => {
    expect(aheadOf(ranges, position)).toBeCloseTo(want, 6);
  });

  it.each([
    ['no media', [], 100, -1, { possible: false, now: false }],
    ['old media more than 10 s before the point', [[0, 120]], 100, -1, { possible: true, now: true }],
    ['old media just before the point', [[35, 120]], 100, -1, { possible: true, now: false }],
    ['the point moved less than 1 s since the last eviction', [[0, 120]], 100, 39.5, { possible: false, now: false }],
  ])('eviction with %s', (_, r, position, last, want) => {
    const plan = evictionPlan({ ranges: r, position, behind: 60, lastEviction: last, gap: 10 });
    expect({ possible: plan.possible, now: plan.now }).toEqual(want);
    expect(plan.point).toBe(40);
  });

  it('finds the start of media that begins just after the position', () => {
    expect(gapEnd([[0.005, 20]], 0)).toBe(0.005);
    expect(gapEnd([[0, 20]], 0)).toBeNull();
    expect(gapEnd([[0.6, 20]], 0)).toBeNull();
    expect(gapEnd([[0, 10], [10.2, 20]], 10.1)).toBe(10.2);
    expect(gapEnd([[0.005, 0.5]], 0)).toBeNull();
  });

  it('lowers the ahead limit after a full buffer, never below 8 s', () => {
    expect(shrunkAheadLimit(90, 40)).toBe(35);
    expect(shrunkAheadLimit(30, 90)).toBe(30);
    expect(shrunkAheadLimit(90, 10)).toBe(8);
  });

  it('asks for a new stream only outside the buffer and away from the requested start', () => {
    expect(seekNeedsRequest([[0, 50]], 30, 0)).toBe(false);
    expect(seekNeedsRequest([[0, 50]], 300, 299.2)).toBe(false);
    expect(seekNeedsRequest([[0, 50]], 300, 0)).toBe(true);
  });

  it('writes the request keys in order and derives the /subs/ route', () => {
    const base = '/remux/tok?url=http%3A%2F%2Fp%2F1.mkv&p=3&snd=aac';
    expect(requestAddress(base, { start: 12.345, audio: 1, subtitle: 0 })).toBe(`${base}&t=12.35&a=1&s=0`);
    expect(requestAddress(base, { start: 0, audio: 0, subtitle: -1, chunk: 30, next: 'ab12' })).toBe(`${base}&t=0.00&a=0&d=30&next=ab12`);
    expect(subsBase(base)).toBe('/subs/tok');
  });
});

describe('WebVTT in pieces', () => {
  it('reads hours or minutes first and refuses words', () => {
    expect(readCueTime('01:02:03.500')).toBe(3723.5);
    expect(readCueTime('02:03.250')).toBe(123.25);
    expect(readCueTime('0a:01.000')).toBeNaN();
  });

  it('keeps a cue cut in half until its end arrives, and takes a repeated cue once', () => {
    const reader = makeCueReader();
    expect(reader.push('WEBVTT\r\n\r\n00:01.000 --> 00:02.000 align:start\r\nOne\r\n\r\n00:03.000 --> 00:0')).toEqual([
      { start: 1, end: 2, text: 'One' },
    ]);
    expect(reader.push('4.000\nTwo\nlines\n\n')).toEqual([{ start: 3, end: 4, text: 'Two\nlines' }]);
    // A later stream's side file repeats the cues from its start.
    reader.restart();
    expect(reader.push('WEBVTT\n\n00:03.000 --> 00:04.000\nTwo\nlines\n\n00:05.000 --> 00:06.000\nThree\n\n')).toEqual([
      { start: 5, end: 6, text: 'Three' },
    ]);
    expect(reader.push('00:07.000 --> bad\nFour\n\n00:08.000 --> 00:09.000\n\n')).toEqual([]);
  });
});

// A fake of the browser's media source, source buffer, video element and
// fetch; time passes only when a test says so.
function rig({ answers, quotaAfter = Infinity, codecsSupported = () => true, managed = false } = {}) {
  const log = [];
  const timers = [];
  const intervals = [];
  const ranges = [];
  const sb = {
    updating: false,
    buffered: ranges,
    listeners: {},
    appended: [],
    removed: [],
    types: [],
    addEventListener(e, f) {
      this.listeners[e] = f;
    },
    removeEventListener() {},
    appendBuffer(chunk) {
      if (this.appended.length >= quotaAfter) {
        const err = new Error('full');
        err.name = 'QuotaExceededError';
        throw err;
      }
      if (this.updating) throw Object.assign(new Error('busy'), { name: 'InvalidStateError' });
      this.appended.push(chunk[0]);
      this.updating = true;
    },
    remove(from, to) {
      if (this.updating) throw Object.assign(new Error('busy'), { name: 'InvalidStateError' });
      this.removed.push([from, to]);
      this.updating = true;
    },
    abort() {
      log.push('abort');
      this.updating = false;
    },
    changeType(type) {
      if (this.updating) throw Object.assign(new Error('busy'), { name: 'InvalidStateError' });
      this.types.push(type);
    },
    finish() {
      this.updating = false;
      this.listeners.updateend?.();
    },
  };
  class FakeMediaSource {
    static isTypeSupported(type) {
      return codecsSupported(type);
    }
    constructor() {
      this.readyState = 'open';
      this.listeners = {};
      this.duration = NaN;
      rig.ms = this;
    }
    addEventListener(e, f) {
      this.listeners[e] = f;
    }
    addSourceBuffer(type) {
      sb.types.push(type);
      return sb;
    }
    endOfStream() {
      log.push('end');
      this.readyState = 'ended';
    }
  }
  const video = {
    currentTime: 0,
    paused: false,
    readyState: 4,
    buffered: ranges,
    listeners: {},
    addEventListener(e, f) {
      this.listeners[e] = f;
    },
    removeEventListener() {},
    addTextTrack() {
      const track = {
        mode: 'disabled',
        cues: [],
        addCue: (c) => track.cues.push(c),
        removeCue: (c) => track.cues.splice(track.cues.indexOf(c), 1),
      };
      this.track = track;
      return track;
    },
  };
  const requests = [];
  const env = {
    MediaSource: FakeMediaSource,
    managed,
    createObjectURL: () => 'blob:x',
    revokeObjectURL: () => log.push('revoked'),
    setTimeout: (f, ms) => timers.push({ f, ms }) && timers.length,
    clearTimeout: () => {},
    setInterval: (f, ms) => intervals.push({ f, ms }),
    clearInterval: () => {},
    makeCue: (start, end, text) => ({ start, end, text }),
    log: (...a) => log.push(a.join(' ')),
    fetch: async (url) => {
      requests.push(url);
      const answer = answers(url, requests.length);
      if (answer instanceof Error) throw answer;
      const { status = 200, headers = {}, chunks = [], text = '' } = answer;
      const queue = [...chunks];
      return {
        ok: status >= 200 && status < 300,
        status,
        headers: { get: (name) => headers[name] ?? null },
        text: async () => text,
        body: {
          getReader: () => ({
            read: async () => {
              if (!queue.length) return { done: true };
              const next = queue.shift();
              return { done: false, value: next instanceof Uint8Array ? next : Uint8Array.of(next) };
            },
            cancel: async () => {},
          }),
        },
      };
    },
  };
  return { sb, video, env, requests, log, timers, intervals, ranges };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
async function drain(r, rounds = 20) {
  for (let i = 0; i < rounds; i++) {
    await settle();
    if (r.sb.updating) r.sb.finish();
  }
}

const OK = { headers: { 'X-Codecs': 'avc1.64001e,mp4a.40.2', 'X-Duration': '20.020', 'X-Session': 's1' }, chunks: [1, 2, 3] };

describe('the feeder', () => {
  it('appends every chunk of the answer, sizes the duration, reports the tracks once and ends the stream', async () => {
    const r = rig({
      answers: () => ({
        ...OK,
        headers: { ...OK.headers, 'X-Tracks': '%7B%22audio%22%3A%5B%7B%22lang%22%3A%22eng%22%7D%5D%2C%22subs%22%3A%5B%5D%7D' },
      }),
    });
    const tracks = [];
    openRemuxStream(r.video, '/remux/t?url=u', 0, { onTracks: (list, codecs) => tracks.push([list, codecs]) }, r.env);
    rig.ms.listeners.sourceopen();
    await drain(r);
    expect(r.sb.appended).toEqual([1, 2, 3]);
    expect(rig.ms.duration).toBe(20.02);
    expect(tracks).toEqual([[{ audio: [{ lang: 'eng' }], subs: [] }, 'avc1.64001e,mp4a.40.2']]);
    expect(r.log).toContain('end');
    expect(r.requests).toEqual(['/remux/t?url=u&t=0.00&a=0']);
  });

  it.each([
    ['a failed fetch', () => new Error('offline'), 'The video could not be loaded.'],
    ['a refusal with a sentence', () => ({ status: 415, text: 'This video could not be converted' }), 'This video could not be converted'],
    ['a refusal without one', () => ({ status: 500, text: '' }), 'This video could not be played.'],
    ['codecs this browser cannot play', () => OK, 'This video format is not supported here.', () => false],
  ])('reports %s', async (_, answers, message, codecsSupported) => {
    const r = rig({ answers, codecsSupported });
    const errors = [];
    openRemuxStream(r.video, '/remux/t?url=u', 0, { onError: (m) => errors.push(m) }, r.env);
    rig.ms.listeners.sourceopen();
    await drain(r);
    expect(errors).toEqual([message]);
  });

  it('a full buffer shrinks the ahead limit and keeps the chunk for the next pump', async () => {
    const r = rig({ answers: () => OK, quotaAfter: 1 });
    const errors = [];
    const handle = openRemuxStream(r.video, '/remux/t?url=u', 0, { onError: (m) => errors.push(m) }, r.env);
    r.ranges.push([0, 30]);
    rig.ms.listeners.sourceopen();
    await drain(r);
    expect(errors).toEqual([]);
    expect(r.sb.appended).toEqual([1]);
    expect(handle.state()).toMatchObject({ aheadLimit: 25, queued: 2 });
    expect(handle.state().fulls).toBeGreaterThan(0);
  });

  it('evicts media older than the behind window before appending', async () => {
    const r = rig({ answers: () => OK });
    openRemuxStream(r.video, '/remux/t?url=u', 0, {}, r.env);
    r.ranges.push([0, 200]);
    r.video.currentTime = 150;
    rig.ms.listeners.sourceopen();
    await drain(r);
    expect(r.sb.removed[0]).toEqual([0, 90]);
    expect(r.sb.appended).toEqual([1, 2, 3]);
  });

  it('an audio change during an update flushes, restarts with a and switches the buffer to the new codecs', async () => {
    let n = 0;
    const r = rig({
      answers: () => (++n === 1 ? OK : { headers: { 'X-Codecs': 'avc1.64001e,ec-3', 'X-Session': 's2' }, chunks: [7, 8] }),
    });
    const errors = [];
    const handle = openRemuxStream(r.video, '/remux/t?url=u', 0, { onError: (m) => errors.push(m) }, r.env);
    rig.ms.listeners.sourceopen();
    await settle();
    await settle();
    // The buffer is busy with the first chunk when the user picks track 1.
    expect(r.sb.updating).toBe(true);
    r.ranges.push([0, 6]);
    r.video.listeners.loadedmetadata();
    r.video.currentTime = 4;
    handle.setAudio(1);
    await drain(r);
    expect(errors).toEqual([]);
    expect(r.requests[1]).toBe('/remux/t?url=u&t=4.00&a=1');
    expect(r.sb.removed).toContainEqual([0, 6]);
    expect(r.sb.types).toEqual(['video/mp4; codecs="avc1.64001e,mp4a.40.2"', 'video/mp4; codecs="avc1.64001e,ec-3"']);
    expect(r.sb.appended.slice(-2)).toEqual([7, 8]);
  });

  it('turning subtitles on restarts with s and polls /subs/ from X-Next; turning them off keeps the stream', async () => {
    const r = rig({
      answers: (url) => {
        if (url.startsWith('/subs/')) {
          return url.endsWith('from=0')
            ? { headers: { 'X-Next': '40' }, text: 'WEBVTT\n\n00:01.000 --> 00:02.000\nHi\n\n' }
            : { headers: { 'X-Next': '40' }, text: '' };
        }
        return OK;
      },
    });
    const handle = openRemuxStream(r.video, '/remux/t?url=u&p=3', 0, {}, r.env);
    rig.ms.listeners.sourceopen();
    await drain(r);
    handle.setSubtitles(2);
    await drain(r);
    expect(r.requests.at(-1)).toBe('/remux/t?url=u&p=3&t=0.00&a=0&s=2');
    expect(r.video.track.mode).toBe('showing');
    handle.setSubtitleDelay(-1.5);
    const poll = r.intervals.find((t) => t.ms === 1500);
    await poll.f();
    expect(r.requests.at(-1)).toBe('/subs/t?id=s1&from=0');
    expect(r.video.track.cues).toEqual([{ start: 0, end: 0.5, text: 'Hi' }]);
    await poll.f();
    expect(r.requests.at(-1)).toBe('/subs/t?id=s1&from=40');
    const before = r.requests.length;
    handle.setSubtitles(-1);
    expect(r.video.track.mode).toBe('disabled');
    expect(r.requests.length).toBe(before);
  });

  it('a seek inside the buffer sends nothing; a run of seeks outside sends one request', async () => {
    const r = rig({ answers: () => OK });
    openRemuxStream(r.video, '/remux/t?url=u', 0, {}, r.env);
    rig.ms.listeners.sourceopen();
    await drain(r);
    r.ranges.push([0, 20]);
    r.video.currentTime = 10;
    r.video.listeners.seeking();
    expect(r.timers.filter((t) => t.ms === 150)).toHaveLength(0);
    r.video.currentTime = 500;
    r.video.listeners.seeking();
    r.video.currentTime = 510;
    r.video.listeners.seeking();
    const debounced = r.timers.filter((t) => t.ms === 150);
    expect(debounced).toHaveLength(2);
    debounced.at(-1).f();
    await drain(r);
    expect(r.requests.filter((u) => u.includes('&t=510.00'))).toHaveLength(1);
  });

  it('in managed mode reads 30 s pieces, continuing the session, until a short answer', async () => {
    const big = new Uint8Array(70000).fill(9);
    const r = rig({
      managed: true,
      answers: (url, n) => ({ headers: { ...OK.headers, 'X-Duration': '100.000', 'X-Session': 'sess' }, chunks: n < 3 ? [big] : [4] }),
    });
    openRemuxStream(r.video, '/remux/t?url=u', 0, {}, r.env);
    rig.ms.listeners.sourceopen();
    await drain(r, 40);
    expect(r.requests).toEqual([
      '/remux/t?url=u&t=0.00&a=0&d=30',
      '/remux/t?url=u&t=30.00&a=0&d=30&next=sess',
      '/remux/t?url=u&t=60.00&a=0&d=30&next=sess',
    ]);
    expect(r.log).toContain('end');
  });

  it('a track chosen before the element has its metadata restarts from the start, not from 0', async () => {
    const r = rig({ answers: () => OK });
    const handle = openRemuxStream(r.video, '/remux/t?url=u', 8, {}, r.env);
    rig.ms.listeners.sourceopen();
    await settle();
    handle.setSubtitles(1);
    await drain(r);
    expect(r.requests).toEqual(['/remux/t?url=u&t=8.00&a=0', '/remux/t?url=u&t=8.00&a=0&s=1']);
    r.video.listeners.loadedmetadata();
    expect(r.video.currentTime).toBe(8);
    handle.setAudio(1);
    await drain(r);
    expect(r.requests.at(-1)).toBe('/remux/t?url=u&t=8.00&a=1&s=1');
  });
});
