import { gzipSync } from 'node:zlib';
import { describe, expect, it, vi } from 'vitest';
import { decodeXmlText, downloadGuide, parseXmltv, parseXmltvTime } from './xmltv.js';

const utc = (...a) => Date.UTC(...a);

describe('parseXmltvTime', () => {
  it.each([
    ['seconds and an offset', '20240301123045 +0100', utc(2024, 2, 1, 11, 30, 45)],
    ['a negative offset without a blank', '20240301123000-0530', utc(2024, 2, 1, 18, 0, 0)],
    ['minutes only, no offset (UTC)', '202403011230', utc(2024, 2, 1, 12, 30)],
    ['blanks around it and text after it', '  20240301123000 +0000 (CET)', utc(2024, 2, 1, 12, 30)],
    ['an offset after blanks without seconds', '202403011230   +0200', utc(2024, 2, 1, 10, 30)],
    ['a day past the new year', '20231231233000 -0100', utc(2024, 0, 1, 0, 30)],
  ])('%s', (_, text, want) => {
    expect(parseXmltvTime(text)).toBe(want);
  });

  it.each(['', 'tomorrow', '2024-03-01 12:30', '2024030112', ' 2024x301123000'])('%j is no time', (text) => {
    expect(parseXmltvTime(text)).toBeNaN();
  });
});

describe('decodeXmlText', () => {
  it.each([
    ['the named entities', 'a &lt;b&gt; &quot;c&quot; &apos;d&apos; &amp; e', 'a <b> "c" \'d\' & e'],
    ['an escaped entity one level only', '&amp;lt;', '&lt;'],
    ['CDATA, whose text is not decoded again', '<![CDATA[x &amp; <y>]]> &amp;amp;', 'x & <y> &amp;'],
    ['numeric references left as they are', '&#233; &#x41;', '&#233; &#x41;'],
  ])('%s', (_, text, want) => {
    expect(decodeXmlText(text)).toBe(want);
  });
});

const programme = (attrs, body = '<title>T</title>') => `<programme ${attrs}>${body}</programme>`;

