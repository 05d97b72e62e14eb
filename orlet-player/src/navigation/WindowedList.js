// A long list (channels, posters) renders only a window of its rows; padding
// on the list element stands in for the rest, so the scroll bar and keyboard
// scrolling behave as if every row were there.
//
//   const { visible, from, listRef, endRef, more } = useWindowedList(items, focusIndex);
//
// `listRef` goes on the element whose children are the rendered rows, `endRef`
// on an end marker rendered after the rows while `more` is true. Without
// `listRef` the list only grows as its end marker comes near. With `grid`
// the children are cards in lines of equal height: no padding stands for the
// cards after the window (it grows as its end marker comes near), and the
// window always starts at the start of a line.
//
// A window that grew past a bound drops the rows far behind the view again
// (padding stands in for them); the focused row and the rows in view stay.
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef } from 'react';
import { placeFocus } from './SpatialNavigator.js';
import {
  SLACK,
  WINDOW,
  grownAtEnd,
  lineStart,
  paddingFor,
  trimmed,
  windowAfterChange,
  windowAround,
  windowForScroll,
} from './windowMath.js';

const END_MARGIN = '1500px';

const inTextField = (el) => el instanceof Element && el.closest('input, textarea, select') !== null;

// The height of a line of rows (with the gap) and the number of rows in a
// line (1 in a list, the columns of a grid), from the first rows' places.
function measureRows(list, state) {
  const children = list.children;
  if (children.length < 2) return;
  const top = children[0].getBoundingClientRect().top;
  for (let i = 1; i < children.length && i <= 64; i++) {
    const h = children[i].getBoundingClientRect().top - top;
    if (h > 0.5) {
      state.rowHeight = h;
      state.columns = state.grid ? i : 1;
      return;
    }
  }
}

function writePadding(list, state) {
  const n = state.grid ? state.to : state.items.length;
  const { top, bottom } = paddingFor(state, n, state.rowHeight, state.columns);
  list.style.paddingTop = top === null ? '' : `${top}px`;
  list.style.paddingBottom = bottom === null ? '' : `${bottom}px`;
}

function applyPadding(list, state) {
  if (!list) return;
  // The padding goes in before the rows are measured: a layout of the new
  // rows without it would move the page's content, and the browser's scroll
  // anchoring would follow that move.
  writePadding(list, state);
  const { rowHeight, columns } = state;
  measureRows(list, state);
  if (state.rowHeight !== rowHeight || state.columns !== columns) writePadding(list, state);
  // A grid keeps the browser's scroll anchoring: its end marker lies after
  // it, and with the cards left out of the anchoring the marker would be
  // held in place as the grid grows, scrolling on and growing it again.
  if (!state.grid) list.style.overflowAnchor = 'none';
  // Tells the arrow keys that the rows lie in order from top to bottom.
  if (!list.hasAttribute('data-nav-lines')) list.setAttribute('data-nav-lines', '');
}

// The index (in the items) of the rendered row holding the focus, or -1.
function focusedRow(list, state) {
  let el = document.activeElement;
  if (!el || !list.contains(el) || el === list) return -1;
  while (el.parentElement !== list) el = el.parentElement;
  const k = Array.prototype.indexOf.call(list.children, el);
  return k >= 0 && k < state.to - state.from ? state.from + k : -1;
}

