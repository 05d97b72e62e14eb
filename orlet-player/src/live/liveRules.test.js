import { describe, expect, it } from 'vitest';
import {
  canCatchUp,
  countText,
  displayedGroupNames,
  groupSections,
  guideWindow,
  isQualityTag,
  pillTooltip,
  programmeProgress,
  programmeState,
  showsPrefixes,
  timeLeftText,
} from './liveRules.js';

const MIN = 60000;
const HOUR = 60 * MIN;

describe('time left and progress', () => {
  it.each([
    [61 * MIN, '61 min left'],
    [180 * MIN, '180 min left'],
    [180 * MIN + 1, '3 h left'],
    [4 * HOUR, '4 h left'],
    [30 * 1000, '1 min left'],
    [0, '1 min left'],
    [-5 * MIN, '1 min left'],
    [60 * MIN + 1, '61 min left'],
    [5.4 * HOUR, '5 h left'],
  ])('%d ms: %s', (ms, text) => {
    expect(timeLeftText(ms)).toBe(text);
  });

  it.each([
    [0, 0],
    [-HOUR, 0],
    [HOUR / 3, 33],
    [HOUR, 100],
    [2 * HOUR, 100],
  ])('%d ms into a one-hour programme is %d %%', (into, pct) => {
    expect(programmeProgress({ start: 1000, stop: 1000 + HOUR }, 1000 + into)).toBe(pct);
  });

  it('a programme without length is done once it has ended, and never NaN', () => {
    expect(programmeProgress({ start: 500, stop: 500 }, 400)).toBe(0);
    expect(programmeProgress({ start: 500, stop: 500 }, 500)).toBe(100);
  });

  it.each([
    ['4K', true],
    ['uhd', true],
    ['8k', true],
    ['FHD', false],
    ['4K UHD', false],
    [undefined, false],
  ])('quality tag %s: %s', (text, uhd) => {
    expect(isQualityTag(text)).toBe(uhd);
  });

  it('states of programmes around now', () => {
    const now = 10 * HOUR;
    expect(programmeState({ start: now - HOUR, stop: now }, now)).toBe('past');
    expect(programmeState({ start: now, stop: now + HOUR }, now)).toBe('on-air');
    expect(programmeState({ start: now + 1, stop: now + HOUR }, now)).toBe('future');
  });

  it('the guide window keeps a day back and twelve hours ahead', () => {
    const now = 100 * HOUR;
    const p = (h, len = 1) => ({ start: now + h * HOUR, stop: now + (h + len) * HOUR, title: `h${h}` });
    const list = [p(-26), p(-25, 2), p(-24), p(-1), p(0), p(11), p(12), p(13)];
    expect(guideWindow(list, now).map((x) => x.title)).toEqual(['h-25', 'h-24', 'h-1', 'h0', 'h11']);
    expect(guideWindow(undefined, now)).toEqual([]);
  });
});

describe('channel groups', () => {
  const cats = (...names) => names.map((name, i) => ({ id: `live:${i}`, name, type: 'live' }));

  it('groups that share a prefix form sections in order of first appearance; a lone prefix stays loose', () => {
    const { sections, loose } = groupSections(
      cats('UK | NEWS', 'DE | SPORT', 'Kids', 'UK | SPORT', 'FR | CINEMA', 'DE | NEWS', 'UK | MOVIES'),
    );
    expect(sections.map((s) => [s.prefix, s.items.map((e) => e.name)])).toEqual([
      ['UK', ['News', 'Sport', 'Movies']],
      ['DE', ['Sport', 'News']],
    ]);
    expect(loose.map((e) => [e.id, e.name, e.prefix, e.raw])).toEqual([
      ['live:2', 'Kids', undefined, 'Kids'],
      ['live:4', 'Cinema', 'FR', 'FR | CINEMA'],
    ]);
  });

  it('pill names say the prefix only where two groups share a name', () => {
    const { entries } = groupSections(cats('UK | NEWS', 'DE | NEWS', 'News', 'UK | SPORT'));
    expect(displayedGroupNames(entries).map((e) => e.name)).toEqual(['UK · News', 'DE · News', 'News', 'Sport']);
  });

  it.each([
    [['UK | NEWS', 'UK | SPORT'], false],
    [['UK | NEWS', 'Kids'], true],
    [['UK | NEWS', 'DE | NEWS'], true],
    [['Kids', 'News'], false],
  ])('prefixes of %j shown: %s', (names, shown) => {
    expect(showsPrefixes(groupSections(cats(...names)).entries)).toBe(shown);
  });

  it('a pill carries the provider name as tooltip when it differs or is long', () => {
    expect(pillTooltip('UK | NEWS', 'News')).toBe('UK | NEWS');
    expect(pillTooltip('News', 'News')).toBeUndefined();
    const long = 'Documentaries and Nature1';
    expect(long.length).toBe(25);
    expect(pillTooltip(long, long)).toBe(long);
    expect(pillTooltip(long.slice(0, 24), long.slice(0, 24))).toBeUndefined();
  });

  it('counts in the locale with a singular for one', () => {
    expect(countText(1, 'channels')).toBe('1 channel');
    expect(countText(12480, 'channels')).toBe(`${(12480).toLocaleString()} channels`);
    expect(countText(0, 'shows')).toBe('0 shows');
  });
});

describe('catch-up', () => {
  const xtream = {};
  it.each([
    [{ catchupDays: 3, streamId: 7 }, xtream, true],
    [{ catchupDays: 3, streamId: 0 }, xtream, true],
    [{ catchupDays: 3 }, xtream, false],
    [{ streamId: 7 }, xtream, false],
    [{ catchupDays: 3, streamId: 7 }, undefined, false],
  ])('%j with a client %#: %s', (channel, client, can) => {
    expect(canCatchUp(channel, client)).toBe(can);
  });
});
