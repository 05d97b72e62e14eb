import { describe, expect, it } from 'vitest';
import { warmUpMedia } from './mediaWarmUp.js';
import { WARM_CLIP_TYPE } from './warmClip.js';

// A page with a media source whose video element reports the events a
// playing clip sends; `outcome` picks what the element does after play().
function fakePage({ supported = true, outcome = 'plays' } = {}) {
  const seen = { appended: 0, types: [], revoked: [], loads: 0, sources: [] };
  class FakeSource extends EventTarget {
    static isTypeSupported = (type) => supported && type === WARM_CLIP_TYPE;
    readyState = 'open';
    addSourceBuffer(type) {
      seen.types.push(type);
      const buffer = new EventTarget();
      buffer.appendBuffer = (bytes) => {
        seen.appended = bytes.byteLength;
        setTimeout(() => buffer.dispatchEvent(new Event('updateend')));
      };
      return buffer;
    }
    endOfStream() {
      this.readyState = 'ended';
    }
  }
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
    attributes: new Map(),
    removeAttribute(name) {
      this.attributes.delete(name);
    },
    load() {
      seen.loads += 1;
    },
    pause() {},
    play() {
      if (outcome === 'plays') {
        setTimeout(() => {
          video.currentTime = 0.04;
          video.dispatchEvent(new Event('timeupdate'));
        });
        return Promise.resolve();
      }
      if (outcome === 'error') setTimeout(() => video.dispatchEvent(new Event('error')));
      return Promise.reject(new Error('not allowed'));
    },
  });
  let source;
  const scope = {
    MediaSource: class extends FakeSource {
      constructor() {
        super();
        source = this;
      }
    },
    document: { createElement: () => video },
    URL: { createObjectURL: () => 'blob:warm', revokeObjectURL: (u) => seen.revoked.push(u) },
    setTimeout,
    clearTimeout,
  };
  return { scope, seen, video };
}

describe('warmUpMedia', () => {
  it('plays the clip muted through a media source once, then lets go of it', async () => {
    const { scope, seen, video } = fakePage();
    expect(await warmUpMedia(scope)).toBe(true);
    expect(seen.types).toEqual([WARM_CLIP_TYPE]);
    expect(seen.appended).toBeGreaterThan(1000);
    expect(video.muted).toBe(true);
    // Torn down: no source left on the element and the address released.
    expect(video.attributes.has('src')).toBe(false);
    expect(seen.loads).toBe(1);
    expect(seen.revoked).toEqual(['blob:warm']);
  });

  it.each([
    ['the clip cannot play', { outcome: 'refused' }],
    ['the element fails', { outcome: 'error' }],
  ])('resolves false and still lets go when %s', async (_, options) => {
    const { scope, seen, video } = fakePage(options);
    expect(await warmUpMedia(scope)).toBe(false);
    expect(video.attributes.has('src')).toBe(false);
    expect(seen.revoked).toEqual(['blob:warm']);
  });

  it('does nothing without a media source that takes the clip', async () => {
    const { scope, seen } = fakePage({ supported: false });
    expect(await warmUpMedia(scope)).toBe(false);
    expect(await warmUpMedia({ document: scope.document })).toBe(false);
    expect(seen.sources).toEqual([]);
  });
});
