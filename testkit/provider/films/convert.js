// Films for the built-in converter's tests and benchmark.
//
//   convert-nocues.mkv    40 s 640x360 H.264 (key frame every 2 s, about 5 MB,
//                         so that a start time is found by bisecting) and AAC,
//                         without Cues (mkvmerge --no-cues)
//   convert-sparse-nocues.mkv 100 s 640x360 H.264 with a key frame every 20 s
//                         (about 10 MB) and AAC, without Cues: a start in it
//                         takes several provider requests
//   convert-novideo.mkv   3 s of AAC sound and nothing else
//   convert-2h.mkv        (benchmark only) 2 hours of 1280x720 H.264 (key frame
//                         every 2 s) and AAC: one generated minute looped by
//                         stream copy
//   convert-2h.mp4        (benchmark only) the same, copied into MP4 (moov first)
//   convert-2h-nocues.mkv (benchmark only) the same Matroska without Cues
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const H264 = (crf, gop = 50) => ['-c:v', 'libx264', '-preset', 'veryfast', '-crf', String(crf), '-g', String(gop),
  '-keyint_min', String(gop), '-sc_threshold', '0', '-pix_fmt', 'yuv420p'];
const AAC = ['-c:a', 'aac', '-ac', '2', '-b:a', '96k'];
const sources = (seconds, size) => [
  '-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=25:duration=${seconds}`,
  '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${seconds}`];

function makers(dir, { ffmpeg, run }) {
  const scratch = (name) => path.join(dir, `.${name}.${process.pid}.mkv`);
  return {
    'convert-nocues.mkv': (out) => {
      const withCues = scratch('nocues-source');
      try {
        ffmpeg([...sources(40, '640x360'), ...H264(20), ...AAC, '-f', 'matroska', withCues]);
        run('mkvmerge', ['-q', '-o', out, '--no-cues', withCues]);
      } finally {
        fs.rmSync(withCues, { force: true });
      }
    },
    'convert-sparse-nocues.mkv': (out) => {
      const withCues = scratch('sparse-nocues-source');
      try {
        ffmpeg([...sources(100, '640x360'), ...H264(20, 500), ...AAC, '-f', 'matroska', withCues]);
        run('mkvmerge', ['-q', '-o', out, '--no-cues', withCues]);
      } finally {
        fs.rmSync(withCues, { force: true });
      }
    },
    'convert-novideo.mkv': (out) => ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=3',
      ...AAC, '-f', 'matroska', out]),
    'convert-2h.mkv': (out) => {
      const minute = scratch('2h-minute');
      try {
        ffmpeg([...sources(60, '1280x720'), ...H264(32), ...AAC, '-f', 'matroska', minute]);
        ffmpeg(['-stream_loop', '119', '-i', minute, '-c', 'copy', '-f', 'matroska', out]);
      } finally {
        fs.rmSync(minute, { force: true });
      }
    },
    'convert-2h-nocues.mkv': (out) => {
      const mkv = path.join(dir, 'convert-2h.mkv');
      if (!fs.existsSync(mkv)) makers(dir, { ffmpeg, run })['convert-2h.mkv'](mkv);
      run('mkvmerge', ['-q', '-o', out, '--no-cues', mkv]);
    },
    'convert-2h.mp4': (out) => {
      const mkv = path.join(dir, 'convert-2h.mkv');
      if (!fs.existsSync(mkv)) makers(dir, { ffmpeg, run })['convert-2h.mkv'](mkv);
      ffmpeg(['-i', mkv, '-c', 'copy', '-movflags', '+faststart', '-f', 'mp4', out]);
    },
  };
}

const TEST_FILMS = ['convert-nocues.mkv', 'convert-sparse-nocues.mkv', 'convert-novideo.mkv'];
const BENCH_FILMS = ['convert-2h.mkv', 'convert-2h.mp4', 'convert-2h-nocues.mkv'];

module.exports = { makers, TEST_FILMS, BENCH_FILMS };
