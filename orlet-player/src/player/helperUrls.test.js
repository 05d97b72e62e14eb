import { describe, expect, it, vi } from 'vitest';
import { makeHelperUrls } from './helperUrls.js';

// A page scope whose media source answers yes for the given codecs.
function page({ helper = '/proxy/tok', codecs = ['mp4a.40.2', 'ac-3', 'ec-3', 'mp4a.6B', 'flac'], ...rest } = {}) {
  const scope = {
    MediaSource: { isTypeSupported: (t) => codecs.some((c) => t === `audio/mp4; codecs="${c}"`) },
    navigator: { languages: ['en-GB'] },
    fetch: vi.fn(() => Promise.resolve()),
    ...rest,
  };
  if (helper !== null) scope.__BRELLOWIND_HELPER__ = helper;
  return scope;
}

describe('the /remux/ address', () => {
  it.each([
    ['an .mkv film', 'http://p.tv/movie/u/p/1.mkv', '/remux/tok?url=http%3A%2F%2Fp.tv%2Fmovie%2Fu%2Fp%2F1.mkv'],
    ['capitals in the extension', 'http://p.tv/a/1.MKV?token=1', '/remux/tok?url=http%3A%2F%2Fp.tv%2Fa%2F1.MKV%3Ftoken%3D1'],
    ['.mov', 'http://p.tv/a/b.mov', '/remux/tok?url=http%3A%2F%2Fp.tv%2Fa%2Fb.mov'],
    ['.mkv only in the query', 'http://p.tv/get?f=1.mkv', null],
    ['an HLS playlist', 'http://p.tv/a/index.m3u8', null],
    ['a live stream', 'http://p.tv/live/u/p/1.ts', null],
  ])('%s', (_, address, want) => {
    expect(makeHelperUrls(page()).remuxUrl(address)).toBe(want);
  });

  it('keeps the key order url, p, snd', () => {
    const urls = makeHelperUrls(page({ codecs: ['mp4a.40.2', 'flac'] }));
    urls.setMaxConnections(2);
    expect(urls.remuxUrl('http://p.tv/1.mkv')).toBe('/remux/tok?url=http%3A%2F%2Fp.tv%2F1.mkv&p=2&snd=aac,flac');
    urls.setMaxConnections(0);
    expect(urls.remuxUrl('http://p.tv/1.mkv')).toBe('/remux/tok?url=http%3A%2F%2Fp.tv%2F1.mkv&snd=aac,flac');
  });

  it('has no address without the helper global, and follows the converted-extension global', () => {
    expect(makeHelperUrls(page({ helper: null })).remuxUrl('http://p.tv/1.mkv')).toBeNull();
    const only = makeHelperUrls(page({ __BRELLOWIND_REMUX__: 'avi' }));
    expect(only.remuxUrl('http://p.tv/1.mkv')).toBeNull();
    expect(only.remuxUrl('http://p.tv/1.avi')).toMatch(/^\/remux\/tok\?url=/);
  });
});

describe('the audio families', () => {
  it.each([
    ['all five', undefined, ''],
    ['none', [], ''],
    ['AAC and E-AC-3', ['mp4a.40.2', 'ec-3'], '&snd=aac,eac3'],
    ['all but AC-3', ['mp4a.40.2', 'ec-3', 'mp4a.6B', 'flac'], '&snd=aac,eac3,mp3,flac'],
  ])('%s', (_, codecs, want) => {
    expect(makeHelperUrls(page(codecs ? { codecs } : {})).audioSupportSuffix()).toBe(want);
  });

  it('asks the managed media source first, and gives nothing without any', () => {
    const scope = page({ codecs: [] });
    scope.ManagedMediaSource = { isTypeSupported: (t) => t.includes('mp4a.40.2') };
    expect(makeHelperUrls(scope).audioSupportSuffix()).toBe('&snd=aac');
    expect(makeHelperUrls({ __BRELLOWIND_HELPER__: '/proxy/t' }).audioSupportSuffix()).toBe('');
  });
});

describe('warming', () => {
  it.each([
    ['3 connections', 3, {}, 'http://p.tv/m.mkv', true],
    ['2 connections', 2, {}, 'http://p.tv/m.mkv', false],
    ['unknown connections', null, {}, 'http://p.tv/m.mkv', false],
    ['the no-warm global', 5, { __BRELLOWIND_NO_WARM__: true }, 'http://p.tv/m.mkv', false],
    ['no helper global', 5, { helper: null }, 'http://p.tv/m.mkv', false],
    ['not a web address', 5, {}, 'ftp://p.tv/m.mkv', false],
    ['a scheme in capitals', 3, {}, 'HTTPS://127.0.0.1/m.mkv', true],
  ])('%s', (_, max, extra, address, sent) => {
    const scope = page(extra);
    const urls = makeHelperUrls(scope);
    urls.setMaxConnections(max);
    urls.warmVideo(address);
    expect(scope.fetch.mock.calls.map((c) => c[0])).toEqual(sent ? [`/warm/tok?url=${encodeURIComponent(address)}`] : []);
  });

  it('ignores a failing fetch', () => {
    const urls = makeHelperUrls(page({ fetch: () => Promise.reject(new Error('down')) }));
    urls.setMaxConnections(4);
    expect(() => urls.warmVideo('http://p.tv/m.mkv')).not.toThrow();
  });
});

describe('track names', () => {
  const urls = makeHelperUrls(page());
  it.each([
    ['a title', { title: ' Director ', lang: 'eng' }, 0, 'Director'],
    ['a language', { lang: 'fr' }, 1, 'French'],
    ['undetermined', { lang: 'und' }, 2, 'Track 3'],
    ['5.1 side layout', { lang: 'en', layout: '5.1(side)', forced: true }, 0, 'English · 5.1, forced'],
    ['stereo', { lang: 'en', layout: 'stereo' }, 0, 'English'],
    ['a layout the title names', { title: 'Français 5.1', layout: '5.1(side)' }, 0, 'Français 5.1'],
  ])('%s', (_, track, index, want) => {
    expect(urls.trackLabel(track, index)).toBe(want);
  });
});