export function useWindowedList(items, focusIndex = -1, { grid = false } = {}) {
  const listRef = useRef(null);
  const endRef = useRef(null);
  const [, rerender] = useReducer((x) => x + 1, 0);
  const ref = useRef(null);

  if (ref.current === null) {
    ref.current = {
      ...windowAround(items.length, focusIndex),
      items,
      focus: focusIndex,
      pending: focusIndex >= 0 ? 'hidden' : null,
      rowHeight: 0,
      columns: 1,
      grid,
      focusInside: false,
    };
  } else if (items !== ref.current.items || focusIndex !== ref.current.focus) {
    const state = ref.current;
    const { pending, ...next } = windowAfterChange(state, state.items, items, focusIndex);
    Object.assign(state, next);
    if (pending) state.pending = pending;
    state.items = items;
    state.focus = focusIndex;
  }
  const state = ref.current;
  const { from, to } = state;
  const n = items.length;
  const visible = useMemo(() => (from === 0 && to >= n ? items : items.slice(from, to)), [items, from, to, n]);

  // The window follows the page's scrolling and the keyboard's focus, and
  // drops what lies far behind.
  const follow = useRef(null);
  follow.current = () => {
    const list = listRef.current;
    if (!list || !state.rowHeight) return;
    const { columns } = state;
    const n = state.items.length;
    let top = Math.floor(-list.getBoundingClientRect().top / state.rowHeight) * columns;
    let rows = Math.ceil(window.innerHeight / state.rowHeight) * columns;
    // A focused row near the view counts as in view: the rows around it
    // must exist before the next key press, whenever the page scrolls.
    const focused = focusedRow(list, state);
    if (focused >= top - WINDOW && focused < top + rows + WINDOW) {
      const end = Math.max(top + rows, focused + 1);
      top = Math.min(top, lineStart(focused, columns));
      rows = end - top;
    }
    // A grid grows at its end as its end marker comes near, or at once when
    // the focus comes near it.
    let next = windowForScroll(state, state.grid ? state.to : n, top, rows);
    if (state.grid && focused >= state.to - SLACK && state.to < n) {
      const { from, to } = next ?? state;
      next = { from, to: grownAtEnd({ from, to }, n).to, jumped: false };
    }
    if (next?.jumped) state.focusInside = list.contains(document.activeElement);
    next = next ? { from: lineStart(next.from, columns), to: next.to } : { from: lineStart(state.from, columns), to: state.to };
    // The rows to keep: those in view and the one with the focus. (The row
    // the owner asked for may go: a change of it brings the window back.)
    let keepFrom = Math.max(0, top);
    let keepTo = Math.min(n, top + rows);
    if (focused >= next.from && focused < next.to) {
      keepFrom = Math.min(keepFrom, focused);
      keepTo = Math.max(keepTo, focused + 1);
    }
    next = trimmed(next, keepFrom, keepTo, columns) ?? next;
    if (next.from === state.from && next.to === state.to) return;
    state.from = next.from;
    state.to = next.to;
    rerender();
  };

  useLayoutEffect(() => {
    const list = listRef.current;
    // A jump of the window marks the focus as inside the list; the render
    // that shows the new window is the one to check it (and only that one,
    // so that a focus the user moves out later is never taken back).
    const afterJump = state.focusInside;
    state.focusInside = false;
    applyPadding(list, state);
    const pending = state.pending;
    state.pending = null;
    if (pending && list && !inTextField(document.activeElement)) {
      const index = state.focus - state.from;
      const row = state.focus >= 0 && index < state.to - state.from ? list.children[index] : undefined;
      if (row) {
        const r = row.getBoundingClientRect();
        if (r.bottom <= 0 || r.top >= window.innerHeight) row.scrollIntoView({ block: 'center' });
      } else if (pending === 'list' && list.getBoundingClientRect().top < 0) {
        window.scrollTo(0, 0);
      }
    }
    follow.current();
    if (afterJump && list && !list.contains(document.activeElement)) {
      // The focused row went with the jump: give the focus to the first row
      // in view, so that the arrows go on from there.
      const rows = [...list.children].slice(0, state.to - state.from);
      const first = rows.find((r) => r.getBoundingClientRect().top >= 0);
      const row = first?.querySelector('button, [tabindex]');
      if (row) placeFocus(row);
    }
  });

  useEffect(() => {
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        follow.current();
      });
    };
    // A focus moved by the keyboard reaches the window's edge before the
    // page scrolls: follow it at once.
    const onFocus = (event) => {
      if (listRef.current?.contains(event.target)) follow.current();
    };
    const onResize = () => {
      applyPadding(listRef.current, state);
      follow.current();
    };
    window.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onResize);
    document.addEventListener('focusin', onFocus);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      window.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onResize);
      document.removeEventListener('focusin', onFocus);
    };
  }, [state]);

  useEffect(() => {
    const marker = endRef.current;
    if (!marker || to >= n || typeof IntersectionObserver === 'undefined') return undefined;
    const observer = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        const next = grownAtEnd(state, state.items.length);
        if (next.to === state.to) return;
        state.to = next.to;
        rerender();
      },
      { rootMargin: END_MARGIN },
    );
    observer.observe(marker);
    return () => observer.disconnect();
  }, [to, n, state]);

  return { visible, from, listRef, endRef, more: to < n };
}
