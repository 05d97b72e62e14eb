// Small PNG pictures made on request, as providers' logos and posters are
// bitmaps (the page decodes them off its main thread, unlike vector
// pictures): a colour gradient with a lighter disc, its colours from a key.
'use strict';

const zlib = require('node:zlib');

const CRC_TABLE = new Uint32Array(256);
for (let n = 0; n < 256; n++) {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  CRC_TABLE[n] = c >>> 0;
}

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// `pixel(x, y)` gives [r, g, b].
function encodePng(width, height, pixel) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let at = 0;
  for (let y = 0; y < height; y++) {
    raw[at++] = 0; // filter: none
    for (let x = 0; x < width; x++) {
      const [r, g, b] = pixel(x, y);
      raw[at++] = r;
      raw[at++] = g;
      raw[at++] = b;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // colour type: RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function hash(text) {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619) >>> 0;
  return h;
}

// HSL (0-360, 0-1, 0-1) to [r, g, b].
function hsl(h, s, l) {
  const a = s * Math.min(l, 1 - l);
  const f = (n) => {
    const k = (n + h / 30) % 12;
    return Math.round(255 * (l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))));
  };
  return [f(0), f(8), f(4)];
}

const made = new Map();

// A picture of `width` × `height` for `key`, kept once made.
function picture(key, width, height) {
  const id = `${key}:${width}x${height}`;
  if (!made.has(id)) {
    const h = hash(key);
    const top = hsl(h % 360, 0.55, 0.42);
    const bottom = hsl((h >>> 9) % 360, 0.6, 0.14);
    const cx = width * (0.25 + ((h >>> 3) % 50) / 100);
    const cy = height * (0.3 + ((h >>> 7) % 30) / 100);
    const r2 = (Math.min(width, height) * 0.3) ** 2;
    made.set(
      id,
      encodePng(width, height, (x, y) => {
        const t = y / height;
        const c = top.map((v, i) => v + (bottom[i] - v) * t);
        const inside = (x - cx) ** 2 + (y - cy) ** 2 < r2;
        return inside ? c.map((v) => Math.round(v + (255 - v) * 0.18)) : c.map(Math.round);
      }),
    );
  }
  return made.get(id);
}

module.exports = { encodePng, picture };