describe('parseXmltv', () => {
  const xml = [
    '<?xml version="1.0"?><tv><channel id="a"><display-name>A</display-name></channel>',
    programme('start="202403011300 +0000" stop="202403011400 +0000" channel="a"', '<title lang="en"> Second </title><desc>  </desc>'),
    programme('channel="a" start="202403011200" stop="202403011300"', '<title>First &amp;amp; &lt;b&gt;</title><desc lang="en"><![CDATA[Plot <i>x</i>]]></desc><desc>second desc</desc>'),
    programme('start="202403011200" stop="202403011300" channel="b"', ''),
    programme('start="tomorrow" stop="202403011300" channel="b"'),
    programme('start="202403011200" stop="" channel="b"'),
    programme('start="202403011200" stop="202403011300"'),
    programme("start='202403011200' stop='202403011300' channel='c'"),
    programme('start="202403011200" stop="202403011300" xchannel="d"'),
    '<programmes start="202403011200" stop="202403011300" channel="e"><title>Not a programme</title></programmes>',
    '</tv>',
  ].join('\n');
  const guide = parseXmltv(xml);

  it('collects entries per channel, each list sorted by start', () => {
    expect([...guide.keys()]).toEqual(['a', 'b', 'c']);
    expect(guide.get('a')).toEqual([
      { channel: 'a', start: utc(2024, 2, 1, 12), stop: utc(2024, 2, 1, 13), title: 'First &amp; <b>', desc: 'Plot <i>x</i>' },
      { channel: 'a', start: utc(2024, 2, 1, 13), stop: utc(2024, 2, 1, 14), title: 'Second' },
    ]);
  });

  it('gives an empty title when there is none and skips entries without channel or time', () => {
    expect(guide.get('b')).toEqual([{ channel: 'b', start: utc(2024, 2, 1, 12), stop: utc(2024, 2, 1, 13), title: '' }]);
  });

  it('reads values in single quotes as well as double ones', () => {
    expect(guide.get('c')).toEqual([{ channel: 'c', start: utc(2024, 2, 1, 12), stop: utc(2024, 2, 1, 13), title: 'T' }]);
  });

  it.each([
    ['single quotes and blanks around "="', "channel = 'x' start= '202403011200' stop ='202403011300'", 1],
    ['a quote of the other kind inside a value', `channel='say "hi"' start="202403011200" stop="202403011300"`, 1],
    ['an unclosed quote', `channel='x start="202403011200" stop="202403011300"`, 0],
  ])('attributes: %s', (_, attrs, count) => {
    const got = [...parseXmltv(programme(attrs)).values()].flat();
    expect(got).toHaveLength(count);
    if (count) expect(got[0]).toMatchObject({ start: utc(2024, 2, 1, 12), stop: utc(2024, 2, 1, 13) });
  });

  it.each([
    [
      'each open entry ends where the next one starts; the last open one is dropped',
      [['10', null], ['11', null], ['12', '13'], ['13', null]],
      [['10', '11'], ['11', '12'], ['12', '13']],
    ],
    [
      'out of document order, and an equal start does not count as the next one',
      [['12', '1230'], ['10', null], ['10', '1030'], ['11', '12']],
      [['10', '11'], ['10', '1030'], ['11', '12'], ['12', '1230']],
    ],
    ['a channel whose only entry is open disappears', [['10', null]], null],
    ['an unreadable stop still skips the entry', [['10', 'soon'], ['11', '12']], [['11', '12']]],
  ])('programmes without stop: %s', (_, entries, want) => {
    const time = (hhmm) => `2024030${hhmm.length === 2 ? `1${hhmm}00` : `1${hhmm}`}`;
    const xml = entries
      .map(([start, stop]) => programme(`channel="a" start="${time(start)}"${stop === null ? '' : ` stop="${stop === 'soon' ? stop : time(stop)}"`}`))
      .join('');
    const got = parseXmltv(`<tv>${xml}</tv>`).get('a');
    const at = (hhmm) => parseXmltvTime(time(hhmm));
    expect(got?.map((p) => [p.start, p.stop]) ?? null).toEqual(want && want.map(([a, b]) => [at(a), at(b)]));
  });

  it('keeps going after unclosed entries and stops at the last closing tag', () => {
    const text =
      '<tv><programme start="202403011200" stop="202403011300" channel="a"><title>Open' +
      programme('start="202403011300" stop="202403011400" channel="a"', '<title>Closed</title>') +
      '<programme start="202403011400" stop="202403011500" channel="a"><title>Never closed</title></tv>';
    // The open entry runs to the next closing tag and swallows the closed one.
    expect(parseXmltv(text).get('a')).toEqual([
      {
        channel: 'a',
        start: utc(2024, 2, 1, 12),
        stop: utc(2024, 2, 1, 13),
        title: 'Open<programme start="202403011300" stop="202403011400" channel="a"><title>Closed',
      },
    ]);
    expect(parseXmltv('<tv><programme channel="a"')).toEqual(new Map());
  });

  // Bodies of hostile length: the title and description searches must cost
  // time in proportion to the body (seconds on these bodies before).
  it.each([
    ['many title tags never closed', '<title>'.repeat(60000), ''],
    ['many title tags without ">"', '<title '.repeat(60000), ''],
    ['many desc tags never closed, then a title', '<desc>'.repeat(60000) + '<title>T</title>', 'T'],
    ['a long body before the title', 'x'.repeat(500000) + '<titles>no</titles><title a="1">T</title>', 'T'],
  ])('reads %s', (_, body, title) => {
    const started = performance.now();
    const got = parseXmltv(programme('channel="a" start="202403011200" stop="202403011300"', body)).get('a');
    expect(performance.now() - started).toBeLessThan(1000);
    expect(got).toEqual([{ channel: 'a', start: utc(2024, 2, 1, 12), stop: utc(2024, 2, 1, 13), title }]);
  });
});

describe('downloadGuide', () => {
  const xml = programme('start="202403011200" stop="202403011300" channel="a"');
  const answer = (body, status = 200) => vi.fn(async () => new Response(body, { status }));

  it.each([
    ['a plain guide', 'http://p.tv/guide.xml', xml],
    ['a .gz address, gunzipped', 'http://p.tv/guide.xml.gz', gzipSync(xml)],
    ['a .gz address with a query', 'http://p.tv/guide.gz?user=u', gzipSync(xml)],
  ])('%s', async (_, address, body) => {
    const fetcher = answer(body);
    const guide = await downloadGuide(address, fetcher);
    expect(fetcher).toHaveBeenCalledWith(address);
    expect(guide.get('a')).toHaveLength(1);
  });

  it('fails with the status of a refused download', async () => {
    await expect(downloadGuide('http://p.tv/g.xml', answer('no', 404))).rejects.toThrow('Could not download the TV guide (404).');
  });
});
