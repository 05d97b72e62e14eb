import { describe, expect, it } from 'vitest';
import { POSTER_NAMES, dayMonthYear, formatCode, formatWebKey, isPhone, maskedWebKey } from './display.js';
import { qrModules } from './qr.js';

describe('codes and keys', () => {
  it.each([
    ['ABC123', 'ABC 123'],
    ['ABC1234X', 'ABC 123'],
    ['AB', 'AB'],
    [undefined, ''],
  ])('code %j shows as %j', (code, shown) => {
    expect(formatCode(code)).toBe(shown);
  });

  it('writes a web key after its fourth character and masks every character', () => {
    expect(formatWebKey('K7P2X9QM')).toBe('K7P2 X9QM');
    expect(maskedWebKey('K7P2X9QM')).toBe('•••• ••••');
    expect(maskedWebKey('K7P2X9QM')).not.toMatch(/[A-Z0-9]/);
  });
});

describe('wording by device', () => {
  const ANDROID = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/126 Mobile Safari/537.36';
  const DESKTOP = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
  it.each([
    [false, ANDROID, true],
    [false, 'Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', true],
    [false, DESKTOP, false],
    [true, 'Mozilla/5.0 (Linux; Android 12; BRAVIA 4K) Mobile', false],
  ])('television %j, %s: phone %j', (tv, agent, phone) => {
    expect(isPhone(tv, agent)).toBe(phone);
  });
});

describe('small displays', () => {
  it('dates read as day, short month and year', () => {
    expect(dayMonthYear('2026-03-05T12:00:00')).toBe('5 Mar 2026');
    // Every month has its three letters (ICU's British English writes "Sept").
    expect(dayMonthYear(new Date(2026, 8, 30, 23, 59))).toBe('30 Sep 2026');
    expect(dayMonthYear(new Date(2027, 0, 1, 0, 0).getTime())).toBe('1 Jan 2027');
    expect(dayMonthYear(new Date(2026, 11, 31))).toBe('31 Dec 2026');
    expect(dayMonthYear('not a date')).toBe('');
  });

  it('the poster wall has its 32 names', () => {
    expect(POSTER_NAMES).toHaveLength(32);
    expect([POSTER_NAMES[0], POSTER_NAMES[31]]).toEqual(['Night drive', 'Sable']);
  });

  it('a QR code at error correction M with one square per dark module', () => {
    const { size, path } = qrModules('https://127.0.0.1:54321/manage/?code=ABC123');
    // 45 bytes: version 3 would hold them at level L (29 modules), level M
    // needs version 4.
    expect(size).toBe(33);
    expect(path).toMatch(/^M0 0h1v1h-1z/); // the finder pattern's corner
    expect(path.split('z').length - 1).toBeGreaterThan(size * 4);
  });
});
