// The converted-stream feeder against a fake media source and video element:
// what it appends, evicts and asks for, without a browser.
import { describe, expect, it } from 'vitest';
import { aheadOf, evictionPlan, gapEnd, landing, requestAddress, seekNeedsRequest, shrunkAheadLimit, subsBase } from './remuxBuffer.js';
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

  it.each([
    ['a second of media past the position', [[10, 14]], 12.3, false, 12.3],
    ['less than a second', [[10, 13]], 12.3, false, null],
    ['less, but the stream has ended', [[10, 13]], 12.3, true, 12.3],
    ['media that begins just after it', [[12.5, 20]], 12.3, false, 12.5],
    ['no media there', [[0, 5]], 12.3, false, null],
  ])('lands a replaced stream with %s', (_, ranges, position, ended, to) => {
    expect(landing(ranges, position, ended)).toBe(to);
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
    // The file's last cue ends with one line feed; it waits until the file is complete.
    expect(reader.push('00:10.000 --> 00:11.000\nLast\n')).toEqual([]);
    expect(reader.finish()).toEqual([{ start: 10, end: 11, text: 'Last' }]);
    expect(reader.finish()).toEqual([]);
  });
});

// A fake of the browser's media source, source buffer, video element and
// fetch; time passes only when a test says so.
function rig({ answers, quotaAfter = Infinity, appendError = () => null, codecsSupported = () => true, managed = false } = {}) {
  const log = [];
  const timers = [];
  const intervals = [];
  const ranges = [];
  const clock = { now: 0 };
  const body = { reads: 0 };
  const sb = {
    updating: false,
    removing: false,
    buffered: ranges,
    listeners: {},
    appended: [],
    removed: [],
    types: [],
    // Every call that changes the buffer's parser or contents, in order.
    ops: [],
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
      const failure = appendError(this.appended.length);
      if (failure) throw failure;
      if (this.updating) throw Object.assign(new Error('busy'), { name: 'InvalidStateError' });
      this.appended.push(chunk[0]);
      this.ops.push(`append ${chunk[0]}`);
      this.updating = true;
    },
    remove(from, to) {
      if (this.updating) throw Object.assign(new Error('busy'), { name: 'InvalidStateError' });
      this.removed.push([from, to]);
      this.ops.push('remove');
      this.updating = true;
      this.removing = true;
    },
    // As in browsers: an append can be aborted, a removal cannot.
    abort() {
      if (this.removing) throw Object.assign(new Error('removing'), { name: 'InvalidStateError' });
      log.push('abort');
      this.ops.push('abort');
      this.updating = false;
    },
    // As in browsers: setting the offset opens an ended source again.
    set timestampOffset(value) {
      if (this.updating) throw Object.assign(new Error('busy'), { name: 'InvalidStateError' });
      this.ops.push(`offset ${value}`);
      if (rig.ms.readyState === 'ended') rig.ms.readyState = 'open';
    },
    changeType(type) {
      if (this.updating) throw Object.assign(new Error('busy'), { name: 'InvalidStateError' });
      this.types.push(type);
    },
    finish() {
      this.updating = false;
      this.removing = false;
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
      sb.ops.push('end');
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
    setTimeout: (f, ms) => timers.push({ f, ms, ran: false }) && timers.length,
    clearTimeout: () => {},
    setInterval: (f, ms) => intervals.push({ f, ms }),
    clearInterval: () => {},
    makeCue: (start, end, text) => ({ start, end, text }),
    log: (...a) => log.push(a.join(' ')),
    now: () => clock.now,
    // An answer's chunk that is an Error makes that read fail: the body
    // was cut off there; 'more' makes it wait for ever.
    fetch: async (url) => {
      requests.push(url);
      const answer = await answers(url, requests.length);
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
              body.reads += 1;
              if (!queue.length) return { done: true };
              const next = queue.shift();
              if (next instanceof Error) throw next;
              if (next === 'more') return new Promise(() => {});
              return { done: false, value: next instanceof Uint8Array ? next : Uint8Array.of(next) };
            },
            cancel: async () => {},
          }),
        },
      };
    },
  };
  return { sb, video, env, requests, log, timers, intervals, ranges, clock, body };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
