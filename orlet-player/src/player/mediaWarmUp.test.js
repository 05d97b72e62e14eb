import { describe, expect, it } from 'vitest';
import { scheduleMediaWarmUp, warmUpHls, warmUpMedia, whenPageQuiet } from './mediaWarmUp.js';
import { WARM_CLIP_TYPE } from './warmClip.js';

// Timers on a clock that moves only when told; `block` is a long task on the
// page's main thread: the timers due meanwhile run late.
function fakeClock() {
  let now = 0;
  let seq = 0;
  const timers = new Map();
  return {
    performance: { now: () => now },
    setTimeout(fn, ms = 0) {
      seq += 1;
      timers.set(seq, { fn, at: now + ms });
      return seq;
    },
    clearTimeout: (id) => timers.delete(id),
    pending: () => timers.size,
    run(ms) {
      const end = now + ms;
      for (;;) {
        let next;
        for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
        if (!next) break;
        timers.delete(next[0]);
        now = Math.max(now, next[1].at);
        next[1].fn();
      }
      now = end;
    },
    block(ms) {
      now += ms;
    },
  };
}

// A page with a media source whose video element sends the events a playing
// clip sends; `outcome` picks what the element does after play().
function fakePage({ supported = true, outcome = 'plays', clock, breaks } = {}) {
  const seen = { appended: 0, types: [], revoked: [], loads: 0, sources: [], ended: 0, elements: 0 };
  class FakeSource extends EventTarget {
    static isTypeSupported(type) {
      if (breaks === 'isTypeSupported') throw new Error('no');
      return supported && type === WARM_CLIP_TYPE;
    }
    readyState = 'open';
    addSourceBuffer(type) {
      if (breaks === 'addSourceBuffer') throw new Error('QuotaExceededError');
      seen.types.push(type);
      const buffer = new EventTarget();
      buffer.appendBuffer = (bytes) => {
        seen.appended = bytes.byteLength;
        setTimeout(() => buffer.dispatchEvent(new Event('updateend')));
      };
      return buffer;
    }
    endOfStream() {
      seen.ended += 1;
      this.readyState = 'ended';
    }
  }
  let source;
  const video = new EventTarget();
  Object.defineProperty(video, 'src', {
    set(v) {
      this.attributes.set('src', v);
      seen.sources.push(v);
      setTimeout(() => source.dispatchEvent(new Event('sourceopen')));
    },
  });
  Object.assign(video, {
    currentTime: 0,
    paused: true,
    attributes: new Map(),
    removeAttribute(name) {
      this.attributes.delete(name);
    },
    load() {
      seen.loads += 1;
    },
    pause() {
      this.paused = true;
    },
    play() {
      this.paused = false;
      if (outcome === 'plays') {
        setTimeout(() => {
          video.currentTime = 0.04;
          video.dispatchEvent(new Event('timeupdate'));
        });
        return Promise.resolve();
      }
      if (outcome === 'stalls') return Promise.resolve();
      if (outcome === 'error') setTimeout(() => video.dispatchEvent(new Event('error')));
      return Promise.reject(new Error('NotAllowedError'));
    },
  });
  const scope = {
    MediaSource: class extends FakeSource {
      constructor() {
        super();
        source = this;
      }
    },
    document: {
      createElement: () => {
        seen.elements += 1;
        return video;
      },
      querySelector: () => null,
    },
    URL: {
      createObjectURL: () => {
        if (breaks === 'createObjectURL') throw new Error('no');
        return 'blob:warm';
      },
      revokeObjectURL: (u) => seen.revoked.push(u),
    },
    setTimeout: clock ? clock.setTimeout : setTimeout,
    clearTimeout: clock ? clock.clearTimeout : clearTimeout,
    performance: clock?.performance,
  };
  return { scope, seen, video };
}

const letGo = (seen, video) => {
  expect(video.attributes.has('src')).toBe(false);
  expect(video.paused).toBe(true);
  expect(seen.loads).toBe(1);
};

