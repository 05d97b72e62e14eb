import { describe, expect, it } from 'vitest';
import { applyTelevisionMode, isTelevisionAgent } from './televisionMode.js';

describe('television mode', () => {
  it.each([
    ['Mozilla/5.0 (SMART-TV; Linux; Tizen 6.0) AppleWebKit/537.36', true],
    ['Mozilla/5.0 (Linux; tizen 2.3)', true],
    ['Mozilla/5.0 (Web0S; Linux/SmartTV) AppleWebKit/537.36', true],
    ['Mozilla/5.0 (Linux; Android 9; AFTMM Build/PS7233) AppleWebKit/537.36', true],
    ['Mozilla/5.0 (Linux; Android 9; aftmm)', true],
    ['Mozilla/5.0 (Linux; Android 10; BRAVIA 4K VH2 Build/QTG3)', true],
    ['Mozilla/5.0 (Linux; Android TV 11)', true],
    ['Mozilla/5.0 (Linux; AndroidTV 11)', true],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) CrKey/1.56.500000', true],
    ['HbbTV/1.5.1 (+DRM; Vestel; MB130)', true],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15', false],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36', false],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Mobile Safari/537.36', false],
    ['Mozilla/5.0 (Linux; Android 9; AFT1)', false],
    ['', false],
  ])('%s → %s', (agent, tv) => {
    expect(isTelevisionAgent(agent)).toBe(tv);
    const classes = new Set();
    applyTelevisionMode(agent, { classList: { add: (c) => classes.add(c) } });
    expect([...classes]).toEqual(tv ? ['tv'] : []);
  });
});
