import { describe, expect, it, vi } from 'vitest';
import { cyrb53 } from './cyrb53.js';
import { M3uParser, NOT_M3U, parseM3uResponse, parseM3uText, withoutVolatileKeys } from './m3u.js';

// The published hash, written out again from its description with BigInt so
// that it shares no code with the module under test.
function referenceCyrb53(text) {
  const M = 0xffffffffn;
  const mul = (a, b) => (a * b) & M;
  let h1 = 3735928559n;
  let h2 = 1103547991n;
  for (let i = 0; i < text.length; i++) {
    const c = BigInt(text.charCodeAt(i));
    h1 = mul(h1 ^ c, 2654435761n);
    h2 = mul(h2 ^ c, 1597334677n);
  }
  h1 = mul(h1 ^ (h1 >> 16n), 2246822507n);
  h1 = h1 ^ mul(h2 ^ (h2 >> 13n), 3266489909n);
  h2 = mul(h2 ^ (h2 >> 16n), 2246822507n);
  h2 = h2 ^ mul(h1 ^ (h1 >> 13n), 3266489909n);
  return ((h2 & 2097151n) * 4294967296n + h1).toString(36);
}

describe('cyrb53', () => {
  it.each(['', 'a', 'http://p.tv/live/u/p/1.ts', 'é😀 mixed ünïcödé', 'x'.repeat(10000)])('matches the reference for %j', (text) => {
    expect(cyrb53(text)).toBe(referenceCyrb53(text));
  });

  it('matches the reference over many generated addresses', () => {
    for (let i = 0; i < 2000; i++) {
      const text = `http://host${i % 7}.tv:${8000 + i}/live/user/pass/${i * 7919}.ts?x=${String.fromCharCode(i)}`;
      expect(cyrb53(text)).toBe(referenceCyrb53(text));
    }
  });
});

describe('withoutVolatileKeys', () => {
  it.each([
    ['http://p.tv/a.ts', 'http://p.tv/a.ts'],
    ['http://p.tv/a.ts?token=1', 'http://p.tv/a.ts'],
    ['http://p.tv/a.ts?TOKEN=1&region=de&Sig=2&e=3&exp=4', 'http://p.tv/a.ts?region=de'],
    ['http://p.tv/a.ts?auth&md5=a&expires=1&signature=2&wmsAuthSign=3&hdnts=4', 'http://p.tv/a.ts'],
    ['http://p.tv/a.ts?region=de&tokens=1', 'http://p.tv/a.ts?region=de&tokens=1'],
    ['http://p.tv/a.ts?a=1=token', 'http://p.tv/a.ts?a=1=token'],
    // empty pairs alone leave no "?", so these share the id of the bare address
    ['http://127.0.0.1/b?&token=1', 'http://127.0.0.1/b'],
    ['http://127.0.0.1/b?token=1&&sig=2&', 'http://127.0.0.1/b'],
    ['http://127.0.0.1/b?', 'http://127.0.0.1/b'],
    ['http://127.0.0.1/b?&region=de&token=1', 'http://127.0.0.1/b?&region=de'],
  ])('%s', (address, want) => {
    expect(withoutVolatileKeys(address)).toBe(want);
  });
});

const id = (address) => `u${cyrb53(withoutVolatileKeys(address))}`;

const PLAYLIST = [
  '#EXTM3U x-tvg-url="http://p.tv/guide.xml" url-tvg="http://p.tv/other.xml"',
  '#EXTM3U x-tvg-url="http://p.tv/second-header.xml"',
  '#EXTINF:-1 tvg-id="bbc1.uk" tvg-name="BBC, One" tvg-logo="http://p.tv/l.png" group-title="UK | NEWS" catchup-days="7",UK: BBC ONE',
  'http://p.tv/live/1.ts?token=a',
  '#EXTINF:-1 tvg-id="" tvg-logo="" timeshift="2" GROUP-TITLE="UK | NEWS",UK: BBC ONE (backup)',
  'http://p.tv/live/1.ts?token=b',
  '#EXTINF:-1 catchup-days="0" timeshift="5",Third copy',
  '#EXTGRP:Ignored, replaced below',
  '#EXTGRP: Extra Group ',
  'http://p.tv/live/1.ts',
  '#EXTINF:-1 group-title="VODKA" catchup-days="abc",Vodka TV',
  'http://p.tv/live/1.ts?region=de',
  '#EXTINF:-1 group-title="Movies | Drama" tvg-id="not-for-films" catchup-days="3",Film by group',
  'http://p.tv/vod/2.ts',
  '#EXTINF:-1 tvg-name="By attribute",',
  'http://p.tv/vod/3.MKV?sig=x',
  '#EXTINF:-1 group-title="Films"',
  'http://p.tv/vod/4.avi',
  '#EXTINF:-1,Dropped: no address before the next entry',
  '#EXTINF:-1 group-title="Films",Kept',
  '#EXT-X-SOMETHING:ignored',
  '',
  'http://p.tv/vod/5.mov',
  'http://p.tv/orphan-address.ts',
].join('\n');

