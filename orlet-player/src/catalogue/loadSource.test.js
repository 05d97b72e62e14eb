// Whole M3U catalogues from the real test provider, and the bad input the
// clients must survive: each gives its error or skips the entry, and provider
// text stays text.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startProvider } from '../../test/testProvider.js';
import { loadSource } from './loadSource.js';
import { NOT_M3U } from './m3u.js';
import { downloadGuide } from './xmltv.js';

let provider;
beforeAll(async () => {
  provider = await startProvider();
});
afterAll(() => provider?.stop());

const plainFetch = (address) => fetch(address);
const m3u = (path, extra = {}) => ({ kind: 'm3u', id: 's1', name: 'P', url: `${provider.origin}${path}`, ...extra });

describe('loadSource', () => {
  it('loads an M3U address as it streams in, with the guide of its header', async () => {
    const bytes = [];
    const { library } = await loadSource(m3u('/playlist/basic.m3u'), plainFetch, 'ts', (n) => bytes.push(n));
    expect(library.epgUrl).toBe(`${provider.origin}/epg/guide.xml`);
    expect(library.items.map((i) => i.id.replace(/^u[0-9a-z]+/, 'u*'))).toEqual([
      'u*', 'u*', 'u*~1', 'u*~2', 'u*', 'u*', 'u*', 'u*', 'u*', 'u*',
    ]);
    expect(library.items.map((i) => [i.name, i.type])).toEqual([
      ['UK: BBC ONE HD', 'live'],
      ['DE: RTL', 'live'],
      ['DE: RTL (backup)', 'live'],
      ['DE: RTL (third)', 'live'],
      ['DE: RTL (other region)', 'live'],
      ['FR: NEWS', 'live'],
      ['Vodka Channel', 'live'],
      ['Named by attribute', 'movie'],
      ['Untitled', 'movie'],
      ['DE: SPORT 1 (replaces the entry above)', 'live'],
    ]);
    expect(library.items[5].categoryId).toBe('live:FR | INFO');
    expect(bytes.at(-1)).toBeGreaterThan(1000);
  });

  it('reads CRLF line ends as LF, and the source guide replaces the header one', async () => {
    const lf = await loadSource(m3u('/playlist/basic.m3u'), plainFetch, 'ts');
    const crlf = await loadSource(m3u('/playlist/basic.m3u?crlf=1', { epgUrl: 'http://mine/guide.xml' }), plainFetch, 'ts');
    expect(crlf.library.items).toEqual(lf.library.items);
    expect(crlf.library.epgUrl).toBe('http://mine/guide.xml');
  });

  it('parses a file source from its text', async () => {
    const { library } = await loadSource(
      { kind: 'm3u-file', id: 'f', name: 'list.m3u', text: '#EXTM3U\n#EXTINF:-1,A\nhttp://p.tv/a.ts\n', epgUrl: 'http://g' },
      undefined,
      'ts',
    );
    expect(library.items.map((i) => i.name)).toEqual(['A']);
    expect(library.epgUrl).toBe('http://g');
  });

  it('fails with the status of a refused download', async () => {
    await expect(loadSource(m3u('/status/404'), plainFetch, 'ts')).rejects.toThrow('Could not download the playlist (404).');
  });
});

describe('bad input', () => {
  it('a playlist of random bytes is no M3U playlist', async () => {
    await expect(loadSource(m3u('/playlist/random.m3u?bytes=300000'), plainFetch, 'ts')).rejects.toThrow(NOT_M3U);
  });

  it('an M3U with 1 MiB lines keeps its entries', async () => {
    const { library } = await loadSource(m3u('/playlist/longlines.m3u?mb=4'), plainFetch, 'ts');
    expect(library.items.map((i) => i.name)).toEqual(['Before', 'After']);
  });

  it('provider markup stays text, and no address is rewritten', async () => {
    const { library } = await loadSource(m3u('/playlist/evil.m3u'), plainFetch, 'ts');
    expect(library.categories[0].name).toBe('<img src=x onerror=window.__evil=2>');
    expect(library.items[0]).toMatchObject({
      name: '<script>window.__evil=3</script>',
      logo: 'javascript:window.__evil=1',
      url: 'javascript:window.__evil=4',
    });
    expect(library.items[1].name).toBe('<b onmouseover="window.__evil=5">bold</b>');
  });

  it('a guide of 20,000 unclosed programmes reads as empty without hanging', async () => {
    const guide = await downloadGuide(`${provider.origin}/epg/unclosed.xml?n=20000`, plainFetch);
    expect(guide.size).toBe(0);
  });

  it('the small guide, plain and gzipped, reads the same', async () => {
    const plain = await downloadGuide(`${provider.origin}/epg/guide.xml`, plainFetch);
    const gz = await downloadGuide(`${provider.origin}/epg/guide.xml.gz`, plainFetch);
    expect(gz.get('bbc1.uk')).toHaveLength(76);
    // The two answers were made moments apart: compare everything but the times.
    const shape = (g) => [...g].map(([k, list]) => [k, list.map((p) => p.title)]);
    expect(shape(gz)).toEqual(shape(plain));
    expect(gz.get('forms.test').map((p) => p.title)).toEqual([
      '&lt;b&gt; one level <script>alert(1)</script>',
      'Minutes & <no> offset',
    ]);
  });
});
