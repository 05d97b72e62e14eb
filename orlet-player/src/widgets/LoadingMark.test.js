import { describe, expect, it } from 'vitest';
import { shownPercentage } from './LoadingMark.jsx';

describe('loading mark percentage', () => {
  it.each([
    [undefined, null],
    [null, null],
    [0, 0],
    [49.5, 50],
    [101.6, 100],
    [-3, 0],
  ])('%s shows %s', (pct, shown) => {
    expect(shownPercentage(pct)).toBe(shown);
  });
});
