// XMLTV guides, laid around the current time.
//   /epg/guide.xml      the small guide (channels bbc1.uk, rtl.de, news.fr,
//                       sport1.de hourly from 26 h ago to 50 h ahead, with
//                       offset +0100; the window entries on window.test; time
//                       forms, CDATA and entities on forms.test)
//   /epg/guide.xml.gz   the same, gzip-compressed as a file (no Content-Encoding)
//   /epg/big.xml?n=N    N programmes (default 500,000) over 5,000 channels ch{i}.tv
//   /epg/unclosed.xml?n=N   N programme elements that are never closed (default 20,000)
'use strict';

const zlib = require('node:zlib');
const cat = require('../lib/catalogue.js');

function send(res, body, type) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(body);
  res.writeHead(200, { 'Content-Type': type });
  for (let i = 0; i < bytes.length; i += 65536) res.write(bytes.subarray(i, i + 65536));
  res.end();
}

function register(app) {
  app.get('/epg/guide.xml', (req, res) => send(res, cat.smallXmltv(), 'application/xml'));
  app.get('/epg/guide.xml.gz', (req, res) => send(res, zlib.gzipSync(cat.smallXmltv()), 'application/gzip'));
  app.get('/epg/big.xml', (req, res, ctx) => {
    send(res, cat.bigXmltv({ programmes: Number(ctx.query.get('n') ?? 500000) }), 'application/xml');
  });
  app.get('/epg/unclosed.xml', (req, res, ctx) => {
    send(res, cat.unclosedXmltv(Number(ctx.query.get('n') ?? 20000)), 'application/xml');
  });
}

module.exports = { register };
