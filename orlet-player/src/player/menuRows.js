// Arrow keys inside the player's settings panel. The panel is a column of
// rows (one row of choices per group, one row per online-search result):
// ← and → move along the focused row and stop at its ends, so a press never
// lands in another group (where OK would act at once, such as starting an
// online search); ↓ and ↑ go to the next or previous row, onto its chosen
// item when it has one, else onto the item nearest below or above.

import { placeFocus } from '../navigation/SpatialNavigator.js';

const ROWS = '.menu-pills, .menu-hit';
const ITEMS = 'button:not([disabled])';

// `rows`: [{ centres: [x of each item], active: index of the chosen item or
// -1 }]; `at`: { row, index } of the focused item. Returns the item to
// focus, or null when the focus stays.
export function menuStep(rows, at, key) {
  const row = rows[at.row];
  if (!row) return null;
  if (key === 'ArrowLeft') return at.index > 0 ? { row: at.row, index: at.index - 1 } : null;
  if (key === 'ArrowRight') return at.index < row.centres.length - 1 ? { row: at.row, index: at.index + 1 } : null;
  const step = key === 'ArrowDown' ? 1 : key === 'ArrowUp' ? -1 : 0;
  if (!step) return null;
  const x = row.centres[at.index];
  for (let r = at.row + step; r >= 0 && r < rows.length; r += step) {
    const { centres, active } = rows[r];
    if (!centres.length) continue;
    if (active >= 0 && active < centres.length) return { row: r, index: active };
    let best = 0;
    for (let i = 1; i < centres.length; i++) if (Math.abs(centres[i] - x) < Math.abs(centres[best] - x)) best = i;
    return { row: r, index: best };
  }
  return null;
}

function itemsOf(row) {
  if (row.matches(ITEMS)) return [row];
  return [...row.querySelectorAll(ITEMS)];
}

const centre = (el) => {
  const r = el.getBoundingClientRect();
  return r.left + r.width / 2;
};

// Moves the focus inside `panel` for an arrow `key`; true when it moved. A
// focus outside the panel's rows goes to the chosen item, else the first.
export function moveInMenu(panel, key) {
  if (!panel) return false;
  const rows = [...panel.querySelectorAll(ROWS)].map(itemsOf);
  const active = document.activeElement;
  let at = null;
  rows.forEach((items, row) => {
    const index = items.indexOf(active);
    if (index >= 0) at = { row, index };
  });
  let target;
  if (!at) {
    target = panel.querySelector('.pill.active:not([disabled])') ?? rows.flat()[0];
  } else {
    const shape = rows.map((items) => ({
      centres: items.map(centre),
      active: items.findIndex((el) => el.classList.contains('active')),
    }));
    const next = menuStep(shape, at, key);
    target = next ? rows[next.row][next.index] : null;
  }
  if (!target) return false;
  placeFocus(target);
  target.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  return true;
}
