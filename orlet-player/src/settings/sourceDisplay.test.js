import { describe, expect, it } from 'vitest';
import { daysLeft, expiryText, hideCredentials, placeOf, screensText } from './sourceDisplay.js';

const DAY = 86400000;

describe('provider addresses on screen', () => {
  it.each([
    ['http://p.example:8080/get.php?username=alice&password=s3cret&type=m3u_plus', 'http://p.example:8080/get.php?username=***&password=***&type=***'],
    ['http://p.example/playlist/alice/s3cret/m3u_plus', 'http://p.example/playlist/***/***/m3u_plus'],
    ['http://p.example/live/alice/s3cret/1.ts', 'http://p.example/live/***/***/1.ts'],
    ['http://alice:s3cret@p.example/list.m3u', 'http://***@p.example/list.m3u'],
    ['https://lists.example/family/kids.m3u', 'https://lists.example/family/kids.m3u'],
    ['http://p.example/live/only.m3u', 'http://p.example/live/only.m3u'],
    ['p.example:8080', 'p.example:8080'],
  ])('%s shows as %s', (address, shown) => {
    expect(hideCredentials(address)).toBe(shown);
  });

  it.each([
    [{ kind: 'xtream', server: 'HTTPS://alice:pw@p.example:8080' }, '***@p.example:8080'],
    [{ kind: 'xtream', server: 'p.example:8080/' }, 'p.example:8080/'],
    [
      { kind: 'm3u', url: 'http://a-very-long-provider-name.example:25461/get.php?username=alice&password=s3cret' },
      'a-very-long-provider-name.example:25461/get.php?',
    ],
    [{ kind: 'm3u-file', name: 'x.m3u' }, 'File on this device'],
  ])('place of %j', (source, place) => {
    expect(placeOf(source)).toBe(place);
    expect(placeOf(source).length).toBeLessThanOrEqual(48);
  });
});

describe("the provider's terms", () => {
  it.each([
    [1, '1 screen at once'],
    [2, '2 screens at once'],
    [0, undefined],
    [undefined, undefined],
  ])('a limit of %j reads %j', (limit, text) => {
    expect(screensText(limit)).toBe(text);
  });

  it('counts whole days left, rounded up, never below 0', () => {
    const now = Date.UTC(2026, 10, 1);
    expect(daysLeft(now + 1.2 * DAY, now)).toBe(2);
    expect(daysLeft(now + DAY, now)).toBe(1);
    expect(daysLeft(now - 3 * DAY, now)).toBe(0);
  });

  it('writes the expiry date in the British form', () => {
    expect(expiryText(new Date(2026, 10, 6, 12).getTime())).toBe('Expires 6 Nov 2026');
    expect(expiryText(undefined)).toBeUndefined();
  });
});
