// Arrow-key focus movement for the whole page: the four arrows move the focus
// to what lies in that direction on screen, OK is the browser's own click on
// the focused button, and a back key leaves a text field. The navigation rail
// is kept apart from the content, the place left in the content is
// remembered, and an open modal dialog keeps the arrows to itself.
import { createHeldKeys } from './heldKeys.js';
import { DIRECTIONS, bestChoice } from './spatialGeometry.js';

const FOCUSABLE = 'button:not([disabled]), a[href], input:not([type=hidden]), select, [tabindex]:not([tabindex="-1"])';
const RAIL = '[data-nav-group="rail"]';
const MODAL = '[aria-modal="true"]';
const TEXT_FIELD = 'input, textarea, select';
// Long lists mark the element whose children are their rows (or lines of
// cards) with this attribute: the children lie from top to bottom in
// document order, and what a child holds stays within LINE_MARGIN of its box.
// A key press then reads only the rows near the focus.
const LINES = '[data-nav-lines]';
const LINE_MARGIN = 100;
// How far above and below the focus (in window heights) a key press looks
// first; the rest of the page is read only when that cannot settle it.
const BAND = 2;
const BACK_KEYS = new Set(['Escape', 'GoBack', 'BrowserBack', 'Back']);
// The back keys of Samsung and LG remote controls.
const BACK_KEY_CODES = new Set([10009, 461]);

// What the navigator remembers across screens: the last focused element of
// the content (outside the rail and any modal) and the innermost focus id
// around it, so that coming back to a screen finds the same channel or item.
let lastContentFocus = null;
let lastFocusId = null;
// Whether the arrows are being held (the root's "keys-held" class).
let heldKeys = null;

// The open modal that lies on top: the last in the page (a question asked
// by a dialog is put after it).
function topModal() {
  const all = document.querySelectorAll(MODAL);
  return all.length ? all[all.length - 1] : null;
}

export function isBackKey(event) {
  return BACK_KEYS.has(event.key) || BACK_KEY_CODES.has(event.keyCode);
}

export function isVisible(el) {
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && styleShows(el);
}

function styleShows(el) {
  const style = getComputedStyle(el);
  return style.visibility !== 'hidden' && style.display !== 'none';
}

// Adds `el` to `found` when it takes up room. When it has no box at all,
// gives the outermost box around it that has none either (a group of
// controls the layout hides, such as the group pills on a wide window), so
// that the controls inside are passed over without reading each one.
function collect(el, found) {
  if (el.hasAttribute('data-nav-skip')) return null;
  const rect = el.getBoundingClientRect();
  if (rect.width > 0 && rect.height > 0) {
    found.push({ el, rect, rail: inRail(el), visible: undefined });
    return null;
  }
  if (el.getClientRects().length) return null;
  let box = el;
  while (box.parentElement && box.parentElement.getClientRects().length === 0) box = box.parentElement;
  return box;
}

// The focusable elements inside `root` that take up room, with their
// rectangles, read once per key press. Whether their style shows them is
// asked later (`shows`), and only of the few that matter: reading the
// computed style of every row of a long list costs more than the rest.
function candidatesIn(root) {
  const found = [];
  let hidden = null;
  for (const el of root.querySelectorAll(FOCUSABLE)) {
    if (hidden?.contains(el)) continue;
    hidden = collect(el, found) ?? hidden;
  }
  return found;
}

// The rows of a long list that reach between `top` and `bottom`.
function rowsBetween(list, top, bottom) {
  const rows = list.children;
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid].getBoundingClientRect().bottom < top) lo = mid + 1;
    else hi = mid;
  }
  const found = [];
  for (let i = lo; i < rows.length && rows[i].getBoundingClientRect().top <= bottom; i++) found.push(rows[i]);
  return found;
}

