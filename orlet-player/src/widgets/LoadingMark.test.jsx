// @vitest-environment jsdom
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import LoadingMark, { shownPercentage } from './LoadingMark.jsx';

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

describe('loading mark markup', () => {
  it.each([
    // props, class, aria-valuenow, clip, number, label
    [{}, 'loading-mark indeterminate', null, 'inset(100% 0 0 0)', '', 'Loading'],
    [{ pct: 49.5, label: 'Loading movies…' }, 'loading-mark', '50', 'inset(50% 0 0 0)', '50%', 'Loading movies…'],
    [{ pct: 101.6 }, 'loading-mark', '100', 'inset(0% 0 0 0)', '100%', 'Loading'],
    [{ pct: -4 }, 'loading-mark', '0', 'inset(100% 0 0 0)', '0%', 'Loading'],
  ])('%j', (props, className, now, clip, number, label) => {
    document.body.innerHTML = renderToStaticMarkup(<LoadingMark {...props} />);
    const mark = document.querySelector('[role=progressbar]');
    expect(mark.className).toBe(className);
    expect(mark.getAttribute('aria-valuenow')).toBe(now);
    expect(mark.getAttribute('aria-label')).toBe(label);
    expect(document.querySelector('.loading-mark-fill').style.clipPath).toBe(clip);
    expect(document.querySelector('.loading-mark-pct').textContent).toBe(number);
    expect(document.querySelectorAll('.logo-mark')).toHaveLength(2);
    expect(document.querySelector('.loading-mark-label')?.textContent ?? null).toBe(props.label ?? null);
  });
});
