// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { HELD_CLASS, HELD_GAP, createHeldKeys } from './heldKeys.js';

// A clock and timers the test moves by hand.
function rig() {
  let t = 1000;
  const timers = new Map();
  let id = 0;
  const root = document.createElement('div');
  const keys = createHeldKeys(root, {
    now: () => t,
    later: (fn, ms) => (timers.set(++id, { fn, at: t + ms }), id),
    cancel: (k) => timers.delete(k),
  });
  const advance = (ms) => {
    t += ms;
    for (const [k, { fn, at }] of [...timers]) if (at <= t) (timers.delete(k), fn());
  };
  return { root, keys, advance, held: () => root.classList.contains(HELD_CLASS) };
}

describe('held arrow keys', () => {
  it.each([
    ['single presses apart', [0, 400, 900], false],
    ['a remote repeating every 100 ms', [0, 100, 100], true],
    ['a key held (33 ms)', [0, 33, 33, 33], true],
  ])('%s', (_, gaps, held) => {
    const r = rig();
    for (const gap of gaps) {
      r.advance(gap);
      r.keys.press({ repeat: false });
    }
    expect(r.held()).toBe(held);
  });

  it('counts a key repeat at once and rests once no press came for the gap', () => {
    const r = rig();
    r.keys.press({ repeat: true });
    expect(r.held()).toBe(true);
    r.advance(HELD_GAP - 10);
    r.keys.press({ repeat: true });
    r.advance(HELD_GAP - 10);
    expect(r.held()).toBe(true);
    r.advance(20);
    expect(r.held()).toBe(false);
    // A press after the rest is a single one again.
    r.advance(500);
    r.keys.press({ repeat: false });
    expect(r.held()).toBe(false);
  });

  it('stop takes the class away', () => {
    const r = rig();
    r.keys.press({ repeat: true });
    r.keys.stop();
    expect(r.held()).toBe(false);
  });
});
