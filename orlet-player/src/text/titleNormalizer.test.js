import { describe, expect, it } from 'vitest';
import { makeTitleNormalizer } from './titleNormalizer.js';

// The page loaded on 1 June 2025: the latest plain year a title may end in is 2026.
const names = makeTitleNormalizer(() => new Date(2025, 5, 1).getTime());

describe('TitleNormalizer', () => {
  it.each([
    // names as providers write them
    ['channel', ['UK: BBC ONE HD'], { name: 'BBC One', raw: 'UK: BBC ONE HD', tag: 'UK', quality: 'HD' }],
    ['channel', ['UK: BBC ONE HD', ' uk '], { name: 'BBC One', raw: 'UK: BBC ONE HD', quality: 'HD' }],
    ['channel', ['[DE] [HD] RTL'], { name: 'RTL', raw: '[DE] [HD] RTL', tag: 'DE', quality: 'HD' }],
    ['channel', ['UK: VIP: SKY'], { name: 'VIP: Sky', raw: 'UK: VIP: SKY', tag: 'UK' }],
    ['channel', ['[UK]'], { name: '[UK]', raw: '[UK]' }],
    ['channel', ['SPORT 1 DE'], { name: 'Sport 1 DE', raw: 'SPORT 1 DE' }],
    ['title', ['THE LORD OF THE RINGS (2001)'], { title: 'The Lord of the Rings', raw: 'THE LORD OF THE RINGS (2001)', year: '2001' }],
    ['title', ['BLADE RUNNER 2049'], { title: 'Blade Runner 2049', raw: 'BLADE RUNNER 2049' }],
    ['title', ['MOVIE - 2049'], { title: 'Movie', raw: 'MOVIE - 2049', year: '2049' }],
    ['title', ["DON'T STOP"], { title: "Don't Stop", raw: "DON'T STOP" }],
    ['title', ["O'NEILL"], { title: "O'Neill", raw: "O'NEILL" }],
    ['title', ['ROCKY IV'], { title: 'Rocky IV', raw: 'ROCKY IV' }],
    ['title', ['MR BEAN'], { title: 'Mr Bean', raw: 'MR BEAN' }],
    ['title', ['İSTANBUL'], { title: 'İstanbul', raw: 'İSTANBUL' }],
    ['title', ['Sky Sports'], { title: 'Sky Sports', raw: 'Sky Sports' }],
    ['title', ['BBC, MTV'], { title: 'BBC, MTV', raw: 'BBC, MTV' }],
    ['title', ['CNBC'], { title: 'CNBC', raw: 'CNBC' }],
    ['initials', ['Sky Sports'], 'SS'],
    ['initials', ['Sky'], 'SK'],
    ['initials', ['24 Kitchen'], '24'],
    ['initials', ['The Office'], 'TO'],
    ['initials', ['Life of Brian'], 'LB'],
    // further cases of the same rules
    ['channel', ['⭐ UK ┃ SKY 🎬 CINEMA ▶ FHD'], { name: 'Sky Cinema', raw: '⭐ UK ┃ SKY 🎬 CINEMA ▶ FHD', tag: 'UK', quality: 'FHD' }],
    ['channel', ['|FR| TF1 (HEVC)'], { name: 'TF1', raw: '|FR| TF1 (HEVC)', tag: 'FR', quality: 'HEVC' }],
    ['channel', ['NL - NPO 1 - 50 FPS'], { name: 'NPO 1', raw: 'NL - NPO 1 - 50 FPS', tag: 'NL', quality: '50FPS' }],
    ['channel', ['ESPN 2 HD [UHD]'], { name: 'ESPN 2', raw: 'ESPN 2 HD [UHD]', quality: 'HD' }],
    ['channel', ['[4K] ARENA HD'], { name: 'Arena', raw: '[4K] ARENA HD', quality: '4K' }],
    ['channel', ['VIP BEIN SPORTS 3'], { name: 'beIN Sports 3', raw: 'VIP BEIN SPORTS 3', tag: 'VIP' }],
    ['channel', ['★★★'], { name: '★★★', raw: '★★★' }],
    ['channel', ['  ----  '], { name: '----', raw: '  ----  ' }],
    ['channel', ['#1 HITS'], { name: '#1 Hits', raw: '#1 HITS' }],
    ['channel', ['हिन्दी'], { name: 'हिन्दी', raw: 'हिन्दी' }],
    ['channel', ['HD'], { name: 'HD', raw: 'HD' }],
    ['title', ['ROCK\u2019N\u2019ROLL HIGH SCHOOL'], { title: 'Rock\u2019n\u2019Roll High School', raw: 'ROCK\u2019N\u2019ROLL HIGH SCHOOL' }],
    ['title', ["I'M A CELEBRITY GET ME OUT"], { title: "I'm A Celebrity Get Me Out", raw: "I'M A CELEBRITY GET ME OUT" }],
    ['title', ['THE 21ST CENTURY OF DR WHO'], { title: 'The 21st Century of Dr Who', raw: 'THE 21ST CENTURY OF DR WHO' }],
    ['title', ['NPO OF SBS'], { title: 'Npo of SBS', raw: 'NPO OF SBS' }],
    ['title', ['WHAT WE FIGHT FOR'], { title: 'What We Fight For', raw: 'WHAT WE FIGHT FOR' }],
    ['title', ['MATCH: USA VS UK'], { title: 'Match: USA vs UK', raw: 'MATCH: USA VS UK' }],
    ['title', ['MOTOGP & NASCAR LIVE'], { title: 'MotoGP & NASCAR Live', raw: 'MOTOGP & NASCAR LIVE' }],
    ['title', ['4K: DUNE [2021]'], { title: 'Dune', raw: '4K: DUNE [2021]', year: '2021', quality: '4K' }],
    ['title', ['DUNE [2021] 4K'], { title: 'Dune [2021] 4K', raw: 'DUNE [2021] 4K' }],
    ['title', ['EN - HEAT 1995'], { title: 'Heat', raw: 'EN - HEAT 1995', tag: 'EN', year: '1995' }],
    ['title', ['FUTURE 2026'], { title: 'Future', raw: 'FUTURE 2026', year: '2026' }],
    ['title', ['FUTURE 2027'], { title: 'Future 2027', raw: 'FUTURE 2027' }],
    ['title', ['(2001)'], { title: '(2001)', raw: '(2001)' }],
    ['title', ['ΤΟ ΚΑΦΕ ΤΗΣ ΧΑΡΑΣ'], { title: 'Το Καφε Της Χαρας', raw: 'ΤΟ ΚΑΦΕ ΤΗΣ ΧΑΡΑΣ' }],
    ['group', ['UK | SPORTS'], { name: 'Sports', prefix: 'UK' }],
    ['group', ['HD: MOVIES'], { name: 'Movies', prefix: 'HD' }],
    ['group', ['VOD - ACTION FILMS'], { name: 'VOD - Action Films' }],
    ['group', ['🎬'], { name: '🎬' }],
    ['initials', ['UK: BBC ONE HD'], 'BO'],
    ['initials', ['The'], 'TH'],
    ['initials', ["Don't Stop"], 'DS'],
    ['initials', ['X'], 'X'],
    ['initials', ['★'], ''],
    ['initials', ['الجزيرة الإخبارية'], 'ج'],
    ['initials', ['الم'], 'ا'],
    ['initials', ['Ελληνική Ώρα'], 'ΕΩ'],
    ['initials', ['Ένα'], 'ΕΝ'],
  ])('%s %j', (operation, args, want) => {
    const call = { channel: names.channelName, title: names.titleName, group: names.groupName, initials: names.initials }[operation];
    expect(call(...args)).toEqual(want);
  });

  it('turns an emoji between words into a blank and keeps a lone joiner inside a word', () => {
    expect(names.channelName('Sky😀News').name).toBe('Sky News');
    const joined = 'می\u200Cخواهم';
    expect(names.channelName(joined).name).toBe(joined);
    expect(names.channelName('a\u200C\u200Db').name).toBe('a b');
  });

  it('takes the latest plain year from the clock when it is made', () => {
    expect(makeTitleNormalizer(() => new Date(2047, 0, 1).getTime()).titleName('BLADE RUNNER 2048').year).toBe('2048');
    expect(makeTitleNormalizer(() => new Date(2047, 0, 1).getTime()).titleName('BLADE RUNNER 2049').year).toBeUndefined();
  });
});

