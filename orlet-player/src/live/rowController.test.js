// @vitest-environment jsdom
// The channel rows' selection after a pause, and OK and taps that play.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SELECT_DELAY, createRowController } from './rowController.js';

const ch = (id) => ({ id });

function setup({ coarse = false, visible = true } = {}) {
  const ref = { current: { shownId: 'a', select: vi.fn(), play: vi.fn() } };
  const env = {
    coarse: () => coarse,
    focusVisible: () => visible,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t),
  };
  return { ref, c: createRowController(ref, env) };
}

// A list item holding a row button and its star, and a detail pane.
function dom() {
  const li = document.createElement('li');
  const row = document.createElement('button');
  const star = document.createElement('button');
  li.append(row, star);
  const pane = document.createElement('section');
  pane.className = 'lv-detail';
  const inPane = document.createElement('button');
  pane.append(inPane);
  const other = document.createElement('button');
  document.body.append(li, pane, other);
  return { row, star, inPane, other };
}

describe('row controller', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  it('arrowing through rows faster than the pause selects only where the user stops', () => {
    const { ref, c } = setup();
    const { row } = dom();
    for (const id of ['b', 'c', 'd']) {
      c.focus(ch(id), row);
      vi.advanceTimersByTime(SELECT_DELAY - 50);
      c.blur(ch(id), row, null);
    }
    c.focus(ch('e'), row);
    expect(ref.current.select).not.toHaveBeenCalled();
    vi.advanceTimersByTime(SELECT_DELAY);
    expect(ref.current.select.mock.calls).toEqual([[ch('e')]]);
  });

  it('the shown channel is not selected again; OK on it plays', () => {
    const { ref, c } = setup();
    const { row } = dom();
    c.focus(ch('a'), row);
    vi.advanceTimersByTime(1000);
    expect(ref.current.select).not.toHaveBeenCalled();
    c.click(ch('a'));
    expect(ref.current.play.mock.calls).toEqual([[ch('a')]]);
  });

  it('OK on a keyboard-focused row plays it before its selection came', () => {
    const { ref, c } = setup();
    const { row } = dom();
    c.focus(ch('b'), row);
    c.click(ch('b'));
    vi.advanceTimersByTime(1000);
    expect(ref.current.play.mock.calls).toEqual([[ch('b')]]);
    expect(ref.current.select).not.toHaveBeenCalled();
  });

  it('a mouse click selects first and plays on the second click', () => {
    const { ref, c } = setup({ visible: false });
    const { row } = dom();
    c.focus(ch('b'), row);
    c.click(ch('b'));
    expect(ref.current.select.mock.calls).toEqual([[ch('b')]]);
    ref.current.shownId = 'b';
    c.click(ch('b'));
    expect(ref.current.play.mock.calls).toEqual([[ch('b')]]);
    vi.advanceTimersByTime(1000);
    expect(ref.current.select).toHaveBeenCalledTimes(1);
  });

  it('one tap on a touch screen plays', () => {
    const { ref, c } = setup({ coarse: true });
    const { row } = dom();
    c.focus(ch('b'), row);
    c.click(ch('b'));
    vi.advanceTimersByTime(1000);
    expect(ref.current.play.mock.calls).toEqual([[ch('b')]]);
    expect(ref.current.select).not.toHaveBeenCalled();
  });

  it.each([
    ['its own star', 'star', true],
    ['the detail pane', 'inPane', true],
    ['somewhere else', 'other', false],
  ])('moving from a pending row to %s selects it at once: %s', (_, target, selected) => {
    const { ref, c } = setup();
    const els = dom();
    c.focus(ch('b'), els.row);
    c.blur(ch('b'), els.row, els[target]);
    expect(ref.current.select.mock.calls).toEqual(selected ? [[ch('b')]] : []);
    vi.advanceTimersByTime(1000);
    expect(ref.current.select).toHaveBeenCalledTimes(selected ? 1 : 0);
  });

  it('disposing cancels a pending selection', () => {
    const { ref, c } = setup();
    c.focus(ch('b'), dom().row);
    c.dispose();
    vi.advanceTimersByTime(1000);
    expect(ref.current.select).not.toHaveBeenCalled();
  });
});
