// Seeds of fuzz_convert: tiny films (Matroska with H.264, AAC, AC-3 and
// SubRip; with HEVC, E-AC-3 and MP3; without Cues; MP4 with H.264, AAC and
// timed text), each behind request bytes that ask for a start, a length, an
// audio and a subtitle track (see fuzz_convert.cpp).
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const SRT = '1\n00:00:00,200 --> 00:00:00,600\nHi\n';

function seed(dir, { ffmpeg, run, tmp }) {
  const out = path.join(dir, 'convert');
  fs.mkdirSync(out, { recursive: true });
  const src = (name) => path.join(tmp, `convert-${name}`);
  const srt = src('s.srt');
  fs.writeFileSync(srt, SRT);
  const picture = ['-f', 'lavfi', '-i', 'testsrc2=size=16x16:rate=5:duration=1.2',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=8000:duration=1.2', '-i', srt];
  const h264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-g', '3', '-crf', '45'];
  ffmpeg([...picture, '-map', '0:v', '-map', '1:a', '-map', '1:a', '-map', '2:s', ...h264,
    '-c:a:0', 'aac', '-b:a:0', '8k', '-c:a:1', 'ac3', '-b:a:1', '32k', '-c:s', 'srt', '-f', 'matroska', src('avc.mkv')]);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=64x64:rate=5:duration=1',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=0.3',
    '-map', '0:v', '-map', '1:a', '-map', '1:a',
    '-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'keyint=2:log-level=error', '-crf', '45',
    '-c:a:0', 'eac3', '-b:a:0', '32k', '-c:a:1', 'libmp3lame', '-b:a:1', '8k', '-f', 'matroska', src('hevc.mkv')]);
  run('mkvmerge', ['-q', '-o', src('nocues.mkv'), '--no-cues', src('avc.mkv')]);
  ffmpeg([...picture, '-map', '0:v', '-map', '1:a', '-map', '2:s', ...h264, '-c:a', 'aac', '-b:a', '8k',
    '-c:s', 'mov_text', '-f', 'mp4', src('avc.mp4')]);

  // [flags, start, length, subtitle and left-out families]
  const requests = {
    'avc.mkv': [[0, 0, 0, 0], [2 | 4 | 8, 2, 1, 0x00], [2, 3, 0, 0x10]],
    'hevc.mkv': [[0, 0, 0, 0], [8, 1, 0, 0x04]],
    'nocues.mkv': [[0, 3, 0, 0], [2 | 4, 2, 0, 0]],
    'avc.mp4': [[1, 0, 0, 0], [1 | 2 | 4, 2, 1, 0]],
  };
  for (const [name, list] of Object.entries(requests)) {
    const body = fs.readFileSync(src(name));
    list.forEach((head, i) => fs.writeFileSync(path.join(out, `${name}-${i}`), Buffer.concat([Buffer.from(head), body])));
  }
}

module.exports = { seed };
