import { describe, expect, it } from 'vitest';
import {
  LIMIT,
  grownAtEnd,
  lineStart,
  paddingFor,
  sameListShifted,
  windowAfterChange,
  windowAround,
  trimmed,
  windowForScroll,
} from './windowMath.js';

const list = (n, tag = 'r') => Array.from({ length: n }, (_, i) => ({ id: `${tag}${i}` }));

describe('windowAround', () => {
  it.each([
    // n, focus, from, to
    [1000, 250, 0, 311],
    [1000, 500, 440, 561],
    [1000, 990, 880, 1000],
    [1000, -1, 0, 120],
    [1000, 300, 0, 361],
    [1000, 301, 241, 362],
    [1000, 0, 0, 120],
    [50, -1, 0, 50],
    [50, 40, 0, 50],
    [0, -1, 0, 0],
    [200000, 150000, 149940, 150061],
  ])('%i rows, focus %i: %i to %i', (n, focus, from, to) => {
    expect(windowAround(n, focus)).toEqual({ from, to });
  });
});

describe('sameListShifted', () => {
  const a = list(1000);
  const w = { from: 440, to: 561 };
  it.each([
    ['the same rows', a, true],
    ['a copy of the rows', a.slice(), true],
    ['one row inserted at the top', [{ id: 'new' }, ...a], true],
    ['one row removed at the top', a.slice(1), true],
    ['one row inserted at the window start', [...a.slice(0, 440), { id: 'new' }, ...a.slice(440)], true],
    ['one row removed at the window start', [...a.slice(0, 440), ...a.slice(441)], true],
    ['one row removed after the window', [...a.slice(0, 900), ...a.slice(901)], true],
    ['two rows inserted', [{ id: 'x' }, { id: 'y' }, ...a], false],
    ['an unrelated list of the same length', list(1000, 'q'), false],
    ['the last window row replaced', a.map((r, i) => (i === 560 ? { id: 'z' } : r)), false],
    ['an empty list', [], false],
  ])('%s: %s', (_, next, same) => {
    expect(sameListShifted(a, next, w)).toBe(same);
  });
});

describe('windowAfterChange', () => {
  const a = list(1000);
  it.each([
    // description, window, next items, focus, result
    ['focus moves inside the window', { from: 0, to: 120 }, a, 30, { from: 0, to: 120, pending: null }],
    ['focus steps past the end: the window grows', { from: 0, to: 120 }, a, 100, { from: 0, to: 161, pending: null }],
    ['focus steps above the start: the window grows', { from: 440, to: 561 }, a, 420, { from: 360, to: 561, pending: null }],
    ['focus far below: a new window', { from: 0, to: 120 }, a, 700, { from: 640, to: 761, pending: 'hidden' }],
    ['focus far above: a new window', { from: 640, to: 761 }, a, 100, { from: 0, to: 161, pending: 'hidden' }],
    ['no focus', { from: 440, to: 561 }, a, -1, { from: 440, to: 561, pending: null }],
    ['an unrelated list (a new search)', { from: 440, to: 561 }, list(1000, 'q'), -1, { from: 0, to: 120, pending: 'list' }],
    ['an unrelated list with a focus', { from: 0, to: 120 }, list(800, 'q'), 500, { from: 440, to: 561, pending: 'list' }],
    ['one row added at the top keeps the window', { from: 440, to: 561 }, [{ id: 'n' }, ...a], -1, { from: 440, to: 561, pending: null }],
    ['one row removed keeps the window', { from: 440, to: 561 }, a.slice(1), -1, { from: 440, to: 561, pending: null }],
    ['one row added to a window at the end follows the end', { from: 880, to: 1000 }, [...a, { id: 'n' }], -1, { from: 880, to: 1001, pending: null }],
    ['one row removed from a window at the end', { from: 880, to: 1000 }, a.slice(0, 999), -1, { from: 880, to: 999, pending: null }],
  ])('%s', (_, window, next, focus, result) => {
    expect(windowAfterChange(window, a, next, focus)).toEqual(result);
  });

  it('a window that covered a one-row list stays inside the list when that row is replaced by none', () => {
    const one = list(2);
    expect(windowAfterChange({ from: 0, to: 2 }, one, one.slice(1), -1)).toEqual({ from: 0, to: 1, pending: null });
  });
});

