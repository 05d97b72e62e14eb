// The test provider's catalogues for the browse screens, read by the page's
// own clients: the real-looking "browse" account (groups, pictures on the
// provider's own address, guides for some channels, catch-up, seasons) and
// the "huge" account, whose lists and guide are made as they are sent.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { downloadGuide } from '../src/catalogue/xmltv.js';
import { XtreamClient } from '../src/catalogue/xtream.js';
import { startProvider } from './testProvider.js';

let provider;
beforeAll(async () => {
  provider = await startProvider();
});
afterAll(async () => {
  await provider?.stop();
});

const account = (username) => new XtreamClient({ server: provider.origin, username, password: 'secret' }, (a) => fetch(a), 'ts');
const HOUR = 3600000;

describe('the browse account', () => {
  it('channels in prefixed groups, with and without pictures, guide ids and catch-up', async () => {
    const client = account('browse');
    await client.login();
    const { categories, items } = await client.loadPart('live');
    expect(categories.map((c) => c.name)).toContain('AR | الأخبار');
    expect(items).toHaveLength(31);
    const pictures = items.map((c) => c.logo).filter(Boolean);
    expect(pictures.length).toBeGreaterThan(20);
    expect(items.length - pictures.length).toBeGreaterThan(4);
    // Pictures are on the provider's own address, two of them failing.
    expect(pictures.every((p) => p.startsWith(`${provider.origin}/`))).toBe(true);
    const statuses = await Promise.all(pictures.map(async (p) => (await fetch(p)).status));
    expect(statuses.filter((s) => s !== 200)).toEqual([404, 404]);
    expect(items.filter((c) => c.catchupDays).map((c) => c.id)).toEqual(['l1001', 'l1002', 'l1006', 'l1011', 'l1021', 'l1031', 'l1032', 'l1051']);
    expect(items.find((c) => c.id === 'l1092').name).toBe('כאן 11 חדשות');
  });

  it('a guide around now for some channels and none for others', async () => {
    const client = account('browse');
    const guide = await downloadGuide(client.epgUrl(), (a) => fetch(a));
    const now = Date.now();
    const bbc = guide.get('bbc1.uk');
    expect(bbc.some((p) => p.start <= now && now < p.stop)).toBe(true);
    expect(bbc[0].start).toBeLessThan(now - 24 * HOUR);
    expect(bbc.at(-1).stop).toBeGreaterThan(now + 12 * HOUR);
    expect(guide.has('ntv.de')).toBe(false);
    expect(guide.get('aljazeera.ar')[0].title).toMatch(/[\u0600-\u06ff]/);
  });

  it('series with several seasons, sent last season first, read in order; films with posters, one failing', async () => {
    const client = account('browse');
    const episodes = await client.episodes(3001);
    expect(episodes).toHaveLength(26);
    expect([...new Set(episodes.map((e) => e.season))]).toEqual([1, 2, 3]);
    expect(episodes[10]).toMatchObject({ id: '3001201', season: 2, episode: 1, url: `${provider.origin}/series/browse/secret/3001201.mp4` });
    expect(await client.episodes(3006)).toEqual([]);
    const { items } = await client.loadPart('movie');
    const posters = items.map((f) => f.logo).filter(Boolean);
    const broken = await Promise.all(
      posters.map(async (p) => {
        const type = (await fetch(p)).headers.get('content-type');
        return type.startsWith('image/svg') ? null : p;
      }),
    );
    expect(broken.filter(Boolean)).toEqual([`${provider.origin}/t/p/w500/bad.png`]);
  });
});

describe('the huge account', () => {
  it('50,000 channels, 200,000 films and 20,000 series, with bitmap pictures', { timeout: 60000 }, async () => {
    const client = account('huge');
    await client.login();
    const [live, movie, series] = await Promise.all(['live', 'movie', 'series'].map((p) => client.loadPart(p)));
    expect([live.items.length, movie.items.length, series.items.length]).toEqual([50000, 200000, 20000]);
    expect([live.categories.length, movie.categories.length, series.categories.length]).toEqual([200, 100, 50]);
    expect(new Set(movie.items.map((f) => f.id)).size).toBe(200000);
    const logo = await fetch(live.items.find((c) => c.logo).logo);
    expect(logo.headers.get('content-type')).toBe('image/png');
    expect([...new Uint8Array(await logo.arrayBuffer()).slice(0, 4)]).toEqual([0x89, 0x50, 0x4e, 0x47]);
    expect((await client.episodes(series.items[5].seriesId)).length).toBe(24);
  });

  it('a guide of 500,000 programmes over the 50,000 channels, around now', { timeout: 60000 }, async () => {
    const guide = await downloadGuide(account('huge').epgUrl(), (a) => fetch(a));
    expect(guide.size).toBe(50000);
    let programmes = 0;
    for (const list of guide.values()) programmes += list.length;
    expect(programmes).toBe(500000);
    const now = Date.now();
    expect(guide.get('h49999').some((p) => p.start <= now && now < p.stop)).toBe(true);
  });
});
