// Seeds of fuzz_mkv_file (whole tiny films of every kind the reader meets)
// and fuzz_mkv_block (their block bodies, behind a mode byte).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { stripHeaders } = require('../../../testkit/provider/films/matroska.js');

const SRT = '1\n00:00:00,200 --> 00:00:00,600\nHi\n';

function blocks(buf) {
  const out = [];
  let pos = 0;
  const vint = (keep) => {
    const first = buf[pos];
    let len = 1;
    while (len <= 8 && !(first & (0x80 >> (len - 1)))) len++;
    let v = keep ? first : first & (0xFF >> len);
    for (let i = 1; i < len; i++) v = v * 256 + buf[pos + i];
    const ones = (first & (0xFF >> len)) === (0xFF >> len) && buf.subarray(pos + 1, pos + len).every((b) => b === 0xFF);
    pos += len;
    return { v, unknown: !keep && ones };
  };
  while (pos + 2 <= buf.length && buf[pos] >= 0x10) {
    const id = vint(true).v;
    const size = vint(false);
    if ([0x18538067, 0x1F43B675, 0xA0].includes(id) || size.unknown) continue;
    if (id === 0xA3 || id === 0xA1) out.push(buf.subarray(pos, pos + size.v));
    pos += size.v;
  }
  return out;
}

function seed(dir, { ffmpeg, run, tmp }) {
  const files = path.join(dir, 'mkv_file');
  const bodies = path.join(dir, 'mkv_block');
  fs.mkdirSync(files, { recursive: true });
  fs.mkdirSync(bodies, { recursive: true });
  const srt = path.join(tmp, 's.srt');
  fs.writeFileSync(srt, SRT);
  const src = (name) => path.join(tmp, name);
  const lavfi = ['-f', 'lavfi', '-i', 'testsrc2=size=16x16:rate=5:duration=1',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=8000:duration=1', '-i', srt];
  ffmpeg([...lavfi, '-map', '0:v', '-map', '1:a', '-map', '1:a', '-map', '2:s',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '2', '-crf', '45', '-c:a:0', 'aac', '-b:a:0', '8k',
    '-c:a:1', 'ac3', '-b:a:1', '32k', '-c:s', 'srt', '-cluster_time_limit', '300', src('avc.mkv')]);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=64x64:rate=5:duration=1',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=0.3',
    '-map', '0:v', '-map', '1:a', '-map', '1:a', '-map', '1:a', '-map', '1:a',
    '-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'keyint=2:log-level=error', '-crf', '45',
    '-c:a:0', 'eac3', '-b:a:0', '32k', '-c:a:1', 'libopus', '-b:a:1', '8k', '-c:a:2', 'flac',
    '-c:a:3', 'libmp3lame', '-b:a:3', '8k', src('hevc.mkv')]);
  const made = [src('avc.mkv'), src('hevc.mkv')];
  const merge = (name, ...args) => {
    run('mkvmerge', ['-q', '-o', src(name), ...args, src('avc.mkv')]);
    made.push(src(name));
  };
  merge('laced.mkv');
  merge('xiph.mkv', '--engage', 'lacing_xiph', '--engage', 'no_simpleblocks');
  merge('ebml.mkv', '--engage', 'lacing_ebml', '--no-cues', '--timestamp-scale', '100000');
  merge('zlib.mkv', '--compression', '2:zlib');
  run('gst-launch-1.0', ['-q', 'filesrc', `location=${src('avc.mkv')}`, '!', 'matroskademux', 'name=d',
    'd.video_0', '!', 'queue', '!', 'h264parse', '!', 'matroskamux', 'name=m', 'streamable=true',
    '!', 'filesink', `location=${src('live.mkv')}`, 'd.audio_0', '!', 'queue', '!', 'aacparse', '!', 'm.']);
  made.push(src('live.mkv'));
  stripHeaders(src('avc.mkv'), src('stripped.mkv'));
  made.push(src('stripped.mkv'));

  for (const file of made) {
    const buf = fs.readFileSync(file);
    const base = path.basename(file, '.mkv');
    fs.writeFileSync(path.join(files, `${base}.mkv`), buf);
    blocks(buf).slice(0, 40).forEach((b, i) => {
      fs.writeFileSync(path.join(bodies, `${base}-${i}`), Buffer.concat([Buffer.from([i & 7]), b.subarray(0, 300)]));
    });
  }
}

module.exports = { seed };
