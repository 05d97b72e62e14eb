import { describe, expect, it } from 'vitest';
import { absoluteHelper, helperValueOf, routeThroughHelper } from './helperRoute.js';

describe('the helper value', () => {
  it.each([
    ['the desktop global', { __BRELLOWIND_HELPER__: '/proxy/abc' }, '/proxy/abc'],
    ['the desktop global inside webOS', { __BRELLOWIND_HELPER__: '/proxy/abc', PalmSystem: {} }, '/proxy/abc'],
    ['webOS without the global', { PalmSystem: {} }, ''],
    ['the hosted web site', {}, '/proxy'],
    ['no page at all', undefined, '/proxy'],
  ])('%s', (_, scope, want) => {
    expect(helperValueOf(scope)).toBe(want);
  });

  it('is made absolute against the page for the workers, or stays empty', () => {
    expect(absoluteHelper('/proxy/abc', 'http://127.0.0.1:47130/movies/1')).toBe('http://127.0.0.1:47130/proxy/abc');
    expect(absoluteHelper('', 'http://127.0.0.1:47130/')).toBe('');
  });
});

describe('routeThroughHelper', () => {
  it.each([
    ['http address', 'http://p.tv/get.php?a=1&b=2', "/proxy/t?url=http%3A%2F%2Fp.tv%2Fget.php%3Fa%3D1%26b%3D2"],
    ['https in capitals', 'HTTPS://P.tv/x y', '/proxy/t?url=HTTPS%3A%2F%2FP.tv%2Fx%20y'],
    ['the characters a URI component keeps', "http://p.tv/-_.!~*'()", "/proxy/t?url=http%3A%2F%2Fp.tv%2F-_.!~*'()"],
    ['UTF-8 text', 'http://p.tv/é', '/proxy/t?url=http%3A%2F%2Fp.tv%2F%C3%A9'],
    ['a data: address', 'data:text/plain,hi', 'data:text/plain,hi'],
    ['a root-relative address', '/assets/x.js', '/assets/x.js'],
    ['javascript:', 'javascript:alert(1)', 'javascript:alert(1)'],
  ])('%s', (_, address, want) => {
    expect(routeThroughHelper('/proxy/t', address)).toBe(want);
  });

  it('leaves every address unchanged without a helper', () => {
    expect(routeThroughHelper('', 'http://p.tv/a')).toBe('http://p.tv/a');
  });
});
