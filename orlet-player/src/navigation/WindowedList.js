// A long list (channels, posters) renders only a window of its rows; padding
// on the list element stands in for the rest, so the scroll bar and keyboard
// scrolling behave as if every row were there.
//
//   const { visible, from, listRef, endRef, more } = useWindowedList(items, focusIndex);
//
// `listRef` goes on the element whose children are the rendered rows, `endRef`
// on an end marker rendered after the rows while `more` is true. Without
// `listRef` the list only grows as its end marker comes near.
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef } from 'react';
import {
  grownAtEnd,
  paddingFor,
  windowAfterChange,
  windowAround,
  windowForScroll,
} from './windowMath.js';

const END_MARGIN = '1500px';

const inTextField = (el) => el instanceof Element && el.closest('input, textarea, select') !== null;

function measureRowHeight(list, state) {
  if (list.children.length >= 2) {
    const h = list.children[1].getBoundingClientRect().top - list.children[0].getBoundingClientRect().top;
    if (h > 0) state.rowHeight = h;
  }
}

function applyPadding(list, state) {
  if (!list) return;
  measureRowHeight(list, state);
  const { top, bottom } = paddingFor(state, state.items.length, state.rowHeight);
  list.style.paddingTop = top === null ? '' : `${top}px`;
  list.style.paddingBottom = bottom === null ? '' : `${bottom}px`;
  list.style.overflowAnchor = 'none';
}

export function useWindowedList(items, focusIndex = -1) {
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

  // The window follows the page's scrolling.
  const follow = useRef(null);
  follow.current = () => {
    const list = listRef.current;
    if (!list || !state.rowHeight) return;
    const top = Math.floor(-list.getBoundingClientRect().top / state.rowHeight);
    const rows = Math.ceil(window.innerHeight / state.rowHeight);
    const next = windowForScroll(state, state.items.length, top, rows);
    if (!next) return;
    if (next.jumped) state.focusInside = list.contains(document.activeElement);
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
      first?.querySelector('button, [tabindex]')?.focus({ preventScroll: true });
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
    const onResize = () => applyPadding(listRef.current, state);
    window.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onResize);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      window.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onResize);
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
