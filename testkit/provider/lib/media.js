// Generated media files: byte i of every file is (i * 7 + 13) & 255, so any
// range of any size (100,000,000 bytes too) is served at once without a file
// on disk and checked by the tests without a copy.
//
// sendMedia(req, res, ctx, size, contentType) answers a GET of such a file
// with Range support (206, Content-Range, Accept-Ranges, 416). The request's
// query picks variants and faults:
//   status=N      answer status N with the text "status N" instead
//   delay=MS      wait before answering
//   norange=1     ignore Range: always 200 with the whole file
//   cap=N         serve at most N bytes of a range (206 with the shorter range)
//   openend=1     ignore the end of a range: 206 from its start to the end of the file
//   nototal=1     Content-Range "bytes a-b/*"
//   gzip=1        the whole file gzip-encoded (Content-Encoding: gzip; Range ignored)
//   corruptgzip=1 Content-Encoding gzip, but the deflate data is invalid
//   truncgzip=1   a gzip body cut in half (with a matching Content-Length)
//   stall=B       after B body bytes, send nothing for stallms (default 5000) ms, then go on
//   reset=B       after B body bytes, reset the connection
//   short=B       promise the full length but close the connection after B body bytes
'use strict';

const zlib = require('node:zlib');

const CHUNK = 64 * 1024;
const PERIOD = 256;
const pattern = Buffer.alloc(CHUNK + PERIOD);
for (let i = 0; i < pattern.length; i++) pattern[i] = (i * 7 + 13) & 255;

// Bytes [start, start + len) of a generated file.
function mediaBytes(start, len) {
  if (len <= CHUNK) {
    const off = start % PERIOD;
    return pattern.subarray(off, off + len);
  }
  const out = Buffer.alloc(len);
  for (let done = 0; done < len; ) {
    const n = Math.min(CHUNK, len - done);
    mediaBytes(start + done, n).copy(out, done);
    done += n;
  }
  return out;
}

// A Range header against a file of `size` bytes: { start, end } (end
// exclusive), 'unsatisfiable', or null when it is absent or not one byte range.
function parseRange(header, size) {
  if (!header) return null;
  const m = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!m || (m[1] === '' && m[2] === '')) return null;
  if (m[1] === '') {
    const n = Number(m[2]);
    if (n === 0) return 'unsatisfiable';
    return { start: Math.max(0, size - n), end: size };
  }
  const start = Number(m[1]);
  const last = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
  if (start >= size || last < start) return 'unsatisfiable';
  return { start, end: last + 1 };
}

const TYPES = {
  mkv: 'video/x-matroska',
  mp4: 'video/mp4',
  m4v: 'video/mp4',
  mov: 'video/quicktime',
  avi: 'video/x-msvideo',
  flv: 'video/x-flv',
  ts: 'video/mp2t',
  txt: 'text/plain',
};

function contentTypeOf(name) {
  const ext = /\.([A-Za-z0-9]+)$/.exec(name);
  return (ext && TYPES[ext[1].toLowerCase()]) || 'application/octet-stream';
}

function num(q, key) {
  const v = q.get(key);
  if (v === null || !/^\d+$/.test(v)) return null;
  return Number(v);
}