// Lets the feeder run, each append or removal ending at once; with `waits`
// the feeder's half-second pauses end too.
// The element's position as a plain value, each move the stream makes
// recorded in `moves` (`after` runs once each is made); `place` sets it as
// the viewer's own seek does, unrecorded.
function watchMoves(video, at = 0, after = () => {}) {
  let position = at;
  const moves = [];
  Object.defineProperty(video, 'currentTime', {
    get: () => position,
    set: (t) => {
      position = t;
      moves.push(t);
      after();
    },
  });
  return { moves, place: (t) => (position = t) };
}

// Opens the stream with its first 20 s loaded; each time the picture is
// shown or hidden is recorded in the array returned.
async function openedWithPicture(r) {
  const picture = [];
  openRemuxStream(r.video, '/remux/t?url=u', 0, { onPicture: (shown) => picture.push(shown) }, r.env);
  rig.ms.listeners.sourceopen();
  r.video.listeners.loadedmetadata();
  await drain(r);
  r.ranges.push([0, 20]);
  return picture;
}

async function drain(r, rounds = 20, { waits = false } = {}) {
  for (let i = 0; i < rounds; i++) {
    await settle();
    if (r.sb.updating) r.sb.finish();
    if (waits) {
      for (const t of r.timers.filter((x) => x.ms === 500 && !x.ran)) {
        t.ran = true;
        t.f();
      }
    }
  }
}
async function until(cond, rounds = 50) {
  for (let i = 0; i < rounds && !cond(); i++) await settle();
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
    // The move onto the position in the new stream has ended.
    r.video.listeners.seeked();
    await drain(r);
    expect(errors).toEqual([]);
    expect(r.requests[1]).toBe('/remux/t?url=u&t=4.00&a=1');
    expect(r.sb.removed).toContainEqual([0, 6]);
    expect(r.sb.types).toEqual(['video/mp4; codecs="avc1.64001e,mp4a.40.2"', 'video/mp4; codecs="avc1.64001e,ec-3"']);
    expect(r.sb.appended.slice(-2)).toEqual([7, 8]);
  });

  // WebKitGTK kept the old stream's picture, or a grey smear of it, at the
  // position of a track change made while paused.
  it.each([
    ['an audio change', (h) => h.setAudio(1), '&a=1'],
    ['subtitles turned on', (h) => h.setSubtitles(0), '&a=0&s=0'],
  ])('%s replaces the whole buffer once the new stream answers, then moves onto the position in its media', async (_, change, query) => {
    const r = rig({ answers: (url) => (url.includes(query) ? { ...OK, chunks: [7, 8, 9] } : OK) });
    const handle = openRemuxStream(r.video, '/remux/t?url=u', 0, {}, r.env);
    rig.ms.listeners.sourceopen();
    await drain(r);
    r.ranges.push([0, 20]);
    r.video.listeners.loadedmetadata();
    r.video.paused = true;
    const { moves } = watchMoves(r.video, 12.3);
    r.sb.ops.length = 0;
    change(handle);
    // The new stream's first chunk: the old media goes first, as a whole.
    await until(() => r.sb.ops.includes('remove'));
    expect(r.sb.ops.filter((op) => op === 'remove' || op.startsWith('append'))).toEqual(['remove']);
    expect(r.sb.removed.at(-1)).toEqual([0, 20]);
    r.ranges.length = 0;
    r.sb.finish();
    await settle();
    if (r.sb.updating) r.sb.finish();
    // Its first fragment, from the key frame before the position, reaches
    // less than a second past it: no move yet.
    r.ranges.push([10, 13]);
    await settle();
    expect(moves).toEqual([]);
    r.ranges[0] = [10, 14];
    await drain(r);
    expect(moves).toEqual([12.3]);
    // Nothing more is added until the move has ended.
    expect(r.sb.appended.slice(-2)).toEqual([7, 8]);
    r.video.listeners.seeked();
    await drain(r);
    expect(r.sb.appended.slice(-3)).toEqual([7, 8, 9]);
    expect(moves).toEqual([12.3]);
    expect(r.requests[1]).toBe(`/remux/t?url=u&t=12.30${query}`);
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

  it('hides the picture while a seek waits for media not yet loaded, until the element can play on', async () => {
    const r = rig({ answers: () => OK });
    const picture = await openedWithPicture(r);
    // Inside the buffer: the picture stays.
    r.video.currentTime = 10;
    r.video.listeners.seeking();
    r.video.listeners.seeked();
    expect(picture).toEqual([]);
    // Outside: gone until "canplay" after "seeked" (not "canplay" during the seek).
    r.video.currentTime = 60;
    r.video.seeking = true;
    r.video.listeners.seeking();
    r.video.listeners.seeking();
    expect(picture).toEqual([false]);
    r.video.listeners.canplay();
    r.video.seeking = false;
    r.video.readyState = 2;
    r.video.listeners.seeked();
    expect(picture).toEqual([false]);
    r.video.listeners.canplay();
    expect(picture).toEqual([false, true]);
    // Ready at once: back at "seeked"; never ready: back after a second.
    for (const ready of [4, 2]) {
      r.video.currentTime = 90;
      r.video.listeners.seeking();
      r.video.readyState = ready;
      r.video.listeners.seeked();
    }
    expect(picture).toEqual([false, true, false, true, false]);
    r.timers.filter((t) => t.ms === 1000).at(-1).f();
    expect(picture).toEqual([false, true, false, true, false, true]);
  });

  it('after a seek into media not yet loaded, moves onto the new stream once it holds the position, and only then shows the picture', async () => {
    // The new stream goes on for longer than the test looks.
    const r = rig({ answers: (url) => (url.includes('&t=60.00') ? { ...OK, chunks: [7, 8, 'more'] } : OK) });
    const picture = await openedWithPicture(r);
    const { moves, place } = watchMoves(r.video);
    place(60);
    r.video.listeners.seeking();
    r.timers.find((t) => t.ms === 150).f();
    // The element's own seek ends on the first media: a picture decoded
    // from part of it, kept hidden.
    r.ranges.push([60, 60.5]);
    await drain(r);
    r.video.listeners.seeked();
    r.video.listeners.canplay();
    expect(picture).toEqual([false]);
    expect(moves).toEqual([]);
    r.ranges[1] = [60, 62];
    r.video.listeners.timeupdate();
    expect(moves).toEqual([60]);
    r.video.listeners.seeked();
    expect(picture).toEqual([false, true]);
  });

  it('a seek after the stream has ended opens the source again and resets its parser before the new stream', async () => {
    const r = rig({ answers: (url) => (url.includes('&t=30.00') ? { ...OK, chunks: [7] } : OK) });
    openRemuxStream(r.video, '/remux/t?url=u', 0, {}, r.env);
    rig.ms.listeners.sourceopen();
    await drain(r);
    expect(rig.ms.readyState).toBe('ended');
    r.ranges.push([0, 20]);
    r.sb.ops.length = 0;
    r.video.currentTime = 30;
    r.video.listeners.seeking();
    r.timers.find((t) => t.ms === 150).f();
    await drain(r);
    expect(r.sb.ops.slice(0, 3)).toEqual(['offset 0', 'abort', 'append 7']);
  });

  it('moves past a gap at the start and adds nothing more until the move has ended', async () => {
    const r = rig({ answers: () => OK });
    r.video.readyState = 1;
    r.ranges.push([0.101, 20.02]);
    openRemuxStream(r.video, '/remux/t?url=u', 0, {}, r.env);
    rig.ms.listeners.sourceopen();
    await drain(r);
    expect(r.video.currentTime).toBe(0.101);
    const held = r.sb.ops.length;
    expect(r.sb.ops).not.toContain('end');
    await drain(r);
    expect(r.sb.ops).toHaveLength(held);
    r.video.readyState = 4;
    r.video.listeners.seeked();
    await drain(r);
    expect(r.sb.ops.slice(held)).toContain('end');
    expect(r.sb.appended).toEqual([1, 2, 3]);
  });

  it('a seek to held media that never ends is made again, not during an append, at most three times, until the film has played', async () => {
    const r = rig({ answers: () => OK });
    openRemuxStream(r.video, '/remux/t?url=u', 0, {}, r.env);
    rig.ms.listeners.sourceopen();
    await drain(r);
    r.ranges.push([0.101, 20]);
    const { moves } = watchMoves(r.video, 0, () => r.video.listeners.seeking());
    const stuckChecks = () => r.timers.filter((t) => t.ms === 1000 && !t.ran);
    const runChecks = () => {
      for (const t of stuckChecks()) {
        t.ran = true;
        t.f();
      }
    };
    r.video.seeking = true;
    r.video.currentTime = 0.101;
    // An append is running: no move yet, a later look.
    r.sb.updating = true;
    runChecks();
    expect(moves).toEqual([0.101]);
    r.sb.updating = false;
    for (let i = 0; i < 5; i++) runChecks();
    expect(moves).toEqual([0.101, 0.101, 0.101, 0.101]);
    expect(r.log.filter((l) => l.includes('did not end'))).toHaveLength(3);
    expect(r.requests).toHaveLength(1);
    // A seek that ends is left alone, and the next one may be made again.
    r.video.seeking = false;
    r.video.listeners.seeked();
    r.video.seeking = true;
    r.video.currentTime = 5;
    runChecks();
    expect(moves.slice(4)).toEqual([5, 5]);
    r.video.seeking = false;
    r.video.listeners.seeked();
    r.video.currentTime = 6;
    runChecks();
    expect(moves.slice(6)).toEqual([6]);
    // Once the film has played, a viewer's seek may take its time.
    r.video.listeners.playing();
    r.video.seeking = true;
    r.video.currentTime = 8;
    runChecks();
    expect(moves.slice(7)).toEqual([8]);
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

describe('a body cut off mid-film', () => {
  const cut = () => Object.assign(new TypeError('network error'), { name: 'TypeError' });
  // Each row: the answers in turn (the film's first 7.5 s are buffered when
  // the first one is cut), the clock before each request, and what follows.
  it.each([
    {
      name: 'is asked for again from where it stopped, and the film ends only after the rest came',
      bodies: [[1, 2, cut()], [3, 4]],
      want: { starts: ['0.00', '7.50'], errors: [], ops: ['append 1', 'append 2', 'abort', 'append 3', 'append 4', 'end'] },
    },
    {
      name: 'is asked for twice at most, then the film cannot be loaded and never ends',
      bodies: [[1, cut()], [2, cut()], [3, cut()], [4]],
      want: { starts: ['0.00', '7.50', '7.50'], errors: ['The video could not be loaded.'], ops: ['append 1', 'abort', 'append 2', 'abort', 'append 3'] },
    },
    {
      // As WebKitGTK reads a body cut off: it just ends.
      name: 'that ends without an error well before the film\'s end is asked for again; one that brings nothing new is the end',
      bodies: [[1, 2], [3, 4], []],
      ranges: [[0, 7.5], [0, 12], [0, 12]],
      want: { starts: ['0.00', '7.50', '12.00'], errors: [], ops: ['append 1', 'append 2', 'abort', 'append 3', 'append 4', 'abort', 'end'] },
    },
    {
      name: 'counts afresh once a minute passed since the last restart',
      bodies: [[1, cut()], [2, cut()], [3, cut()], [4]],
      clock: [0, 0, 61000, 61000],
      want: { starts: ['0.00', '7.50', '7.50', '7.50'], errors: [], ops: ['append 1', 'abort', 'append 2', 'abort', 'append 3', 'abort', 'append 4', 'end'] },
    },
  ])('$name', async ({ bodies, clock = [], ranges = [], want }) => {
    const r = rig({
      answers: (_, n) => {
        r.clock.now = clock[n - 1] ?? r.clock.now;
        // What the buffer holds once this answer's media is in.
        if (ranges[n - 1]) r.ranges[0] = ranges[n - 1];
        return { ...OK, chunks: bodies[n - 1] };
      },
    });
    const errors = [];
    openRemuxStream(r.video, '/remux/t?url=u', 0, { onError: (m) => errors.push(m) }, r.env);
    r.ranges.push([0, 7.5]);
    rig.ms.listeners.sourceopen();
    await drain(r, 60, { waits: true });
    expect(r.requests.map((u) => u.match(/&t=([\d.]+)/)[1])).toEqual(want.starts);
    expect(errors).toEqual(want.errors);
    // The parser is reset before each new stream; the media source keeps
    // its duration, as only the stream's true end ends it.
    expect(r.sb.ops).toEqual(want.ops);
    expect(rig.ms.duration).toBe(20.02);
  });

  it('what arrived before the cut is added before the position reached is taken', async () => {
    const r = rig({ answers: (_, n) => ({ ...OK, chunks: n === 1 ? [1, 2, 3, cut()] : [] }) });
    openRemuxStream(r.video, '/remux/t?url=u', 30, {}, r.env);
    rig.ms.listeners.sourceopen();
    await until(() => r.sb.appended.length === 1);
    await until(() => r.body.reads === 4);
    // Chunks 2 and 3 wait behind the first append when the read fails.
    expect(r.requests).toHaveLength(1);
    expect(r.sb.appended).toEqual([1]);
    r.ranges.push([30, 36]);
    await drain(r, 60, { waits: true });
    expect(r.sb.appended).toEqual([1, 2, 3]);
    expect(r.requests[1]).toBe('/remux/t?url=u&t=36.00&a=0');
  });

  it('of a film played for an hour, whose start was evicted, goes on from where the stream got to', async () => {
    const r = rig({ answers: (_, n) => ({ ...OK, chunks: n === 1 ? [1, cut()] : [] }) });
    openRemuxStream(r.video, '/remux/t?url=u', 0, {}, r.env);
    r.ranges.push([3540, 3590]);
    r.video.currentTime = 3560;
    rig.ms.listeners.sourceopen();
    await drain(r, 40, { waits: true });
    expect(r.requests[1]).toBe('/remux/t?url=u&t=3590.00&a=0');
  });
});

describe('a restart while old media is being removed', () => {
  it('resets the parser once the removal ends, before the new stream is added', async () => {
    let n = 0;
    const r = rig({ answers: () => (++n === 1 ? { ...OK, chunks: [1, 2] } : { ...OK, chunks: [7] }) });
    const handle = openRemuxStream(r.video, '/remux/t?url=u', 0, {}, r.env);
    r.ranges.push([0, 60]);
    rig.ms.listeners.sourceopen();
    await until(() => r.sb.ops.length > 0);
    // Chunk 1 (ending inside a box) is added; then playback reaches 150 s
    // and the next pump evicts up to 90 s.
    expect(r.sb.ops).toEqual(['append 1']);
    r.video.currentTime = 150;
    r.sb.finish();
    expect(r.sb.ops).toEqual(['append 1', 'remove']);
    // The user picks another audio track while the removal runs.
    r.video.listeners.loadedmetadata();
    handle.setAudio(1);
    await settle();
    await settle();
    expect(r.sb.ops).toEqual(['append 1', 'remove']);
    await drain(r);
    const ops = r.sb.ops;
    expect(ops.slice(0, 3)).toEqual(['append 1', 'remove', 'abort']);
    expect(ops.indexOf('abort')).toBeLessThan(ops.indexOf('append 7'));
    expect(ops).not.toContain('append 2');
  });
});

describe('subtitle polls', () => {
  it('send one request at a time', async () => {
    let release;
    const held = new Promise((ok) => (release = ok));
    const r = rig({
      answers: (url) => {
        if (!url.startsWith('/subs/')) return OK;
        if (url.endsWith('from=0')) return held.then(() => ({ headers: { 'X-Next': '51' }, text: 'WEBVTT\n\n00:01.000 --> 00:02.000\nTwo\n\n' }));
        return { headers: { 'X-Next': '51' }, text: '' };
      },
    });
    const handle = openRemuxStream(r.video, '/remux/t?url=u', 0, {}, r.env);
    rig.ms.listeners.sourceopen();
    await drain(r);
    handle.setSubtitles(0);
    await drain(r);
    const poll = r.intervals.find((t) => t.ms === 1500);
    const first = poll.f();
    await settle();
    // The answer is slow: the next ticks send nothing.
    await poll.f();
    await poll.f();
    expect(r.requests.filter((u) => u.startsWith('/subs/'))).toEqual(['/subs/t?id=s1&from=0']);
    release();
    await first;
    await poll.f();
    expect(r.requests.filter((u) => u.startsWith('/subs/'))).toEqual(['/subs/t?id=s1&from=0', '/subs/t?id=s1&from=51']);
    expect(r.video.track.cues.map((c) => c.text)).toEqual(['Two']);
  });
});

describe('the side file of a finished conversion', () => {
  it('shows its last cue, which no blank line follows, once the stream has ended', async () => {
    const vtt = 'WEBVTT\n\n00:13.021 --> 00:15.021\nFourth cue\n';
    const stream = { ...OK, chunks: [1, 2, 3, 4, 5] };
    const r = rig({
      answers: (url) => {
        if (!url.startsWith('/subs/')) return stream;
        return url.endsWith('from=0') ? { headers: { 'X-Next': String(vtt.length) }, text: vtt } : { headers: { 'X-Next': String(vtt.length) }, text: '' };
      },
    });
    const handle = openRemuxStream(r.video, '/remux/t?url=u', 12, { subtitle: 0 }, r.env);
    r.ranges.push([0, 5]);
    r.video.currentTime = 0;
    rig.ms.listeners.sourceopen();
    // The body is still being read (reading pauses at the ahead limit).
    r.ranges[0] = [0, 95];
    await until(() => r.sb.appended.length > 0);
    const poll = r.intervals.find((t) => t.ms === 1500);
    await poll.f();
    await poll.f();
    expect(r.video.track.cues).toEqual([]);
    // The rest comes and the stream ends: the next poll completes the file.
    r.ranges[0] = [0, 5];
    await drain(r, 20, { waits: true });
    expect(r.log).toContain('end');
    await poll.f();
    expect(r.video.track.cues).toEqual([{ start: 13.021, end: 15.021, text: 'Fourth cue' }]);
    expect(handle.state().generation).toBe(1);
  });
});

describe('memory and back-pressure', () => {
  const MIB = 1024 * 1024;
  const big = (mib, tag) => new Uint8Array(mib * MIB).fill(tag);
  const waits = (r) => r.timers.filter((t) => t.ms === 500).length;
  const named = (name, message) => Object.assign(new Error(message), { name });
  // Each row sets up the rig and the element, runs the feeder without
  // letting a pause end, and checks the rule.
  it.each([
    {
      rule: 'reading pauses while more than 8 MiB wait to be added, so one chunk at most passes the limit',
      answers: () => ({ ...OK, chunks: [1, 2, 3, 4, 5, 6].map((i) => big(3, i)) }),
      hold: true,
      check: (r, h) => {
        // The first chunk is being added; 3 + 3 + 3 MiB wait, the limit is passed.
        expect(h.state().queued).toBe(9 * MIB);
        expect(r.body.reads).toBe(4);
        expect(waits(r)).toBe(1);
      },
    },
    {
      rule: 'in managed mode the queue limit is 2 MiB',
      managed: true,
      answers: () => ({ ...OK, chunks: [1, 2, 3, 4].map((i) => big(1.5, i)) }),
      hold: true,
      check: (r, h) => {
        expect(h.state().queued).toBe(3 * MIB);
        expect(r.body.reads).toBe(3);
      },
    },
    {
      rule: 'reading pauses while more than 90 s are buffered ahead of the play position',
      ranges: [[0, 90.5]],
      answers: () => OK,
      check: (r) => {
        expect(r.body.reads).toBe(0);
        expect(waits(r)).toBe(1);
      },
    },
    {
      rule: 'reading goes on with 90 s ahead or less',
      ranges: [[0, 90]],
      answers: () => OK,
      check: (r) => {
        expect(r.sb.appended).toEqual([1, 2, 3]);
        expect(waits(r)).toBe(0);
      },
    },
    {
      rule: 'media more than 10 s older than the eviction point is removed before anything is added',
      ranges: [[79.9, 200]],
      position: 150,
      answers: () => OK,
      check: (r) => {
        expect(r.sb.ops.slice(0, 2)).toEqual(['remove', 'append 1']);
        expect(r.sb.removed).toEqual([[0, 90]]);
      },
    },
    {
      rule: 'media 10 s or less older than the eviction point waits while chunks are added',
      ranges: [[80, 200]],
      position: 150,
      answers: () => OK,
      check: (r) => {
        expect(r.sb.removed).toEqual([]);
        expect(r.sb.appended).toEqual([1, 2, 3]);
      },
    },
    {
      rule: 'the eviction point must have moved more than 1 s since the last eviction',
      ranges: [[0, 200]],
      position: 150,
      answers: () => ({ ...OK, chunks: [1, 2, 3, 4, 5, 6] }),
      // Evicted up to 90 s; the position then moves on by 1 s, then by 1.5 s.
      after: async (r) => {
        for (const [at, removals] of [[151, 1], [151.5, 2]]) {
          r.video.currentTime = at;
          r.video.listeners.timeupdate();
          await drain(r);
          expect(r.sb.removed).toHaveLength(removals);
        }
      },
      check: (r) => {
        expect(r.sb.removed).toEqual([[0, 90], [0, 91.5]]);
      },
    },
    {
      rule: 'a managed answer of exactly 65,536 bytes is the end of the film',
      managed: true,
      answers: () => ({ ...OK, headers: { ...OK.headers, 'X-Duration': '1000.000' }, chunks: [new Uint8Array(65536).fill(1)] }),
      check: (r) => {
        expect(r.requests).toEqual(['/remux/t?url=u&t=0.00&a=0&d=30']);
        expect(r.log).toContain('end');
      },
    },
    {
      rule: 'a managed answer of 65,537 bytes has more to come',
      managed: true,
      answers: (_, n) => ({ ...OK, headers: { ...OK.headers, 'X-Duration': '1000.000' }, chunks: n === 1 ? [new Uint8Array(65537).fill(1)] : [2] }),
      check: (r) => {
        expect(r.requests).toEqual(['/remux/t?url=u&t=0.00&a=0&d=30', '/remux/t?url=u&t=30.00&a=0&d=30&next=s1']);
      },
    },
    {
      rule: 'a full buffer is no failure: the chunk waits and the ahead limit drops to what fits less 5 s',
      quotaAfter: 1,
      ranges: [[0, 40]],
      answers: () => OK,
      check: (r, h, errors) => {
        expect(errors).toEqual([]);
        expect(h.state()).toMatchObject({ aheadLimit: 35, queued: 2 });
      },
    },
    {
      rule: 'a full buffer never lowers the ahead limit below 8 s',
      quotaAfter: 1,
      ranges: [[0, 10]],
      answers: () => OK,
      check: (r, h, errors) => {
        expect(errors).toEqual([]);
        expect(h.state().aheadLimit).toBe(8);
      },
    },
    {
      rule: 'an append error other than a full buffer is logged and reported, the chunk kept',
      appendError: (n) => (n === 1 ? named('InvalidStateError', 'the parser failed') : null),
      answers: () => OK,
      check: (r, h, errors) => {
        expect(errors).toEqual(['This video could not be played.']);
        expect(r.log).toContain('[player] could not add video: InvalidStateError the parser failed');
        expect(h.state()).toMatchObject({ aheadLimit: 90, appends: 1 });
        expect(h.state().queued).toBeGreaterThan(0);
      },
    },
  ])('$rule', async ({ answers, managed, hold, ranges = [], position = 0, quotaAfter, appendError, after, check }) => {
    const r = rig({ answers, managed, quotaAfter, appendError });
    const errors = [];
    const handle = openRemuxStream(r.video, '/remux/t?url=u', 0, { onError: (m) => errors.push(m) }, r.env);
    r.ranges.push(...ranges.map((x) => [...x]));
    r.video.currentTime = position;
    rig.ms.listeners.sourceopen();
    if (hold) for (let i = 0; i < 20; i++) await settle();
    else await drain(r, 40);
    if (after) await after(r);
    check(r, handle, errors);
  });
});

describe('the track choice of the first request', () => {
  it.each([
    ['known before: the first request carries it and the answer confirms it', { audio: 1, subtitle: 2 }, ['/remux/t?url=u&t=119.00&a=1&s=2']],
    ['unknown: audio and subtitles chosen from the answer make one more request', {}, ['/remux/t?url=u&t=119.00&a=0', '/remux/t?url=u&t=119.00&a=1&s=2']],
  ])('%s', async (_, choice, want) => {
    const tracks = encodeURIComponent(JSON.stringify({ audio: [{}, {}], subs: [{}, {}, { text: true }] }));
    const r = rig({ answers: (url) => (url.startsWith('/subs/') ? { text: '' } : { ...OK, headers: { ...OK.headers, 'X-Tracks': tracks } }) });
    const handle = openRemuxStream(
      r.video,
      '/remux/t?url=u',
      119,
      {
        ...choice,
        // As the player does with the remembered languages.
        onTracks: () => {
          handle.setAudio(1);
          handle.setSubtitles(2);
        },
      },
      r.env,
    );
    rig.ms.listeners.sourceopen();
    await drain(r);
    expect(r.requests.filter((u) => u.startsWith('/remux/'))).toEqual(want);
    expect(r.video.track.mode).toBe('showing');
    await r.intervals.find((t) => t.ms === 1500).f();
    expect(r.requests.at(-1)).toBe('/subs/t?id=s1&from=0');
  });
});