describe('windowForScroll', () => {
  it.each([
    // description, window, n, top row, rows in view, result
    ['the whole list is rendered', { from: 0, to: 80 }, 80, 40, 20, null],
    ['the view inside the window', { from: 0, to: 120 }, 1000, 30, 20, null],
    ['the view nears the end', { from: 0, to: 120 }, 1000, 90, 20, { from: 0, to: 240, jumped: false }],
    ['a fast scroll nears the end', { from: 0, to: 120 }, 1000, 140, 20, { from: 0, to: 240, jumped: false }],
    ['the view nears the start', { from: 440, to: 561 }, 1000, 460, 20, { from: 320, to: 561, jumped: false }],
    ['the view far below', { from: 0, to: 120 }, 1000, 700, 20, { from: 640, to: 780, jumped: true }],
    ['the view far above', { from: 640, to: 780 }, 1000, 10, 20, { from: 0, to: 120, jumped: true }],
    ['the view at the very end', { from: 0, to: 120 }, 1000, 990, 20, { from: 880, to: 1000, jumped: true }],
  ])('%s', (_, window, n, top, rows, result) => {
    expect(windowForScroll(window, n, top, rows)).toEqual(result);
  });
});

describe('the end marker and the padding', () => {
  it.each([
    [{ from: 0, to: 120 }, 1000, { from: 0, to: 240 }],
    [{ from: 0, to: 960 }, 1000, { from: 0, to: 1000 }],
  ])('%j of %i grows to %j', (window, n, result) => {
    expect(grownAtEnd(window, n)).toEqual(result);
  });

  it.each([
    [{ from: 0, to: 120 }, 1000, 0, { top: null, bottom: null }],
    [{ from: 0, to: 120 }, 1000, 52.4, { top: null, bottom: 46112 }],
    [{ from: 440, to: 561 }, 1000, 52.4, { top: 23056, bottom: 23004 }],
    [{ from: 880, to: 1000 }, 1000, 52.4, { top: 46112, bottom: null }],
  ])('%j of %i rows of %f px', (window, n, h, padding) => {
    expect(paddingFor(window, n, h)).toEqual(padding);
  });

  it.each([
    // A grid of 6 columns of 300 px lines: the 36 cards before stand for 6
    // lines, the 880 after for 147 (the last one short).
    [{ from: 36, to: 120 }, 1000, 300, 6, { top: 1800, bottom: 44100 }],
    [{ from: 0, to: 120 }, 120, 300, 6, { top: null, bottom: null }],
  ])('%j of %i cards in lines of %i px, %i columns', (window, n, h, columns, padding) => {
    expect(paddingFor(window, n, h, columns)).toEqual(padding);
  });
});

describe('trimming a grown window', () => {
  it.each([
    // description, window, rows to keep (from, to), columns, result
    ['a window within the bound stays', { from: 0, to: LIMIT }, 300, 320, 1, null],
    ['scrolled down: the rows far above go', { from: 0, to: 480 }, 400, 420, 1, { from: 340, to: 480 }],
    ['scrolled up: the rows far below go', { from: 1000, to: 1480 }, 1010, 1030, 1, { from: 1000, to: 1090 }],
    ['a focus far from the view keeps the rows between', { from: 0, to: 600 }, 100, 520, 1, { from: 40, to: 580 }],
    ['nothing far from the rows to keep', { from: 0, to: 400 }, 20, 380, 1, null],
    ['nothing to keep', { from: 0, to: 480 }, 0, 0, 1, null],
    ['a grid starts at the start of a line', { from: 0, to: 490 }, 400, 430, 7, { from: 336, to: 490 }],
  ])('%s', (_, window, keepFrom, keepTo, columns, result) => {
    expect(trimmed(window, keepFrom, keepTo, columns)).toEqual(result);
  });

  it.each([
    [0, 6, 0],
    [341, 6, 336],
    [342, 6, 342],
    [341, 1, 341],
  ])('line start of %i in %i columns: %i', (from, columns, start) => {
    expect(lineStart(from, columns)).toBe(start);
  });

  it('a view scrolled down 2,000 rows and back keeps a bounded window that covers it', () => {
    const n = 50000;
    const rows = 15;
    let w = { from: 0, to: 120 };
    const step = (top) => {
      const next = windowForScroll(w, n, top, rows) ?? w;
      w = trimmed(next, top, top + rows) ?? { from: next.from, to: next.to };
      expect(w.from).toBeLessThanOrEqual(top);
      expect(w.to).toBeGreaterThanOrEqual(top + rows);
      expect(w.to - w.from).toBeLessThanOrEqual(LIMIT + 120);
    };
    for (let top = 0; top <= 2000; top++) step(top);
    expect(w.from).toBeGreaterThan(1500);
    for (let top = 2000; top >= 0; top--) step(top);
    expect(w.from).toBe(0);
  });
});
