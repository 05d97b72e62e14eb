import { describe, expect, it } from 'vitest';
import { menuStep } from './menuRows.js';

// A panel of a film with two subtitle tracks, the online search and its
// results: rows of item centres (x) with the chosen item's index.
const rows = [
  { centres: [40, 100, 170], active: 1 }, // Subtitles: Off, English, French
  { centres: [40, 90, 140, 190, 240, 290, 340], active: -1 }, // online languages
  { centres: [200], active: -1 }, // a result
  { centres: [], active: -1 }, // results disabled while one downloads
  { centres: [40, 100, 170], active: 0 }, // Picture
];

describe('arrows in the player menu', () => {
  it.each([
    ['→ at the end of a row stays there', { row: 0, index: 2 }, 'ArrowRight', null],
    ['← at the start of a row stays there', { row: 1, index: 0 }, 'ArrowLeft', null],
    ['→ moves along the row', { row: 1, index: 3 }, 'ArrowRight', { row: 1, index: 4 }],
    ['↓ goes to the nearest item of the next row without a choice', { row: 0, index: 2 }, 'ArrowDown', { row: 1, index: 3 }],
    ['↓ goes onto the chosen item of a row', { row: 2, index: 0 }, 'ArrowDown', { row: 4, index: 0 }],
    ['↑ goes to the previous row, onto its choice', { row: 1, index: 6 }, 'ArrowUp', { row: 0, index: 1 }],
    ['↓ in the last row stays', { row: 4, index: 1 }, 'ArrowDown', null],
    ['↑ in the first row stays', { row: 0, index: 0 }, 'ArrowUp', null],
  ])('%s', (_, at, key, expected) => {
    expect(menuStep(rows, at, key)).toEqual(expected);
  });
});