// The candidates as `candidatesIn` finds them (in the same order), less the
// rows of long lists that lie wholly outside `top` to `bottom`.
function candidatesNear(root, top, bottom) {
  const found = [];
  let list = null;
  let hidden = null;
  for (const el of root.querySelectorAll(FOCUSABLE)) {
    if (list?.contains(el) || hidden?.contains(el)) continue;
    list = el.closest(LINES);
    if (!list || !contains(root, list)) {
      list = null;
      hidden = collect(el, found) ?? hidden;
      continue;
    }
    for (const row of rowsBetween(list, top - LINE_MARGIN, bottom + LINE_MARGIN)) {
      if (row.matches(FOCUSABLE)) collect(row, found);
      for (const inner of row.querySelectorAll(FOCUSABLE)) collect(inner, found);
    }
  }
  return found;
}

function shows(candidate) {
  if (candidate.visible === undefined) candidate.visible = styleShows(candidate.el);
  return candidate.visible;
}

export function focusableIn(root = document) {
  return candidatesIn(root)
    .filter(shows)
    .map((c) => c.el);
}

const inRail = (el) => el.closest(RAIL) !== null;
const isTextField = (el) => el.matches(TEXT_FIELD);
const inTextField = (el) => el instanceof Element && el.closest(TEXT_FIELD) !== null;

function contains(root, el) {
  return root === document ? document.documentElement.contains(el) : root.contains(el);
}

// The candidate (of {el, rect}) that lies in `direction` from `focused`, or
// null. With `reach`, the candidates are only those near the focus (no
// element left out lies less than `reach` above or below it); UNSURE then
// tells that one left out might be the better choice.
const UNSURE = Symbol('unsure');
function findInDirection(direction, focused, candidates, reach) {
  const others = candidates.filter(({ el }) => el !== focused.el && !el.contains(focused.el) && !focused.el.contains(el));
  const { index, pass, score } = bestChoice(
    direction,
    focused.rect,
    others.map((c) => c.rect),
    (k) => shows(others[k]),
  );
  if (reach !== undefined) {
    // Whatever lies `reach` or more above or below scores at least `reach`
    // in every pass, and no pass 1 of left or right takes it.
    const sideways = direction === 'ArrowLeft' || direction === 'ArrowRight';
    const settled = index >= 0 && score < reach && (pass === 1 || (sideways && pass === 2));
    if (!settled) return UNSURE;
  }
  return index >= 0 ? others[index].el : null;
}

// Whether the last input was a pointer (a click, a touch) rather than a key.
// The window is driven by keys first: until a pointer is used, and again
// from the next key on, the focus the page places shows its ring.
let pointerLast = false;
const MODIFIERS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'AltGraph']);

// Every focus the page places goes through here (`focusOnMount` for an
// element that takes it as it appears): with the focus ring unless the last
// input was a pointer. Left to itself, WebKitGTK shows the ring of a focus
// moved by script only when the element that had the focus showed one, so a
// click before, or a focused element that went away, leaves it off for
// every later move. After a pointer the engine decides (a text field still
// shows that it takes the typing). `scroll`: let the browser scroll the
// element into view.
export function placeFocus(el, { scroll = false } = {}) {
  el.focus(pointerLast ? { preventScroll: !scroll } : { preventScroll: !scroll, focusVisible: true });
}

// A ref for an element that takes the focus when it comes into the page.
export function focusOnMount(el) {
  if (el) placeFocus(el, { scroll: true });
}

