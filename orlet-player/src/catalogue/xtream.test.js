// The Xtream client against the real test provider (testkit/provider).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startProvider } from '../../test/testProvider.js';
import { NOT_A_LIST, WRONG_LOGIN, XtreamClient } from './xtream.js';

let provider;
beforeAll(async () => {
  provider = await startProvider();
});
afterAll(() => provider?.stop());

const client = (username, ext = 'ts', password = 'secret') =>
  new XtreamClient({ kind: 'xtream', server: provider.origin, username, password }, undefined, ext);

describe('XtreamClient addresses', () => {
  it.each([
    ['p.tv:8080/', 'http://p.tv:8080'],
    ['https://p.tv///', 'https://p.tv'],
    ['http://p.tv/panel', 'http://p.tv/panel'],
    // a scheme typed in capitals is a scheme, written the way the helper takes it
    ['Http://127.0.0.1:8080/', 'http://127.0.0.1:8080'],
    ['HTTPS://127.0.0.1/Panel', 'https://127.0.0.1/Panel'],
    ['hTtP://127.0.0.1', 'http://127.0.0.1'],
  ])('server %j has the base %j', (server, base) => {
    expect(new XtreamClient({ server, username: 'u', password: 'p' }).base).toBe(base);
  });

  it('writes stream and guide addresses with the credentials encoded', () => {
    const c = new XtreamClient({ server: 'p.tv', username: 'a b&c', password: 'p/w?#' }, undefined, 'ts');
    expect(c.liveExt).toBe('ts');
    expect(c.path('live', 7, 'ts')).toBe('http://p.tv/live/a%20b%26c/p%2Fw%3F%23/7.ts');
    expect(c.epgUrl()).toBe('http://p.tv/xmltv.php?username=a+b%26c&password=p%2Fw%3F%23');
    expect(new XtreamClient({ server: 'p.tv', username: 'u', password: 'p' }).liveExt).toBe('m3u8');
  });
});

describe('XtreamClient.login', () => {
  it('reads expiry, connections and time zone of an active account', async () => {
    const c = client('alice');
    const before = Date.now();
    const { expires, maxConnections } = await c.login();
    expect(expires).toBeInstanceOf(Date);
    expect(expires.getTime()).toBeGreaterThan(before + 29 * 86400000);
    expect(expires.getTime() % 1000).toBe(0);
    expect(maxConnections).toBe(3);
    expect([c.timezone, c.maxConnections, c.liveExt]).toEqual(['Europe/Berlin', 3, 'ts']);
  });

  it.each([
    ['both formats allowed keep ts', 'alice', 'ts', 'ts'],
    ['only m3u8 allowed switches to m3u8', 'm3u8only', 'ts', 'm3u8'],
    ['an empty list allows any', 'anyfmt', 'ts', 'ts'],
    ['the preference m3u8 stays when allowed', 'm3u8only', 'm3u8', 'm3u8'],
    ['numbers sent as texts', 'strings', 'ts', 'ts'],
  ])('%s', async (_, user, preferred, want) => {
    const c = client(user, preferred);
    const { maxConnections } = await c.login();
    expect(c.liveExt).toBe(want);
    expect(maxConnections).toBe(3);
  });

  it.each([
    ['a wrong password', 'alice', 'nope', WRONG_LOGIN],
    ['an unknown user', 'nobody', 'secret', WRONG_LOGIN],
    ['an expired account', 'expired', 'secret', 'Account is Expired.'],
    ['an HTML page instead of JSON', 'html', 'secret', SyntaxError],
  ])('fails for %s', async (_, user, password, want) => {
    await expect(client(user, 'ts', password).login()).rejects.toThrow(want);
  });
});

const ALICE_LIVE = (base) => [
  {
    id: 'l101', type: 'live', name: 'UK: BBC ONE HD', logo: `${base}/logo/bbc1.png`, categoryId: 'live:1',
    url: `${base}/live/alice/secret/101.ts`, epgId: 'bbc1.uk', streamId: 101, catchupDays: 7,
  },
  { id: 'l102', type: 'live', name: 'DE: SPORT 1', categoryId: 'live:2', url: `${base}/live/alice/secret/102.ts`, epgId: 'sport1.de', streamId: 102, catchupDays: 1 },
  { id: 'l103', type: 'live', name: 'DE: RTL', categoryId: 'live:2', url: `${base}/live/alice/secret/103.ts`, streamId: 103 },
];

