// M3U playlists.
//   /playlist/basic.m3u[?crlf=1][&upper=1]   the small playlist: x-tvg-url to this server's
//                                  /epg/guide.xml, #EXTGRP, duplicate addresses,
//                                  signed query keys, catch-up attributes, films by
//                                  address and by group, titles with quoted commas;
//                                  crlf=1 ends its lines with CRLF; upper=1 writes
//                                  the scheme of its address lines as "HTTP://"
//   /playlist/big.m3u?channels=N&films=M   generated (default 100,000 channels, 0 films)
//   /playlist/evil.m3u             names holding <script>, javascript: addresses
//   /playlist/random.m3u?bytes=N   N random bytes (default 200,000; the same on every run)
//   /playlist/longlines.m3u?mb=N   N lines of 1 MiB each between two entries (default 3)
// Large answers go out in pieces of 64 KiB without a length.
'use strict';

const cat = require('../lib/catalogue.js');

function send(res, body, type = 'audio/x-mpegurl') {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(body);
  res.writeHead(200, { 'Content-Type': type });
  for (let i = 0; i < bytes.length; i += 65536) res.write(bytes.subarray(i, i + 65536));
  res.end();
}

function origin(req) {
  return `http://${req.headers.host || '127.0.0.1'}`;
}

function basic(host) {
  return [
    `#EXTM3U x-tvg-url="${host}/epg/guide.xml" url-tvg="${host}/epg/other.xml"`,
    '#EXTINF:-1 tvg-id="bbc1.uk" tvg-name="UK: BBC ONE HD" tvg-logo="${host}/logo/bbc1.png" group-title="UK | NEWS" catchup-days="7",UK: BBC ONE HD',
    `${host}/live/user/pass/1001.ts`,
    '#EXTINF:-1 tvg-id="rtl.de" tvg-logo="" group-title="DE | GENERAL" timeshift="3",DE: RTL',
    `${host}/live/user/pass/1002.ts?token=abc123&region=de`,
    '#EXTINF:-1 tvg-id="rtl.de" group-title="DE | GENERAL",DE: RTL (backup)',
    `${host}/live/user/pass/1002.ts?token=zzz999&region=de`,
    '#EXTINF:-1 tvg-id="rtl.de" group-title="DE | GENERAL",DE: RTL (third)',
    `${host}/live/user/pass/1002.ts?region=de&sig=s1`,
    '#EXTINF:-1 tvg-id="rtl.de" group-title="DE | GENERAL",DE: RTL (other region)',
    `${host}/live/user/pass/1002.ts?region=at`,
    '#EXTINF:-1 tvg-id="news.fr" catchup-days="0",FR: NEWS',
    '#EXTGRP:FR | INFO',
    `${host}/live/user/pass/1003.ts`,
    '#EXTINF:-1 tvg-name="Quoted, with comma" group-title="VODKA",Vodka Channel',
    `${host}/live/user/pass/1004.ts`,
    '#EXTINF:-1 tvg-name="Named by attribute" group-title="Movies | Drama",',
    `${host}/movie/user/pass/2001.mp4`,
    '#EXTINF:-1 group-title="Cinema"',
    `${host}/movie/user/pass/2002.mkv?sig=x`,
    '#EXTINF:-1 tvg-id="sport1.de" group-title="DE | SPORT",DE: SPORT 1',
    '#EXTINF:-1 tvg-id="sport1.de" group-title="DE | SPORT",DE: SPORT 1 (replaces the entry above)',
    `${host}/live/user/pass/1005.ts`,
    '',
  ];
}

const EVIL = [
  '#EXTM3U',
  '#EXTINF:-1 tvg-logo="javascript:window.__evil=1" group-title="<img src=x onerror=window.__evil=2>",<script>window.__evil=3</script>',
  'javascript:window.__evil=4',
  '#EXTINF:-1 group-title="X",<b onmouseover="window.__evil=5">bold</b>',
  'http://127.0.0.1:9/live/u/p/1.ts',
  '',
];

function register(app) {
  app.get('/playlist/basic.m3u', (req, res, ctx) => {
    const nl = ctx.query.get('crlf') === '1' ? '\r\n' : '\n';
    let lines = basic(origin(req));
    if (ctx.query.get('upper') === '1') lines = lines.map((l) => l.replace(/^http:\/\//, 'HTTP://'));
    send(res, lines.join(nl));
  });

  app.get('/playlist/big.m3u', (req, res, ctx) => {
    const channels = Number(ctx.query.get('channels') ?? 100000);
    const films = Number(ctx.query.get('films') ?? 0);
    send(res, cat.bigM3u({ channels, films, host: origin(req) }));
  });

  app.get('/playlist/evil.m3u', (req, res) => send(res, EVIL.join('\n')));

  app.get('/playlist/random.m3u', (req, res, ctx) => {
    const n = Number(ctx.query.get('bytes') ?? 200000);
    const next = cat.random(42);
    const bytes = Buffer.alloc(n);
    for (let i = 0; i < n; i++) bytes[i] = Math.floor(next() * 256);
    send(res, bytes, 'application/octet-stream');
  });

  app.get('/playlist/longlines.m3u', (req, res, ctx) => {
    const mb = Number(ctx.query.get('mb') ?? 3);
    const host = origin(req);
    const long = '#' + 'x'.repeat(1024 * 1024 - 1);
    const lines = ['#EXTM3U', '#EXTINF:-1,Before', `${host}/live/u/p/1.ts`];
    for (let i = 0; i < mb; i++) lines.push(long);
    lines.push(`#EXTINF:-1 tvg-name="${'n'.repeat(1024 * 1024)}",After`, `${host}/live/u/p/2.ts`, '');
    send(res, lines.join('\n'));
  });
}

module.exports = { register };