// Writes `total` body bytes taken from get(offset, len), honouring the
// socket's back-pressure and the fault options, then ends the answer.
// `resetNow`, when given, is asked once the reset point is reached: false
// lets the answer go on whole.
function pump(res, total, get, q, resetNow = () => true) {
  const stallAt = num(q, 'stall');
  const stallMs = num(q, 'stallms') ?? 5000;
  let resetAt = num(q, 'reset');
  const shortAt = num(q, 'short');
  let stalled = false;
  let pos = 0;
  let gone = false;
  res.on('close', () => (gone = true));

  const step = () => {
    while (!gone) {
      let limit = total;
      if (stallAt !== null && !stalled) limit = Math.min(limit, stallAt);
      if (resetAt !== null) limit = Math.min(limit, resetAt);
      if (shortAt !== null) limit = Math.min(limit, shortAt);
      if (pos >= limit) {
        if (stallAt !== null && !stalled && pos >= stallAt && pos < total) {
          stalled = true;
          setTimeout(step, stallMs);
          return;
        }
        if (resetAt !== null && pos >= resetAt && pos < total && !resetNow()) {
          resetAt = null;
          continue;
        }
        if (resetAt !== null && pos >= resetAt && pos < total) {
          // Let what was written reach the peer first, then send a reset.
          res.write(Buffer.alloc(0), () => setTimeout(() => res.socket && res.socket.resetAndDestroy(), 50));
          return;
        }
        if (shortAt !== null && pos >= shortAt && pos < total) {
          res.write(Buffer.alloc(0), () => res.socket && res.socket.destroySoon());
          return;
        }
        res.end();
        return;
      }
      const n = Math.min(CHUNK, limit - pos);
      const ok = res.write(get(pos, n));
      pos += n;
      if (!ok) {
        res.once('drain', step);
        return;
      }
    }
  };
  step();
}

function sendBuffer(res, status, headers, body, q) {
  headers['Content-Length'] = String(body.length);
  res.writeHead(status, headers);
  pump(res, body.length, (off, n) => body.subarray(off, off + n), q);
}

function sendMedia(req, res, ctx, size, contentType) {
  const q = ctx.query;
  const delay = num(q, 'delay');
  if (delay !== null && !ctx.delayed) {
    ctx.delayed = true;
    setTimeout(() => sendMedia(req, res, ctx, size, contentType), delay);
    return;
  }
  const status = num(q, 'status');
  if (status !== null) {
    const body = Buffer.from(`status ${status}`);
    res.writeHead(status, { 'Content-Type': 'text/plain', 'Content-Length': String(body.length) });
    res.end(body);
    return;
  }
  const type = q.get('type') || contentType;
  if (q.get('gzip') === '1' || q.get('corruptgzip') === '1' || q.get('truncgzip') === '1') {
    if (size > 64 * 1024 * 1024) {
      res.writeHead(400, { 'Content-Type': 'text/plain' });
      res.end('gzip answers are limited to 64 MiB');
      return;
    }
    let body;
    if (q.get('corruptgzip') === '1') {
      // A valid gzip header, then a deflate block of the reserved type 3.
      body = Buffer.concat([Buffer.from([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3]), Buffer.alloc(64, 0xff)]);
    } else {
      body = zlib.gzipSync(mediaBytes(0, size));
      if (q.get('truncgzip') === '1') body = body.subarray(0, Math.floor(body.length / 2));
    }
    sendBuffer(res, 200, { 'Content-Type': type, 'Content-Encoding': 'gzip', Vary: 'Accept-Encoding' }, body, q);
    return;
  }
  const headers = { 'Content-Type': type };
  if (q.get('norange') !== '1') headers['Accept-Ranges'] = 'bytes';
  let range = q.get('norange') === '1' ? null : parseRange(req.headers.range, size);
  if (range === 'unsatisfiable') {
    headers['Content-Range'] = `bytes */${size}`;
    headers['Content-Length'] = '0';
    res.writeHead(416, headers);
    res.end();
    return;
  }
  let status200 = range === null;
  if (range === null) range = { start: 0, end: size };
  if (!status200 && q.get('openend') === '1') range.end = size;
  const cap = num(q, 'cap');
  if (!status200 && cap !== null && range.end - range.start > cap) range.end = range.start + cap;
  const len = range.end - range.start;
  headers['Content-Length'] = String(len);
  if (!status200) {
    const total = q.get('nototal') === '1' ? '*' : String(size);
    headers['Content-Range'] = `bytes ${range.start}-${range.end - 1}/${total}`;
  }
  res.writeHead(status200 ? 200 : 206, headers);
  pump(res, len, (off, n) => mediaBytes(range.start + off, n), q);
}

module.exports = { mediaBytes, parseRange, contentTypeOf, sendMedia, pump };