describe('M3uParser', () => {
  const library = parseM3uText(PLAYLIST);
  const [first, second, third, vodka, filmByGroup, byAttribute, untitled, kept] = library.items;

  it('takes the guide address from the first header only', () => {
    expect(library.epgUrl).toBe('http://p.tv/guide.xml');
    expect(parseM3uText('#EXTM3U url-tvg="http://p.tv/u.xml"\n').epgUrl).toBe('http://p.tv/u.xml');
    expect(parseM3uText('#EXTM3U x-tvg-url="" url-tvg=""\n').epgUrl).toBeUndefined();
  });

  it.each([
    ['several guides: the first http(s) address', 'x-tvg-url="http://127.0.0.1/a.xml,http://127.0.0.1/b.xml"', 'http://127.0.0.1/a.xml'],
    ['blanks around the commas', 'x-tvg-url=" http://127.0.0.1/a.xml.gz , https://127.0.0.1/b.xml"', 'http://127.0.0.1/a.xml.gz'],
    ['non-addresses before it are passed over', 'x-tvg-url="guide.xml,ftp://127.0.0.1/g.xml,HTTPS://127.0.0.1/c.xml"', 'HTTPS://127.0.0.1/c.xml'],
    ['an address that does not parse is passed over', 'x-tvg-url="http://[bad,http://127.0.0.1/d.xml"', 'http://127.0.0.1/d.xml'],
    ['none in x-tvg-url: url-tvg', 'x-tvg-url="guide.xml" url-tvg="http://127.0.0.1/u.xml,http://127.0.0.1/v.xml"', 'http://127.0.0.1/u.xml'],
    ['none at all: the value as written', 'x-tvg-url="guide.xml"', 'guide.xml'],
  ])('guide address: %s', (_, attrs, want) => {
    expect(parseM3uText(`#EXTM3U ${attrs}\n`).epgUrl).toBe(want);
  });

  it('makes one item per address that follows an entry', () => {
    expect(library.items.map((i) => i.name)).toEqual([
      'UK: BBC ONE',
      'UK: BBC ONE (backup)',
      'Third copy',
      'Vodka TV',
      'Film by group',
      'By attribute',
      'Untitled',
      'Kept',
    ]);
  });

  it('numbers repeats of one address id with "~n", ignoring volatile keys', () => {
    const base = id('http://p.tv/live/1.ts');
    expect([first.id, second.id, third.id]).toEqual([base, `${base}~1`, `${base}~2`]);
    expect(vodka.id).toBe(id('http://p.tv/live/1.ts?region=de'));
    expect(vodka.id).not.toBe(base);
    expect(byAttribute.id).toBe(id('http://p.tv/vod/3.MKV'));
  });

  it('reads the full record of a live entry', () => {
    expect(first).toEqual({
      id: first.id,
      type: 'live',
      name: 'UK: BBC ONE',
      logo: 'http://p.tv/l.png',
      categoryId: 'live:UK | NEWS',
      url: 'http://p.tv/live/1.ts?token=a',
      epgId: 'bbc1.uk',
      catchupDays: 7,
    });
    expect(second).toEqual({
      id: second.id,
      type: 'live',
      name: 'UK: BBC ONE (backup)',
      categoryId: 'live:UK | NEWS',
      url: 'http://p.tv/live/1.ts?token=b',
      catchupDays: 2,
    });
  });

  it.each([
    ['catch-up days 0 falls back to nothing, not to timeshift', () => third, { catchupDays: undefined, categoryId: 'live:Extra Group' }],
    ['unreadable catch-up days are absent', () => vodka, { catchupDays: undefined, type: 'live', categoryId: 'live:VODKA' }],
    ['a group that begins with Movies makes a film with only the common fields', () => filmByGroup, { type: 'movie', epgId: undefined, catchupDays: undefined }],
    ['a film address followed by a query makes a film', () => byAttribute, { type: 'movie', categoryId: 'movie:Uncategorised', name: 'By attribute' }],
    ['an entry without a comma is Untitled', () => untitled, { type: 'movie', categoryId: 'movie:Films' }],
    ['a .mov address is a film', () => kept, { type: 'movie', categoryId: 'movie:Films' }],
  ])('%s', (_, item, want) => {
    const got = item();
    for (const [k, v] of Object.entries(want)) expect(got[k], k).toBe(v);
  });

  it('lists categories in order of first appearance, one per type and group', () => {
    expect(library.categories).toEqual([
      { id: 'live:UK | NEWS', name: 'UK | NEWS', type: 'live' },
      { id: 'live:Extra Group', name: 'Extra Group', type: 'live' },
      { id: 'live:VODKA', name: 'VODKA', type: 'live' },
      { id: 'movie:Movies | Drama', name: 'Movies | Drama', type: 'movie' },
      { id: 'movie:Uncategorised', name: 'Uncategorised', type: 'movie' },
      { id: 'movie:Films', name: 'Films', type: 'movie' },
    ]);
  });

  it.each([
    ['a quoted comma', '#EXTINF:-1 tvg-name="A, B" group-title="G",Real title', 'Real title'],
    ['quotes in the title', '#EXTINF:-1 tvg-id="x",Say "hi, there"', 'Say "hi, there"'],
    ['an unclosed quote', '#EXTINF:-1 tvg-name="A, B', 'Untitled'],
    ['blanks around the title', '#EXTINF:-1,   Spaced   ', 'Spaced'],
    ['an empty title and no tvg-name', '#EXTINF:-1,', ''],
  ])('titles: %s', (_, line, want) => {
    expect(parseM3uText(`${line}\nhttp://p.tv/1.ts\n`).items[0].name).toBe(want);
  });

  it.each([
    ['no header but entries', '#EXTINF:-1,A\nhttp://p.tv/1.ts', 1],
    ['a header and nothing else', '#EXTM3U', 0],
    ['a header after a byte order mark', '\uFEFF#EXTM3U\n#EXTINF:-1,A\nhttp://p.tv/1.ts', 1],
  ])('accepts %s', (_, text, count) => {
    expect(parseM3uText(text).items).toHaveLength(count);
  });

  it.each([
    ['an empty text', ''],
    ['plain addresses', 'http://p.tv/1.ts\nhttp://p.tv/2.ts\n'],
    ['an HTML page', '<!DOCTYPE html><html><body>#EXTM3U is not at a line start</body></html>'],
    ['a lower-case marker', '#extm3u\n#extinf:-1,A\nhttp://p.tv/1.ts'],
  ])('refuses %s', (_, text) => {
    expect(() => parseM3uText(text)).toThrow(NOT_M3U);
  });

  it('reads CRLF line ends like LF', () => {
    expect(parseM3uText(PLAYLIST.replace(/\n/g, '\r\n'))).toEqual(library);
  });

  // A line of hostile length must cost time in proportion to its length (the
  // attribute search took seconds on 100,000 name characters before).
  it.each([
    ['a header', '#EXTM3U ', '\n'],
    ['an entry', '#EXTM3U\n#EXTINF:-1 ', ' tvg-id="c1",Name\nhttp://p.tv/1\n'],
  ])('reads the attributes of %s with a very long run of name characters', (_, head, tail) => {
    const started = performance.now();
    const got = parseM3uText(`${head}${'a'.repeat(100000)}${tail}`);
    expect(performance.now() - started).toBeLessThan(1000);
    expect(got.items.map((i) => i.epgId)).toEqual(tail.includes('c1') ? ['c1'] : []);
  });

  it('reads an attribute whose name follows other name characters only as a whole', () => {
    const [item] = parseM3uText('#EXTINF:-1 xtvg-id="a" tvg-id="b" group-title="G",N\nhttp://p.tv/1\n').items;
    expect(item).toMatchObject({ epgId: 'b', categoryId: 'live:G' });
  });

  it('gives the same result for pieces split anywhere', () => {
    for (let at = 0; at <= PLAYLIST.length; at++) {
      const parser = new M3uParser();
      parser.push(PLAYLIST.slice(0, at));
      parser.push(PLAYLIST.slice(at));
      expect(parser.end(), `split at ${at}`).toEqual(library);
    }
    for (const size of [1, 2, 3, 7]) {
      const parser = new M3uParser();
      for (let i = 0; i < PLAYLIST.length; i += size) parser.push(PLAYLIST.slice(i, i + size));
      expect(parser.end(), `pieces of ${size}`).toEqual(library);
    }
  });
});

