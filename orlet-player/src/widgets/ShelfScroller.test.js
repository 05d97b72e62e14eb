import { describe, expect, it } from 'vitest';
import { shelfEnds } from './ShelfScroller.js';

describe('shelf ends', () => {
  it.each([
    // scrollLeft, clientWidth, scrollWidth, canPrev, canNext
    [0, 800, 800, false, false], // everything fits
    [0, 800, 801, false, false], // within the 2 px edge
    [0, 800, 803, false, true],
    [2, 800, 1600, false, true],
    [3, 800, 1600, true, true],
    [797, 800, 1600, true, true],
    [798, 800, 1600, true, false],
    [800, 800, 1600, true, false],
  ])('at %i of %i in %i', (left, width, scrollWidth, canPrev, canNext) => {
    expect(shelfEnds(left, width, scrollWidth)).toEqual({ canPrev, canNext });
  });
});