describe('warmUpMedia', () => {
  it('plays the clip muted through a media source once, never ends the source, then lets go of it', async () => {
    const { scope, seen, video } = fakePage();
    expect(await warmUpMedia(scope)).toBe(true);
    expect(seen.types).toEqual([WARM_CLIP_TYPE]);
    expect(seen.appended).toBeGreaterThan(1000);
    expect(video.muted).toBe(true);
    // An ended source crashes WebKitGTK's media framework at the teardown.
    expect(seen.ended).toBe(0);
    letGo(seen, video);
    expect(seen.revoked).toEqual(['blob:warm']);
  });

  it.each([
    ['the clip may not play', { outcome: 'refused' }],
    ['the element fails', { outcome: 'error' }],
    ['the source takes no buffer', { breaks: 'addSourceBuffer' }],
  ])('resolves false and still lets go when %s', async (_, options) => {
    const { scope, seen, video } = fakePage(options);
    expect(await warmUpMedia(scope)).toBe(false);
    letGo(seen, video);
    expect(seen.revoked).toEqual(['blob:warm']);
  });

  it('resolves false without throwing when the source gets no address', async () => {
    const { scope, seen } = fakePage({ breaks: 'createObjectURL' });
    expect(await warmUpMedia(scope)).toBe(false);
    expect(seen.sources).toEqual([]);
    expect(seen.revoked).toEqual([]);
  });

  it('gives up on a clip that never moves and lets go of it', async () => {
    const clock = fakeClock();
    const { scope, seen, video } = fakePage({ outcome: 'stalls', clock });
    let result;
    warmUpMedia(scope).then((r) => (result = r));
    await new Promise((r) => setTimeout(r, 20)); // source opened, clip appended, play() called
    expect(video.paused).toBe(false);
    clock.run(14999);
    await Promise.resolve();
    expect(result).toBeUndefined();
    clock.run(1);
    await Promise.resolve();
    expect(result).toBe(false);
    letGo(seen, video);
    expect(clock.pending()).toBe(0);
  });

  it.each([
    ['the clip type is not supported', (s) => s, { supported: false }],
    ['the support check throws', (s) => s, { breaks: 'isTypeSupported' }],
    ['there is no media source', (s) => ({ ...s, MediaSource: undefined }), {}],
    ['there is no document', (s) => ({ ...s, document: undefined }), {}],
  ])('does nothing when %s', async (_, change, options) => {
    const { scope, seen } = fakePage(options);
    expect(await warmUpMedia(change(scope))).toBe(false);
    expect(seen.elements).toBe(0);
    expect(seen.sources).toEqual([]);
  });
});

describe('warmUpHls', () => {
  it.each([
    ['cannot play here', { isSupported: () => false }],
    ['throws when asked', { isSupported: () => { throw new Error('no'); } }],
    ['is missing', undefined],
  ])('plays the clip through the media source when hls.js %s', async (_, HlsLib) => {
    const { scope, seen, video } = fakePage();
    await expect(warmUpHls(scope, HlsLib)).resolves.toBe(true);
    expect(seen.types).toEqual([WARM_CLIP_TYPE]);
    letGo(seen, video);
  });
});

describe('whenPageQuiet', () => {
  it('waits for the first stretch without long tasks, runs once, and stops ticking', () => {
    const clock = fakeClock();
    let runs = 0;
    whenPageQuiet(clock, () => (runs += 1), { afterMs: 1500, quietMs: 1000, tickMs: 100, slackMs: 50 });
    clock.run(2000);
    // A long task (the catalogue read, the first screen drawn) starts the count again.
    clock.block(400);
    clock.run(0);
    clock.run(900);
    expect(runs).toBe(0);
    clock.run(100);
    expect(runs).toBe(1);
    expect(clock.pending()).toBe(0);
    clock.run(60000);
    expect(runs).toBe(1);
  });

  it('leaves the work out on a page that never settles, and when cancelled', () => {
    const clock = fakeClock();
    let runs = 0;
    whenPageQuiet(clock, () => (runs += 1), { afterMs: 0, quietMs: 1000, tickMs: 100, slackMs: 50, giveUpMs: 5000 });
    for (let i = 0; i < 60; i++) {
      clock.run(100);
      clock.block(200);
    }
    expect(runs).toBe(0);
    expect(clock.pending()).toBe(0);

    const cancel = whenPageQuiet(clock, () => (runs += 1));
    clock.run(1000);
    cancel();
    clock.run(10000);
    expect(runs).toBe(0);
    expect(clock.pending()).toBe(0);
  });
});

describe('scheduleMediaWarmUp', () => {
  it('warms up once the page is quiet, and not at all when a video is already on the page', async () => {
    const clock = fakeClock();
    const { scope, seen } = fakePage({ clock });
    scheduleMediaWarmUp(scope);
    clock.run(3000);
    expect(seen.elements).toBe(1);

    const other = fakePage({ clock });
    other.scope.document.querySelector = (s) => (s === 'video' ? {} : null);
    scheduleMediaWarmUp(other.scope);
    clock.run(3000);
    expect(other.seen.elements).toBe(0);
  });

  it('does nothing, without throwing, on a page without timers or a clock', () => {
    const { scope, seen } = fakePage();
    expect(() => scheduleMediaWarmUp({ ...scope, performance: undefined })()).not.toThrow();
    expect(() => scheduleMediaWarmUp(null)).not.toThrow();
    expect(seen.elements).toBe(0);
  });
});