// Focuses without the browser's own scrolling, then brings the element just
// into view: the nearest edge on both axes, so a list moves by one row.
export function focusAndReveal(el) {
  placeFocus(el);
  el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

// The element that should take the focus inside `root`, or null.
export function pickFocusTarget(root = document) {
  const qualifies = (el) => el && el.isConnected && contains(root, el) && isVisible(el);
  if (qualifies(lastContentFocus) && !isTextField(lastContentFocus)) return lastContentFocus;
  if (lastFocusId !== null) {
    const el = root.querySelector(`[data-focus-id="${CSS.escape(lastFocusId)}"]`);
    if (qualifies(el)) return el;
  }
  const initial = root.querySelector('[data-initial-focus]');
  if (qualifies(initial)) return initial;
  const all = focusableIn(root);
  const allowed = all.filter((el) => el.closest('[data-no-initial-focus]') === null);
  return (
    allowed.find((el) => !inRail(el) && !isTextField(el)) ??
    allowed.find((el) => !inRail(el)) ??
    allowed[0] ??
    all[0] ??
    null
  );
}

function focusPicked(root) {
  const target = pickFocusTarget(root);
  if (!target) return false;
  focusAndReveal(target);
  return true;
}

// Moves the focus one step in `direction` inside `root`; true when it moved.
export function moveFocus(direction, root = document) {
  const active = document.activeElement;
  const at = active && active !== document.body && contains(root, active) ? active.getBoundingClientRect() : null;
  const reach = BAND * window.innerHeight;
  let candidates = at ? candidatesNear(root, at.top - reach, at.bottom + reach) : candidatesIn(root);
  let near = at !== null;
  const focused = at ? candidates.find((c) => c.el === active && shows(c)) : undefined;
  if (!focused) return focusPicked(root);
  // The choice among the candidates that `keep` keeps, first among those
  // near the focus, then, if that does not settle it, among all.
  const choose = (keep) => {
    if (near) {
      const choice = findInDirection(direction, focused, candidates.filter(keep), reach);
      if (choice !== UNSURE) return choice;
      candidates = candidatesIn(root);
      near = false;
    }
    return findInDirection(direction, focused, candidates.filter(keep));
  };

  if (focused.rail) {
    if (direction === 'ArrowRight') {
      if (lastContentFocus && lastContentFocus.isConnected && isVisible(lastContentFocus)) {
        focusAndReveal(lastContentFocus);
        return true;
      }
      return focusPicked(root);
    }
    const choice = choose((c) => c.rail);
    if (!choice) return false;
    focusAndReveal(choice);
    return true;
  }

  const choice = choose((c) => !c.rail);
  if (choice) {
    focusAndReveal(choice);
    return true;
  }
  if (direction === 'ArrowLeft') {
    const current = root.querySelector(`${RAIL} [aria-current="page"]`);
    const entry = current ?? candidates.find((c) => c.rail && shows(c))?.el;
    if (entry && isVisible(entry)) {
      lastContentFocus = active;
      focusAndReveal(entry);
      return true;
    }
  }
  return false;
}

// After a change of view: when nothing (still in the document) has the
// focus, give it to the open modal's or the page's first focus.
export function restoreFocus() {
  requestAnimationFrame(() => {
    const active = document.activeElement;
    if (active && active !== document.body && active.isConnected) return;
    const target = pickFocusTarget(topModal() ?? document);
    if (target) placeFocus(target);
  });
}

// After a press whose control went away (a card removed, a button replaced
// by a tag): when nothing holds the focus any more, a control near the
// pressed one takes it, inside the top modal when one is open, so the next
// OK acts again. Near: inside the innermost of the pressed control's former
// containers (`ancestors`, innermost first) that is still there and holds
// any (the next card of the same grid, the next row of the same list), the
// closest to where the pressed one was (`rect`). Returns whether it moved.
export function focusNearIfLost(rect, ancestors = []) {
  // Outside a page (a test's timers outliving it) there is nothing to do.
  if (typeof document === 'undefined') return false;
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected) return false;
  const root = topModal() ?? document;
  const all = focusableIn(root).filter((el) => !inRail(el));
  let candidates = all;
  for (const box of ancestors) {
    if (!box.isConnected || !contains(root, box)) continue;
    const inside = all.filter((el) => box.contains(el));
    if (inside.length) {
      candidates = inside;
      break;
    }
  }
  const cx = rect.left + rect.width / 2;
  const cy = rect.top + rect.height / 2;
  let best = null;
  let bestDistance = Infinity;
  for (const el of candidates) {
    const r = el.getBoundingClientRect();
    const dx = Math.max(r.left - cx, 0, cx - r.right);
    const dy = Math.max(r.top - cy, 0, cy - r.bottom);
    const distance = dx * dx + dy * dy;
    if (distance < bestDistance) {
      best = el;
      bestDistance = distance;
    }
  }
  if (!best) return false;
  focusAndReveal(best);
  return true;
}

