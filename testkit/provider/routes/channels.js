// Live channels made by ffmpeg in real time, and films served without an
// extension in their address.
//   /channel/NAME/index.m3u8  live HLS of a 320x180 test picture with a tone:
//                             ffmpeg's HLS muxer writes 1 s segments into a
//                             folder of its own, started at the first request
//                             and stopped after 30 s without one; the playlist
//                             grows to 8 segments, then slides. Its segments,
//                             /channel/NAME/segN.ts, lie on paths without /live/.
//   /live/U/P/NAME.ts         an endless live MPEG-TS stream (NAME, not segN, begins with a
//   /live/U/P/NAME            letter), one ffmpeg per request. Query: drop=S
//                             resets the connection after S seconds; stall=S
//                             sends nothing more after S seconds and keeps the
//                             connection open; status=N refuses it with status
//                             N (no stream is made).
//   /direct/NAME              the film NAME.mp4 of --media-dir, with ranges, at an
//                             address whose path has no extension. status=N as
//                             for the films.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const IDLE_MS = 30000;
const children = new Set();

// Every ffmpeg of this server ends with it.
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
});

const PICTURE = ['-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000'];
const ENCODE = ['-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-g', '25', '-keyint_min', '25',
  '-sc_threshold', '0', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-ac', '2', '-b:a', '64k'];

function run(args, stdout) {
  const child = spawn('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-re', ...args], {
    stdio: ['ignore', stdout, 'ignore'],
  });
  children.add(child);
  child.on('exit', () => children.delete(child));
  child.on('error', () => children.delete(child));
  return child;
}

function text(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'text/plain', 'Content-Length': String(Buffer.byteLength(body)) });
  res.end(body);
}

function register(app) {
  const { contentTypeOf, parseRange, pump } = app.media;
  const channels = new Map();

  function channel(name) {
    let c = channels.get(name);
    if (c && c.child.exitCode === null) {
      c.used = Date.now();
      return c;
    }
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvellan-channel-'));
    const child = run([...PICTURE, ...ENCODE, '-f', 'hls', '-hls_time', '1', '-hls_list_size', '8',
      '-hls_flags', 'delete_segments+temp_file+independent_segments',
      '-hls_segment_filename', path.join(dir, 'seg%d.ts'), path.join(dir, 'index.m3u8')], 'ignore');
    c = { dir, child, used: Date.now() };
    channels.set(name, c);
    const idle = setInterval(() => {
      if (Date.now() - c.used < IDLE_MS && child.exitCode === null) return;
      clearInterval(idle);
      child.kill('SIGKILL');
      if (channels.get(name) === c) channels.delete(name);
      setTimeout(() => fs.rmSync(dir, { recursive: true, force: true }), 1000);
    }, 5000);
    idle.unref();
    return c;
  }

  app.get(/^\/channel\/([A-Za-z][\w-]*)\/(index\.m3u8|seg\d+\.ts)$/, (req, res, ctx) => {
    const [, name, file] = ctx.params;
    const c = channel(name);
    const target = path.join(c.dir, file);
    const started = Date.now();
    // The first request waits for the first segment (up to 10 s).
    const answer = () => {
      fs.readFile(target, (err, bytes) => {
        if (err || (file === 'index.m3u8' && !bytes.includes('#EXTINF'))) {
          if (file === 'index.m3u8' && Date.now() - started < 10000) return void setTimeout(answer, 100);
          return text(res, 404, 'no such segment');
        }
        const type = file.endsWith('.m3u8') ? 'application/vnd.apple.mpegurl' : 'video/mp2t';
        res.writeHead(200, { 'Content-Type': type, 'Content-Length': String(bytes.length), 'Cache-Control': 'no-cache' });
        res.end(bytes);
      });
    };
    answer();
  });

  app.get(/^\/live\/[^/]+\/[^/]+\/(?!seg\d)([A-Za-z][\w-]*)(?:\.ts)?$/, (req, res, ctx) => {
    const status = ctx.query.get('status');
    if (status !== null && /^\d{3}$/.test(status)) return text(res, Number(status), `status ${status}`);
    const drop = Number(ctx.query.get('drop'));
    const stall = Number(ctx.query.get('stall'));
    res.writeHead(200, { 'Content-Type': 'video/mp2t', 'Cache-Control': 'no-cache' });
    const child = run([...PICTURE, ...ENCODE, '-f', 'mpegts', 'pipe:1'], 'pipe');
    child.stdout.pipe(res);
    let timer = null;
    if (drop > 0) {
      timer = setTimeout(() => {
        const socket = res.socket;
        if (socket?.resetAndDestroy) socket.resetAndDestroy();
        else res.destroy();
      }, drop * 1000);
    }
    let quiet = null;
    if (stall > 0) {
      quiet = setTimeout(() => {
        child.stdout.unpipe(res);
        child.kill('SIGKILL');
      }, stall * 1000);
    }
    res.on('close', () => {
      clearTimeout(timer);
      clearTimeout(quiet);
      child.kill('SIGKILL');
    });
  });

  app.get(/^\/direct\/([A-Za-z][\w-]*)$/, (req, res, ctx) => {
    const status = ctx.query.get('status');
    if (status !== null && /^\d+$/.test(status)) return text(res, Number(status), `status ${status}`);
    const file = app.options.mediaDir ? path.join(app.options.mediaDir, `${ctx.params[1]}.mp4`) : null;
    const st = file ? fs.statSync(file, { throwIfNoEntry: false }) : null;
    if (!st?.isFile()) return text(res, 404, 'no such film');
    const bytes = fs.readFileSync(file);
    const headers = { 'Content-Type': contentTypeOf('x.mp4'), 'Accept-Ranges': 'bytes' };
    let range = parseRange(req.headers.range, bytes.length);
    if (range === 'unsatisfiable') {
      res.writeHead(416, { ...headers, 'Content-Range': `bytes */${bytes.length}`, 'Content-Length': '0' });
      return res.end();
    }
    const partial = range !== null;
    if (!partial) range = { start: 0, end: bytes.length };
    headers['Content-Length'] = String(range.end - range.start);
    if (partial) headers['Content-Range'] = `bytes ${range.start}-${range.end - 1}/${bytes.length}`;
    res.writeHead(partial ? 206 : 200, headers);
    pump(res, range.end - range.start, (off, n) => bytes.subarray(range.start + off, range.start + off + n), ctx.query);
  });
}

module.exports = { register };