describe('XtreamClient.loadPart', () => {
  it('loads the live part with categories in the provider order and reports bytes', async () => {
    const c = client('alice');
    const bytes = [];
    const { categories, items } = await c.loadPart('live', (n) => bytes.push(n));
    expect(categories).toEqual([
      { id: 'live:1', name: 'UK | NEWS', type: 'live' },
      { id: 'live:2', name: 'DE | SPORT', type: 'live' },
    ]);
    expect(items).toEqual(ALICE_LIVE(provider.origin));
    expect(bytes.length).toBeGreaterThan(0);
    const raw = await fetch(`${provider.origin}/player_api.php?username=alice&password=secret&action=get_live_streams`);
    expect(bytes.at(-1)).toBe((await raw.arrayBuffer()).byteLength);
  });

  it('reads the same records when every number is a text', async () => {
    const { items } = await client('strings').loadPart('live');
    expect(items.map((i) => i.url.replace('/strings/', '/alice/'))).toEqual(ALICE_LIVE(provider.origin).map((i) => i.url));
    expect(items.map((i) => [i.id, i.streamId, i.catchupDays])).toEqual([['l101', 101, 7], ['l102', 102, 1], ['l103', 103, undefined]]);
  });

  it('loads films with extension, rating and TMDB id rules', async () => {
    const { categories, items } = await client('alice').loadPart('movie');
    const base = `${provider.origin}/movie/alice/secret`;
    expect(categories).toEqual([{ id: 'movie:10', name: 'MOVIES | ACTION', type: 'movie' }]);
    expect(items).toEqual([
      { id: 'm201', type: 'movie', name: 'THE LORD OF THE RINGS (2001)', logo: `${provider.origin}/poster/201.jpg`, categoryId: 'movie:10', url: `${base}/201.mkv`, year: '2001', rating: '8.8', tmdb: 120 },
      { id: 'm202', type: 'movie', name: 'NO EXTENSION', categoryId: 'movie:10', url: `${base}/202.mp4`, tmdb: 603 },
      { id: 'm203', type: 'movie', name: 'BAD TMDB', categoryId: 'movie:10', url: `${base}/203.mp4` },
    ]);
  });

  it('loads series without addresses', async () => {
    const { items } = await client('alice').loadPart('series');
    expect(items).toEqual([
      { id: 's301', type: 'series', name: 'DARK', logo: `${provider.origin}/cover/301.jpg`, categoryId: 'series:20', seriesId: 301, plot: 'A missing child.' },
      { id: 's302', type: 'series', name: 'EMPTY SHOW', categoryId: 'series:20', seriesId: 302 },
    ]);
  });

  it.each(['live', 'movie', 'series'])('counts null lists as empty (%s)', async (part) => {
    expect(await client('nulls').loadPart(part)).toEqual({ categories: [], items: [] });
  });

  it.each([
    ['a JSON object where a list belongs', 'object', 'secret', NOT_A_LIST],
    ['an HTML page', 'html', 'secret', SyntaxError],
    ['a refusal', 'alice', 'wrong', 'Server answered 401'],
  ])('fails the part for %s', async (_, user, password, want) => {
    await expect(client(user, 'ts', password).loadPart('live', () => {})).rejects.toThrow(want);
  });

  it('keeps provider text as it came, markup included', async () => {
    const { categories, items } = await client('evil').loadPart('live');
    expect(categories[0].name).toBe('<img src=x onerror="window.__evil=3">');
    expect(items[0]).toMatchObject({ name: '<script>window.__evil = 1</script>', logo: 'javascript:window.__evil=2' });
  });
});

describe('XtreamClient.episodes', () => {
  it('lists episodes sorted by season and episode', async () => {
    const c = client('alice');
    const base = `${provider.origin}/series/alice/secret`;
    expect(await c.episodes(301)).toEqual([
      { id: '3001', season: 1, episode: 1, title: 'Dark S01E01', url: `${base}/3001.mp4` },
      { id: '3002', season: 1, episode: 2, title: 'Dark S01E02', url: `${base}/3002.mp4` },
      { id: '3003', season: 1, episode: 3, title: 'Dark S01E03', url: `${base}/3003.mp4` },
      { id: '3012', season: 2, episode: 1, title: 'Dark S02E01', url: `${base}/3012.mkv`, tmdb: 9002 },
    ]);
  });

  it('gives no episodes for a series without them', async () => {
    expect(await client('alice').episodes(302)).toEqual([]);
    expect(await client('strings').episodes(999)).toEqual([]);
  });
});

describe('XtreamClient.catchupUrl', () => {
  const at = (iso) => Date.parse(iso);
  it.each([
    ['no zone: UTC', undefined, '2024-01-15T21:30:00Z', 60, '60/2024-01-15:21-30'],
    ['one hour ahead of UTC', 'Europe/Berlin', '2024-01-15T21:30:00Z', 45, '45/2024-01-15:22-30'],
    ['summer time', 'Europe/Berlin', '2024-07-01T21:30:00Z', 30, '30/2024-07-01:23-30'],
    ['past midnight writes hour 00', 'Europe/Berlin', '2024-01-15T23:10:00Z', 30, '30/2024-01-16:00-10'],
    ['behind UTC, the day before', 'America/New_York', '2024-01-15T03:00:00Z', 30, '30/2024-01-14:22-00'],
    ['a half-hour zone', 'Asia/Kolkata', '2024-01-15T21:30:00Z', 30, '30/2024-01-16:03-00'],
    ['rounded minutes', 'UTC', '2024-01-15T21:30:00Z', 90.4, '90/2024-01-15:21-30'],
    ['a stop before the start gives 1 minute', 'UTC', '2024-01-15T21:30:00Z', -5, '1/2024-01-15:21-30'],
  ])('%s', (_, zone, startIso, minutes, want) => {
    const c = new XtreamClient({ server: 'p.tv', username: 'u s', password: 'p' }, undefined, 'ts');
    c.timezone = zone;
    const start = at(startIso);
    expect(c.catchupUrl(77, start, start + minutes * 60000)).toBe(`http://p.tv/timeshift/u%20s/p/${want}/77.ts`);
  });

  it('fails for a zone the date formatting does not know', () => {
    const c = new XtreamClient({ server: 'p.tv', username: 'u', password: 'p' });
    c.timezone = 'Mars/Olympus';
    expect(() => c.catchupUrl(1, 0, 60000)).toThrow(RangeError);
  });
});