// Where a pressed control is: its rectangle and its containers, taken
// while it is still in the page.
export function pressedPlace(el) {
  const ancestors = [];
  for (let at = el?.parentElement; at && at !== document.body; at = at.parentElement) ancestors.push(at);
  return { rect: el.getBoundingClientRect(), ancestors };
}

// `focusNearIfLost` for a control's `place` (above), once the screen has
// taken the change: the first tries come before the next frame (a frame can
// be slow to come while nothing moves), the last after an update that was
// scheduled rather than done at once. Only the latest press's tries are
// kept: an earlier press's late try would otherwise catch the focus lost by
// a newer one and send it back near the older place.
const REFOCUS_TRIES = [0, 50, 200];
let pendingTries = [];
export function focusNearWhenLost(place) {
  for (const timer of pendingTries) clearTimeout(timer);
  pendingTries = REFOCUS_TRIES.map((ms) => setTimeout(() => focusNearIfLost(place.rect, place.ancestors), ms));
}

function onFocusIn(event) {
  const el = event.target;
  if (!(el instanceof Element) || el.closest(MODAL) || inRail(el)) return;
  lastContentFocus = el;
  const named = el.closest('[data-focus-id]');
  if (named) lastFocusId = named.getAttribute('data-focus-id');
}

function onPointerDown() {
  pointerLast = true;
}

// Before every other listener of the page, so that what a key does places
// the focus with the ring.
function onAnyKeyDown(event) {
  if (!MODIFIERS.has(event.key)) pointerLast = false;
}

function onKeyDown(event) {
  const modal = topModal();
  const target = event.target instanceof Element ? event.target : null;
  if (modal?.hasAttribute('data-own-keys') || target?.closest('[data-own-keys]')) return;
  const root = modal ?? document;
  if (target && inTextField(target)) {
    if (isBackKey(event)) {
      // The back key leaves the field instead of leaving the screen.
      event.preventDefault();
      event.stopImmediatePropagation();
      if (!moveFocus('ArrowDown', root)) moveFocus('ArrowUp', root);
      return;
    }
    const field = target.closest(TEXT_FIELD);
    if (
      event.key === 'ArrowLeft' ||
      event.key === 'ArrowRight' ||
      field.matches('select') ||
      (field.matches('input') && field.type === 'range')
    ) {
      return;
    }
  }
  if (!DIRECTIONS.includes(event.key)) return;
  heldKeys?.press(event);
  if (moveFocus(event.key, root)) event.preventDefault();
}


// Installs the navigator for the page; returns the operation that removes it.
export function startSpatialNavigation() {
  heldKeys = createHeldKeys(document.documentElement);
  document.addEventListener('focusin', onFocusIn);
  window.addEventListener('keydown', onAnyKeyDown, true);
  window.addEventListener('pointerdown', onPointerDown, true);
  window.addEventListener('mousedown', onPointerDown, true);
  window.addEventListener('keydown', onKeyDown);
  return () => {
    heldKeys.stop();
    heldKeys = null;
    pointerLast = false;
    document.removeEventListener('focusin', onFocusIn);
    window.removeEventListener('keydown', onAnyKeyDown, true);
    window.removeEventListener('pointerdown', onPointerDown, true);
    window.removeEventListener('mousedown', onPointerDown, true);
    window.removeEventListener('keydown', onKeyDown);
  };
}
