import { afterEach, describe, expect, it } from 'vitest';
import { cssUrl, generatedArtwork, pictureBackground, posterSize, setImageServiceHost } from './artwork.js';

const hues = (art) => {
  const m = /hsl\((\d+) 16% 30% \/ \.9\).*hsl\((\d+) 14% 22%\), hsl\((\d+) 16% 13%\)/.exec(art.background);
  return { a: Number(m[1]), b: Number(m[2]), a2: Number(m[3]), accent: art.accent };
};

// The rolling hash of the artwork colours, written with big integers.
function referenceHash(text) {
  let h = 0n;
  for (const ch of text) h = (h * 31n + BigInt(ch.charCodeAt(0))) % 2n ** 32n;
  return Number(h);
}

describe('generated artwork', () => {
  it.each([
    // text, hue A, hue B
    ['', 212, 212],
    ['A', 218, 212], // h 65
    ['AB', 218, 236], // h 2081
    ['😀', 242, 254], // one code point: its first unit 0xD83D
  ])('%j has hues %i and %i', (text, a, b) => {
    const art = generatedArtwork(text);
    expect(hues(art)).toEqual({ a, b, a2: a, accent: `hsl(${a} 22% 78%)` });
    expect(art.background).toBe(
      `radial-gradient(120% 90% at 20% 10%, hsl(${a} 16% 30% / .9), transparent 62%), ` +
        `linear-gradient(160deg, hsl(${b} 14% 22%), hsl(${a} 16% 13%))`,
    );
  });

  it('wraps the hash at 32 bits and always gives the same colours to the same text', () => {
    const list = [212, 218, 224, 230, 236, 242, 248, 254];
    for (const text of ['BBC One HD', 'Das Erste', 'قناة الجزيرة', 'A much longer channel name of a provider 4K']) {
      const h = referenceHash(text);
      const { a, b } = hues(generatedArtwork(text));
      expect([a, b]).toEqual([list[h % 8], list[(h >>> 3) % 8]]);
      expect(generatedArtwork(text)).toEqual(generatedArtwork(text));
    }
  });
});

describe('posterSize', () => {
  const svc = 'https://image.tmdb.org/t/p';
  it.each([
    [`${svc}/w500/abc.jpg`, 342, `${svc}/w342/abc.jpg`],
    [`${svc}/w185/abc.jpg`, 342, `${svc}/w185/abc.jpg`],
    [`${svc}/original/abc.jpg`, 1000, `${svc}/w780/abc.jpg`],
    [`${svc}/original/abc.jpg`, 185, `${svc}/w185/abc.jpg`],
    [`${svc}/w600_and_h900_bestv2/abc.jpg`, 342, `${svc}/w342/abc.jpg`],
    [`${svc}/W1280/abc.jpg`, 780, `${svc}/w780/abc.jpg`],
    [`${svc}/w92/abc.jpg`, 185, `${svc}/w92/abc.jpg`],
    [`${svc}/w500/abc.jpg`, 90, `${svc}/w92/abc.jpg`],
    ['http://image.tmdb.org/t/p/w500/a/b.jpg?x=1', 185, 'http://image.tmdb.org/t/p/w185/a/b.jpg?x=1'],
    [`${svc}/w500/`, 342, `${svc}/w500/`],
    [`${svc}/large/abc.jpg`, 342, `${svc}/large/abc.jpg`],
    ['https://image.tmdb.org/x/p/w500/abc.jpg', 342, 'https://image.tmdb.org/x/p/w500/abc.jpg'],
    ['http://127.0.0.1:8080/t/p/w500/abc.jpg', 342, 'http://127.0.0.1:8080/t/p/w500/abc.jpg'],
    ['ftp://image.tmdb.org/t/p/w500/abc.jpg', 342, 'ftp://image.tmdb.org/t/p/w500/abc.jpg'],
    ['not an address', 342, 'not an address'],
    ['', 342, ''],
    [undefined, 342, undefined],
  ])('%s at %i', (address, wanted, result) => {
    expect(posterSize(address, wanted)).toBe(result);
  });

  afterEach(() => setImageServiceHost('image.tmdb.org'));

  it('follows the configured image service', () => {
    setImageServiceHost('127.0.0.1:8080');
    expect(posterSize('http://127.0.0.1:8080/t/p/w500/abc.jpg', 342)).toBe('http://127.0.0.1:8080/t/p/w342/abc.jpg');
    expect(posterSize(`${svc}/w500/abc.jpg`, 342)).toBe(`${svc}/w500/abc.jpg`);
  });
});

describe('picture addresses in CSS', () => {
  it.each([
    ['http://127.0.0.1:8080/logo/1.png', 'url("http://127.0.0.1:8080/logo/1.png")'],
    ['HTTPS://127.0.0.1/a b.png', 'url("HTTPS://127.0.0.1/a b.png")'],
    ['data:image/png;base64,iVBORw0KGgo=', 'url("data:image/png;base64,iVBORw0KGgo=")'],
    // Nothing can end the string: quotes, backslashes and line breaks are escaped.
    ['http://127.0.0.1/a.png"), url("http://127.0.0.1/track', 'url("http://127.0.0.1/a.png%22), url(%22http://127.0.0.1/track")'],
    ['http://127.0.0.1/a\\"); color: red; x:("', 'url("http://127.0.0.1/a\\5c %22); color: red; x:(%22")'],
    ['http://127.0.0.1/a\n"b\r\f', 'url("http://127.0.0.1/a\\a %22b\\d \\c ")'],
    ["http://127.0.0.1/it's.png", 'url("http://127.0.0.1/it\'s.png")'],
    // Only web and inline picture addresses are taken.
    ['javascript:alert(1)', null],
    ['data:text/html,<b>x</b>', null],
    ['/relative/logo.png', null],
    ['file:///etc/passwd', null],
    [' http://127.0.0.1/lead.png', null],
    ['', null],
    [undefined, null],
    [42, null],
  ])('%j', (address, css) => {
    expect(cssUrl(address)).toBe(css);
  });

  it('a rejected picture gives the generated artwork instead', () => {
    expect(pictureBackground('javascript:1', 'Das Erste')).toEqual({ background: generatedArtwork('Das Erste').background });
    expect(pictureBackground('http://127.0.0.1/p.png', 'x')).toEqual({ backgroundImage: 'url("http://127.0.0.1/p.png")' });
  });
});