function byteStream(bytes, cuts) {
  let i = 0;
  const bounds = [0, ...cuts, bytes.length];
  return new ReadableStream({
    pull(c) {
      if (i + 1 >= bounds.length) return c.close();
      c.enqueue(bytes.slice(bounds[i], bounds[i + 1]));
      i++;
    },
  });
}

describe('parseM3uResponse', () => {
  const text = '#EXTM3U\n#EXTINF:-1 group-title="Ünïcödé 📺",Café 😀 Ελληνικά\nhttp://p.tv/é.ts\n';
  const bytes = new TextEncoder().encode(text);
  const whole = parseM3uText(text);

  it('decodes pieces split inside a character and reports bytes after each piece', async () => {
    for (let at = 1; at < bytes.length; at++) {
      const seen = [];
      const got = await parseM3uResponse(new Response(byteStream(bytes, [at])), (n) => seen.push(n));
      expect(got, `split at byte ${at}`).toEqual(whole);
      expect(seen).toEqual([at, bytes.length]);
    }
  });

  it('parses a body without pieces in 1 MiB slices, yielding between them', async () => {
    const line = '#EXTINF:-1 group-title="G",Name\nhttp://p.tv/x.ts\n';
    const big = '#EXTM3U\n' + line.repeat(Math.ceil(2.5 * 1048576 / line.length));
    const response = { body: null, text: async () => big };
    const onProgress = vi.fn();
    const timeout = vi.spyOn(globalThis, 'setTimeout');
    const got = await parseM3uResponse(response, onProgress);
    expect(onProgress).toHaveBeenCalledWith(big.length);
    expect(got.items).toHaveLength(Math.ceil(2.5 * 1048576 / line.length));
    expect(timeout.mock.calls.filter(([, ms]) => ms === 0)).toHaveLength(2);
    timeout.mockRestore();
  });
});

