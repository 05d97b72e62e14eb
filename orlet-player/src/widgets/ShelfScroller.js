// A horizontal shelf's scrolling: whether it can scroll back or on, a step of
// 80 % of its width, and keyboard focus revealed without snapping back.
//
//   const { ref, canPrev, canNext, scroll } = useShelfScroller();
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

const EDGE = 2;

export function shelfEnds(scrollLeft, clientWidth, scrollWidth) {
  return { canPrev: scrollLeft > EDGE, canNext: scrollLeft + clientWidth < scrollWidth - EDGE };
}

function keyboardFocused(el) {
  try {
    return el.matches(':focus-visible');
  } catch {
    return true;
  }
}

export function useShelfScroller() {
  const ref = useRef(null);
  const [ends, setEnds] = useState({ canPrev: false, canNext: false });

  const update = useCallback(() => {
    const row = ref.current;
    if (!row) return;
    const next = shelfEnds(row.scrollLeft, row.clientWidth, row.scrollWidth);
    setEnds((old) => (old.canPrev === next.canPrev && old.canNext === next.canNext ? old : next));
  }, []);

  useLayoutEffect(update);

  useEffect(() => {
    const row = ref.current;
    if (!row) return undefined;
    // Snapping would pull a keyboard-focused card back to a snap point; a
    // pointer or a wheel gives the style sheet's snapping back.
    const snapBack = () => {
      row.style.scrollSnapType = '';
    };
    const onFocusIn = (event) => {
      if (!keyboardFocused(event.target)) return;
      row.style.scrollSnapType = 'none';
      event.target.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    };
    row.addEventListener('scroll', update, { passive: true });
    row.addEventListener('focusin', onFocusIn);
    row.addEventListener('pointerdown', snapBack, { passive: true });
    row.addEventListener('wheel', snapBack, { passive: true });
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(update);
    observer?.observe(row);
    return () => {
      row.removeEventListener('scroll', update);
      row.removeEventListener('focusin', onFocusIn);
      row.removeEventListener('pointerdown', snapBack);
      row.removeEventListener('wheel', snapBack);
      observer?.disconnect();
    };
  }, [update]);

  const scroll = useCallback((direction) => {
    const row = ref.current;
    if (!row) return;
    row.style.scrollSnapType = '';
    const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
    row.scrollBy({ left: direction * 0.8 * row.clientWidth, behavior: reduced ? 'auto' : 'smooth' });
  }, []);

  return { ref, canPrev: ends.canPrev, canNext: ends.canNext, scroll };
}
