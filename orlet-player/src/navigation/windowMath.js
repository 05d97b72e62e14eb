// The window arithmetic of long lists: which rows exist in the document.
// Pure functions over {from, to} (first rendered index, one past the last).

export const WINDOW = 120;
export const HALF = 60;
// A focus further down than this starts the window at the focus rather than
// at the top of the list.
export const JUMP = 300;
export const SLACK = 25;
// The most rows a window holds before the rows far from the view and the
// focus are dropped again: a long scroll would otherwise leave thousands of
// rows in the document, and every key press and frame pays for them.
export const LIMIT = 3 * WINDOW;

// The window that shows row `focus` of a list of `n` rows (focus -1: none).
export function windowAround(n, focus) {
  const start = focus <= JUMP ? 0 : Math.max(0, Math.min(focus - HALF, n - WINDOW));
  return { from: start, to: Math.min(n, Math.max(start + WINDOW, focus + HALF + 1)) };
}

// Whether `next` is `previous` with at most one row inserted or removed
// around the window's start (then the window may stay where it is).
export function sameListShifted(previous, next, { from, to }) {
  if (previous.length === 0 || next.length === 0) return false;
  const delta = next.length - previous.length;
  if (delta === 0) return next[from] === previous[from] && next[to - 1] === previous[to - 1];
  if (Math.abs(delta) > 1) return false;
  return next[from] === previous[from] || next[from] === previous[from + 1] || next[from + 1] === previous[from];
}

// The window after the items or the focus index changed. `pending` tells the
// list what to scroll after the render: "list" (a new list), "hidden" (the
// focused row may be out of sight) or null.
export function windowAfterChange(window, previousItems, items, focus) {
  const n = items.length;
  const reach = Math.min(n, focus + HALF + 1);
  const itemsChanged = items !== previousItems;
  if (itemsChanged && !sameListShifted(previousItems, items, window)) {
    return { ...windowAround(n, focus), pending: 'list' };
  }
  if (itemsChanged && n !== previousItems.length) {
    return {
      from: Math.min(window.from, n - 1),
      to: window.to === previousItems.length ? n : Math.min(n, window.to),
      pending: null,
    };
  }
  if (focus >= 0 && (focus < window.from || reach > window.to)) {
    if (focus >= window.from - WINDOW && reach <= window.to + WINDOW) {
      return {
        from: Math.min(window.from, Math.max(0, focus - HALF)),
        to: Math.max(window.to, reach),
        pending: null,
      };
    }
    return { ...windowAround(n, focus), pending: 'hidden' };
  }
  return { from: window.from, to: window.to, pending: null };
}

// The window after the end marker came near: one more step of rows.
export function grownAtEnd({ from, to }, n) {
  return { from, to: Math.min(n, to + WINDOW) };
}

// The window that follows the page's scrolling, given the index of the row
// at the viewport's top edge and the number of rows the viewport holds;
// null when the window stays. `jumped` marks a move to a far place.
export function windowForScroll({ from, to }, n, top, rows) {
  if (from === 0 && to >= n) return null;
  if (top + rows < from - SLACK || top > to + SLACK) {
    const start = Math.max(0, Math.min(top - HALF, n - WINDOW));
    return { from: start, to: Math.min(n, Math.max(start + WINDOW, top + rows + HALF)), jumped: true };
  }
  if (from > 0 && top < from + SLACK) {
    return { from: Math.max(0, Math.min(from - WINDOW, top - HALF)), to, jumped: false };
  }
  if (to < n && top + rows > to - SLACK) {
    return { from, to: Math.min(n, Math.max(to + WINDOW, top + rows + HALF)), jumped: false };
  }
  return null;
}

// The window when it holds more than LIMIT rows: the rows more than HALF
// away from the ones to keep (`keepFrom` to `keepTo`: those in view and the
// focused one) are dropped from either end; null when the window stays. In a
// grid of `columns` the window starts at the start of a line, so that no
// card moves to another column.
export function trimmed({ from, to }, keepFrom, keepTo, columns = 1) {
  if (to - from <= LIMIT || keepFrom >= keepTo) return null;
  const start = Math.max(from, Math.floor(Math.max(0, keepFrom - HALF) / columns) * columns);
  const end = Math.min(to, keepTo + HALF);
  return start === from && end === to ? null : { from: start, to: end };
}

// `from` moved back to the start of its line in a grid of `columns`.
export const lineStart = (from, columns = 1) => Math.floor(from / columns) * columns;

// The padding in pixels that stands in for the rows before and after the
// window (null: none), once the row height is known; in a grid of `columns`
// a row height stands for a line of cards.
export function paddingFor({ from, to }, n, rowHeight, columns = 1) {
  return {
    top: from > 0 && rowHeight > 0 ? Math.round((from / columns) * rowHeight) : null,
    bottom: to < n && rowHeight > 0 ? Math.round(Math.ceil((n - to) / columns) * rowHeight) : null,
  };
}
