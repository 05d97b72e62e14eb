// Pictures in the path layout of a poster image service, for the page's
// picture fallbacks.
//   /t/p/w500/good.png   a picture that exists only at its original size
//                        (w500); every other size is 404
//   /t/p/SIZE/bad.png    fails at every size: bytes that are no picture
'use strict';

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
  app.get('/t/p/:size/:name', (req, res, ctx) => {
    const { size, name } = ctx.params;
    if (name === 'good.png' && size === 'w500') return send(res, 200, 'image/png', PNG);
    if (name === 'bad.png') return send(res, 200, 'image/png', Buffer.from('this is not a picture'));
    send(res, 404, 'text/plain', Buffer.from('no such picture'));
  });
}

module.exports = { register };
