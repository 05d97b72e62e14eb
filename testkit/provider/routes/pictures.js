// Pictures in the path layout of a poster image service, for the page's
// picture fallbacks.
//   /t/p/w500/good.png   a picture that exists only at its original size
//                        (w500); every other size is 404
//   /t/p/SIZE/bad.png    fails at every size: bytes that are no picture
//   /t/p/SIZE/poster-KEY.svg?t=TEXT   a 2:3 poster at every size, its colours
//                        from KEY, TEXT written on it
//   /pic/logo/KEY.svg?t=TEXT          a square channel logo with TEXT
//   /pic/logo/missing.png             404 (a logo that fails)
//   /t/p/SIZE/poster-KEY.png, /pic/logo/KEY.png   the same as bitmaps without
//                        text (as providers send them; the large catalogue
//                        uses these)
'use strict';

const { escapeXml } = require('../lib/catalogue.js');
const { picture } = require('../lib/png.js');

function hash(text) {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619) >>> 0;
  return h;
}

function poster(key, text) {
  const h = hash(key);
  const a = h % 360;
  const b = (a + 40 + ((h >>> 9) % 120)) % 360;
  const words = String(text).slice(0, 60).split(/\s+/);
  const lines = [];
  for (const w of words) {
    if (lines.length && (lines.at(-1) + ' ' + w).length <= 12) lines[lines.length - 1] += ' ' + w;
    else lines.push(w);
  }
  const longest = Math.max(...lines.map((l) => l.length));
  const size = Math.min(36, Math.floor(300 / Math.max(longest, 1)));
  const tspans = lines
    .slice(0, 4)
    .map((l, i) => `<tspan x="100" dy="${i ? size * 1.1 : 0}">${escapeXml(l)}</tspan>`)
    .join('');
  return `<svg xmlns="http://www.w3.org/2000/svg" width="200" height="300" viewBox="0 0 200 300">
<defs><linearGradient id="g" x1="0" y1="0" x2="0.4" y2="1"><stop offset="0" stop-color="hsl(${a} 55% 42%)"/><stop offset="1" stop-color="hsl(${b} 60% 12%)"/></linearGradient>
<radialGradient id="r" cx="0.7" cy="0.3" r="0.7"><stop offset="0" stop-color="hsl(${b} 80% 70% / .55)"/><stop offset="1" stop-color="hsl(${b} 80% 70% / 0)"/></radialGradient></defs>
<rect width="200" height="300" fill="url(#g)"/><rect width="200" height="300" fill="url(#r)"/>
<circle cx="${40 + (h % 120)}" cy="${90 + ((h >>> 5) % 60)}" r="${30 + ((h >>> 11) % 40)}" fill="hsl(${a} 70% 80% / .18)"/>
 <text x="100" y="${120 - (Math.min(lines.length, 4) - 1) * size * 0.55}" text-anchor="middle" font-family="sans-serif" font-weight="700" font-size="${size}" fill="#fff">${tspans}</text>
</svg>`;
}

function logo(key, text) {
  const h = hash(key);
  const a = h % 360;
  const t = String(text).slice(0, 16);
  const size = Math.min(56, Math.floor(260 / Math.max(t.length, 1)));
  return `<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200" viewBox="0 0 200 200">
<rect x="10" y="10" width="180" height="180" rx="36" fill="hsl(${a} 65% 45%)"/>
<text x="100" y="${100 + size * 0.35}" text-anchor="middle" font-family="sans-serif" font-weight="800" font-size="${size}" fill="#fff">${escapeXml(t)}</text>
</svg>`;
}

function sendPng(res, body) {
  res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': String(body.length), 'Cache-Control': 'max-age=3600' });
  res.end(body);
}

function sendSvg(res, svg) {
  const body = Buffer.from(svg);
  res.writeHead(200, { 'Content-Type': 'image/svg+xml', 'Content-Length': String(body.length), 'Cache-Control': 'max-age=3600' });
  res.end(body);
}

// A 4 x 6 PNG of one colour (#2FB3D6).
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAQAAAAGCAIAAABrW6giAAAAEUlEQVR42mPQ33wNjhgo5QAAOcApQc22a0gAAAAASUVORK5CYII=',
  'base64',
);

function send(res, status, type, body) {
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': String(body.length), 'Cache-Control': 'no-store' });
  res.end(body);
}

function register(app) {
  app.get(/^\/t\/p\/(?:w\d+|original)\/poster-([\w-]+)\.svg$/, (req, res, ctx) => {
    sendSvg(res, poster(ctx.params[1], ctx.query.get('t') ?? ''));
  });
  app.get(/^\/pic\/logo\/([^/]+)\.svg$/, (req, res, ctx) => {
    sendSvg(res, logo(ctx.params[1], ctx.query.get('t') ?? ctx.params[1]));
  });
  app.get('/pic/logo/missing.png', (req, res) => send(res, 404, 'text/plain', Buffer.from('no such picture')));
  app.get(/^\/t\/p\/(?:w\d+|original)\/poster-([\w-]+)\.png$/, (req, res, ctx) => {
    sendPng(res, picture(`poster-${ctx.params[1]}`, 120, 180));
  });
  app.get(/^\/pic\/logo\/([\w-]+)\.png$/, (req, res, ctx) => sendPng(res, picture(`logo-${ctx.params[1]}`, 96, 96)));
  app.get('/t/p/:size/:name', (req, res, ctx) => {
    const { size, name } = ctx.params;
    if (name === 'good.png' && size === 'w500') return send(res, 200, 'image/png', PNG);
    if (name === 'bad.png') return send(res, 200, 'image/png', Buffer.from('this is not a picture'));
    send(res, 404, 'text/plain', Buffer.from('no such picture'));
  });
}

module.exports = { register };
