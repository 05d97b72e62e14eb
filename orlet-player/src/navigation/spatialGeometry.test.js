import { describe, expect, it } from 'vitest';
import { bestInDirection, candidateGeometry, passScore } from './spatialGeometry.js';

const rect = (left, top, width, height) => ({ left, top, right: left + width, bottom: top + height });

describe('candidate geometry', () => {
  const F = rect(100, 100, 100, 50); // centre 150, 125
  const C = rect(260, 140, 40, 40); // centre 280, 160
  it.each([
    ['ArrowRight', F, C, { forward: 60, cross: -10, centerFwd: 130, side: 35 }],
    ['ArrowLeft', C, F, { forward: 60, cross: -10, centerFwd: 130, side: 35 }],
    ['ArrowDown', F, C, { forward: -10, cross: 60, centerFwd: 35, side: 130 }],
    ['ArrowUp', C, F, { forward: -10, cross: 60, centerFwd: 35, side: 130 }],
  ])('%s', (direction, from, to, geometry) => {
    expect(candidateGeometry(direction, from, to)).toEqual(geometry);
  });

  it.each([
    // pass, geometry, score
    [1, { forward: 20, cross: -100, centerFwd: 170, side: 10 }, 23],
    [1, { forward: 20, cross: 4, centerFwd: 170, side: 10 }, 23],
    [1, { forward: 20, cross: 5, centerFwd: 170, side: 10 }, null],
    [1, { forward: -30, cross: -100, centerFwd: 20, side: 0 }, 0],
    [2, { forward: 20, cross: 50, centerFwd: 170, side: 170 }, 360],
    [2, { forward: 20, cross: 50, centerFwd: 170, side: 171 }, null],
    [2, { forward: -5, cross: 50, centerFwd: 1.5, side: 1 }, 2],
    [3, { forward: 20, cross: 500, centerFwd: 170, side: 600 }, 380],
    [3, { forward: -3, cross: 500, centerFwd: 170, side: 600 }, null],
    [3, { forward: -2, cross: 500, centerFwd: 170, side: 600 }, 300],
    [1, { forward: 0, cross: -10, centerFwd: 1, side: 0 }, null],
  ])('pass %i of %j scores %s', (pass, g, score) => {
    expect(passScore(pass, g)).toBe(score);
  });
});

// A poster grid of 3 columns of 100 x 150 cards, 20 px apart.
const cell = (row, col) => rect(col * 120, row * 170, 100, 150);

describe('choosing a candidate', () => {
  it.each([
    [
      'up prefers the card directly above over a nearer one diagonally',
      'ArrowUp',
      cell(2, 1),
      // A nearer card off to the side (10 px from the column), and one
      // overlapping the column 160 px above.
      [rect(230, 240, 100, 90), rect(130, 60, 80, 120)],
      1,
    ],
    [
      'without overlap, one inside the cone wins over a nearer one outside it',
      'ArrowUp',
      cell(2, 0),
      [rect(330, 280, 60, 40), rect(140, 180, 100, 150), rect(260, 150, 100, 150)],
      1,
    ],
    ['right moves along the row', 'ArrowRight', cell(1, 0), [cell(0, 1), cell(1, 1), cell(1, 2), cell(2, 1)], 1],
    ['down moves down the column', 'ArrowDown', cell(0, 2), [cell(0, 0), cell(1, 0), cell(1, 2), cell(2, 2)], 2],
    // Only the second row's first card below, far to the left: outside the
    // cone and not aligned, reached only by the last pass of up and down.
    ['down falls back to anything ahead', 'ArrowDown', rect(600, 0, 100, 40), [rect(0, 60, 100, 40)], 0],
    ['right does not fall back', 'ArrowRight', rect(0, 0, 100, 40), [rect(200, 400, 100, 40)], -1],
    ['left does not fall back', 'ArrowLeft', rect(600, 0, 100, 40), [rect(0, 800, 100, 40)], -1],
    ['nothing ahead', 'ArrowUp', cell(0, 0), [cell(1, 0), cell(0, 1)], -1],
    ['equal scores go to the earlier one', 'ArrowDown', rect(100, 0, 100, 40), [rect(0, 100, 100, 40), rect(200, 100, 100, 40)], 0],
    ['a candidate whose centre is not ahead is skipped', 'ArrowDown', rect(0, 0, 100, 40), [rect(0, 1, 100, 40), rect(0, 200, 100, 40)], 1],
  ])('%s', (_, direction, from, candidates, expected) => {
    expect(bestInDirection(direction, from, candidates)).toBe(expected);
  });
});

describe('candidates checked only when they would win', () => {
  // Down from the first card of a column of five: the next two are hidden.
  const column = [cell(1, 0), cell(2, 0), cell(3, 0), cell(4, 0)];
  const hidden = new Set([0, 1]);
  it('picks the one the filtered list would, asking about few candidates', () => {
    const asked = [];
    const usable = (i) => {
      asked.push(i);
      return !hidden.has(i);
    };
    const chosen = bestInDirection('ArrowDown', cell(0, 0), column, usable);
    const shown = column.filter((_, i) => !hidden.has(i));
    expect(chosen).toBe(column.indexOf(shown[bestInDirection('ArrowDown', cell(0, 0), shown)]));
    expect(chosen).toBe(2);
    expect(asked).toEqual([0, 1, 2]);
  });

  it('falls to the next pass when every candidate of a pass is refused', () => {
    // Pass 1 finds only the aligned card below (refused); pass 3 the other.
    const candidates = [rect(600, 100, 100, 40), rect(0, 100, 100, 40)];
    expect(bestInDirection('ArrowDown', rect(600, 0, 100, 40), candidates, (i) => i !== 0)).toBe(1);
  });
});
