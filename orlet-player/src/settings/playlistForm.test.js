import { describe, expect, it } from 'vitest';
import { NOT_M3U } from '../catalogue/m3u.js';
import {
  MAX_FILE_BYTES,
  NO_FILE,
  TOO_LARGE,
  makeFileSource,
  makeSource,
  readPlaylistText,
  webAddress,
} from './playlistForm.js';

const ID = '11111111-2222-4333-8444-555555555555';

describe('the source a form makes', () => {
  it.each([
    [
      'an Xtream account: blanks around the server and user name go, the password stays as typed',
      'xtream',
      { name: '', server: '  http://Provider.example:8080/ ', username: ' alice ', password: ' s3cret ' },
      { kind: 'xtream', id: ID, name: 'My playlist', server: 'http://Provider.example:8080/', username: 'alice', password: ' s3cret ' },
    ],
    [
      'an M3U link with a guide link',
      'm3u',
      { name: ' Family ', url: ' https://lists.example/a.m3u ', guide: ' https://lists.example/guide.xml ' },
      { kind: 'm3u', id: ID, name: 'Family', url: 'https://lists.example/a.m3u', epgUrl: 'https://lists.example/guide.xml' },
    ],
    [
      'an M3U link with an empty guide link has none',
      'm3u',
      { name: '', url: 'http://lists.example/a.m3u', guide: '   ' },
      { kind: 'm3u', id: ID, name: 'My playlist', url: 'http://lists.example/a.m3u' },
    ],
    [
      'an M3U link typed without a scheme or with a capital one',
      'm3u',
      { url: 'lists.example/a.m3u', guide: 'HTTPS://lists.example/g.xml' },
      { kind: 'm3u', id: ID, name: 'My playlist', url: 'http://lists.example/a.m3u', epgUrl: 'https://lists.example/g.xml' },
    ],
  ])('%s', (_, tab, fields, source) => {
    expect(makeSource(tab, fields, ID)).toEqual(source);
  });

  it('a file is named after the file unless a name is given', () => {
    expect(makeFileSource({ name: '' }, 'holiday.m3u', '#EXTM3U', ID)).toEqual({
      kind: 'm3u-file',
      id: ID,
      name: 'holiday.m3u',
      text: '#EXTM3U',
    });
    expect(makeFileSource({ name: 'Mine', guide: 'g.example/x.xml' }, 'holiday.m3u', '', ID)).toMatchObject({
      name: 'Mine',
      epgUrl: 'http://g.example/x.xml',
    });
  });

  it('every source gets a new version-4 id', () => {
    const a = makeSource('m3u', { url: 'http://x/a.m3u' });
    const b = makeSource('m3u', { url: 'http://x/a.m3u' });
    expect(a.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(a.id).not.toBe(b.id);
  });

  it.each([
    ['', ''],
    ['  example.com:8080 ', 'http://example.com:8080'],
    ['Http://example.com', 'http://example.com'],
    ['rtmp://example.com/x', 'rtmp://example.com/x'],
  ])('web address of %j is %j', (typed, address) => {
    expect(webAddress(typed)).toBe(address);
  });
});

describe('reading a chosen playlist file', () => {
  const file = (bytes, size = bytes.length) => ({
    size,
    slice: (from, to) => new Blob([bytes.slice(from, to)]),
    text: async () => new TextDecoder().decode(bytes),
  });

  it('gives the text of a text file', async () => {
    await expect(readPlaylistText(file(new TextEncoder().encode('#EXTM3U\n#EXTINF:-1,A\nhttp://x/1.ts\n')))).resolves.toMatch(/^#EXTM3U/);
  });

  it.each([
    ['no file', undefined, NO_FILE],
    ['a picture (NUL bytes near its start)', file(Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0, 0, 0, 13])), NOT_M3U],
    ['a file beyond any playlist', file(new Uint8Array(4), MAX_FILE_BYTES + 1), TOO_LARGE],
  ])('refuses %s', async (_, chosen, message) => {
    await expect(readPlaylistText(chosen)).rejects.toThrow(message);
  });
});