describe('programmeNowNext', () => {
  const list = [
    { channel: 'c', start: 100, stop: 200, title: 'A' },
    { channel: 'c', start: 200, stop: 300, title: 'B' },
    { channel: 'c', start: 400, stop: 500, title: 'C' },
  ];
  it.each([
    ['before the first', 50, undefined, 'A'],
    ['at a start', 100, 'A', 'B'],
    ['at a stop, the next one runs', 200, 'B', 'C'],
    ['between two programmes', 350, undefined, 'C'],
    ['in the last', 450, 'C', undefined],
    ['after the last', 600, undefined, undefined],
  ])('%s', (_, time, now, next) => {
    const got = names.programmeNowNext(list, time);
    expect([got.now?.title, got.next?.title]).toEqual([now, next]);
  });

  it('gives nothing without a list, and uses the injected clock by default', () => {
    expect(names.programmeNowNext(undefined, 100)).toEqual({ now: undefined, next: undefined });
    const at350 = makeTitleNormalizer(() => 350);
    expect(at350.programmeNowNext(list).next.title).toBe('C');
  });
});

// Names of hostile length: each display form must take time in proportion to
// the name, not to its square (a few seconds each before).
describe('TitleNormalizer on very long names', () => {
  const n = 40000;
  it.each([
    ['a long junk run inside the name', 'channel', 'a' + '-'.repeat(n) + 'a'],
    ['a long separator run before a last word', 'channel', 'a' + '_'.repeat(n) + 'a'],
    ['many junk runs in a title', 'title', 'a' + ' -'.repeat(n) + 'a'],
    ['shouting words of marks alone', 'channel', 'ABCD' + ' \u0301'.repeat(n)],
  ])('%s', (_, kind, raw) => {
    const started = performance.now();
    const got = kind === 'channel' ? names.channelName(raw) : names.titleName(raw);
    expect(performance.now() - started).toBeLessThan(1000);
    expect(got.raw).toBe(raw);
  });

  it('still drops trailing junk and trailing quality after long runs', () => {
    expect(names.channelName('SKY' + '-'.repeat(n) + 'ONE --- HD ***')).toMatchObject({ quality: 'HD' });
    expect(names.channelName('SKY' + '-'.repeat(n) + 'ONE --- HD ***').name.endsWith('One')).toBe(true);
    expect(names.titleName('THE NEWS' + ' *'.repeat(3)).title).toBe('The News');
  });
});