describe('a playlist relayed by the helper', () => {
  // The stream proxy writes every address line as "{prefix}?url={form-encoded address}".
  const relayed = [
    '#EXTM3U',
    '#EXTINF:-1,One',
    '/proxy/tok?url=http%3A%2F%2Fp.tv%2Flive%2F1.ts%3Ftoken%3Da%26b%3Dc+d',
    '#EXTINF:-1,Other helper',
    '/proxy/old?url=http%3A%2F%2Fp.tv%2Flive%2F2.ts',
    '#EXTINF:-1,Plain',
    'http://p.tv/live/3.ts',
  ].join('\n');

  it.each([
    ['the page helper', '/proxy/tok'],
    ['the absolute helper of a worker', 'http://127.0.0.1:47130/proxy/tok'],
  ])('gives the provider addresses and their ids back with %s', (_, helper) => {
    const { items } = parseM3uText(relayed, helper);
    expect(items.map((i) => i.url)).toEqual([
      'http://p.tv/live/1.ts?token=a&b=c d',
      '/proxy/old?url=http%3A%2F%2Fp.tv%2Flive%2F2.ts',
      'http://p.tv/live/3.ts',
    ]);
    expect(items[0].id).toBe(id('http://p.tv/live/1.ts?b=c d'));
  });

  it('gives an address line written with an upper-case scheme one address and id, from a file or relayed', () => {
    const file = ['#EXTM3U', '#EXTINF:-1,Loud', 'HTTP://127.0.0.1:8080/Live/U/P/7.ts', '#EXTINF:-1,Secure', 'Https://127.0.0.1/a.m3u8'];
    // The relay writes the scheme in lower case and leaves the rest as written.
    const viaHelper = [
      '#EXTM3U',
      '#EXTINF:-1,Loud',
      '/proxy/tok?url=http%3A%2F%2F127.0.0.1%3A8080%2FLive%2FU%2FP%2F7.ts',
      '#EXTINF:-1,Secure',
      '/proxy/tok?url=https%3A%2F%2F127.0.0.1%2Fa.m3u8',
    ];
    const fromFile = parseM3uText(file.join('\n')).items;
    const relayedItems = parseM3uText(viaHelper.join('\n'), '/proxy/tok').items;
    expect(fromFile.map((i) => i.url)).toEqual(['http://127.0.0.1:8080/Live/U/P/7.ts', 'https://127.0.0.1/a.m3u8']);
    expect(relayedItems.map((i) => [i.url, i.id])).toEqual(fromFile.map((i) => [i.url, i.id]));
  });

  it('keeps every line as written without a helper', () => {
    expect(parseM3uText(relayed).items[0].url).toBe('/proxy/tok?url=http%3A%2F%2Fp.tv%2Flive%2F1.ts%3Ftoken%3Da%26b%3Dc+d');
  });
});
