// The MP4-family test films of the MP4 reader's tests and benchmark. Each is
// a few seconds at 320x180, made by FFmpeg and, where no producer here writes
// the form, patched by lib/mp4-boxes.js.
//
//   mp4-faststart.m4v   moov first; H.264 with B-frames, AAC 5.1 "eng" (the
//                       sample entry says 2 channels), AAC stereo "fra"
//   mp4-emptyedit.mp4   sound that starts 1 s late (an empty edit), H.264
//                       whose edit skips its B-frame delay
//   mp4-negcts.mp4      negative composition offsets (ctts version 1)
//   mp4-codecs.mp4      HEVC (hvc1), E-AC-3 5.1, MP3, Opus, FLAC
//   mp4-avc3.mp4        H.264 as avc3, AC-3 5.1
//   mp4-hev1.mp4        HEVC as hev1, AAC
//   mp4-film.mov        QuickTime: AAC in a version-1 sound entry (esds in wave)
//   mp4-v2.mov          QuickTime: AAC 5.1 at 96 kHz in a version-2 sound entry
//   mp4-pcm.mov         QuickTime: PCM (one sample per audio frame) and AAC
//   mp4-frag.mp4        fragmented: moov with mvex, then moof/mdat pairs
//   mp4-moof-first.mp4  the same without its moov: a moof comes first
//   mp4-co64.mp4        moov last with co64 offsets and size 0; mdat with a
//                       64-bit size
//   mp4-wide-moov.mp4   moov first with a 64-bit size; mdat last with size 0
//   mp4-sparse.mp4      4.3 GiB apparent size, nearly all a
//                       hole: ftyp, a 64-bit free box, mdat, moov with co64
//                       offsets above 4 GiB; a few hundred kB on disk
//   mp4-long.mp4        (benchmarks only) 2 hours, 160x90 at 25 frames/s and
//                       AAC, moov last: ten seconds looped by stream copy
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const boxes = require(path.join(__dirname, '..', 'lib', 'mp4-boxes.js'));

const TEST_FILMS = ['mp4-faststart.m4v', 'mp4-emptyedit.mp4', 'mp4-negcts.mp4', 'mp4-codecs.mp4', 'mp4-avc3.mp4',
  'mp4-hev1.mp4', 'mp4-film.mov', 'mp4-v2.mov', 'mp4-pcm.mov', 'mp4-frag.mp4', 'mp4-moof-first.mp4', 'mp4-co64.mp4',
  'mp4-wide-moov.mp4', 'mp4-sparse.mp4'];
const BENCH_FILMS = ['mp4-long.mp4'];

const picture = (seconds, size = '320x180') => ['-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=25:duration=${seconds}`];
const sine = (seconds, rate = 48000, freq = 440) =>
  ['-f', 'lavfi', '-i', `sine=frequency=${freq}:sample_rate=${rate}:duration=${seconds}`];
// A key frame every second, and only there; B-frames on.
const X264 = ['-c:v', 'libx264', '-preset', 'veryfast', '-crf', '32', '-g', '25', '-keyint_min', '25',
  '-sc_threshold', '0', '-pix_fmt', 'yuv420p'];
const X265 = ['-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'keyint=25:min-keyint=25:log-level=error',
  '-pix_fmt', 'yuv420p'];

// A film made into `tmp` first, then patched into `out`.
function patched(ffmpeg, out, args, patch) {
  const tmp = `${out}.base`;
  try {
    ffmpeg([...args, tmp]);
    fs.writeFileSync(out, patch(fs.readFileSync(tmp)));
  } finally {
    fs.rmSync(tmp, { force: true });
  }
}

// FFmpeg writes an 8-byte free (mp4) or wide (mov) box before mdat, room
// for a 64-bit mdat header: this is what it does for files over 4 GiB.
function widenMdat(buf) {
  let spare = false;
  return boxes.rewrite(buf, (box, bytes) => {
    if ((box.type === 'free' || box.type === 'wide') && box.size === 8) {
      spare = true;
      return null;
    }
    if (box.type === 'mdat' && spare) return boxes.widened(box, bytes);
    return bytes;
  });
}

function makers(dir, { ffmpeg }) {
  const base = (seconds) => [...picture(seconds), ...sine(seconds)];
  return {
    'mp4-faststart.m4v': (out) => ffmpeg([...base(4), ...sine(4, 48000, 220), '-map', '0:v', '-map', '1:a', '-map', '2:a',
      ...X264, '-c:a', 'aac', '-ac:a:0', '6', '-ac:a:1', '2', '-metadata:s:a:0', 'language=eng',
      '-metadata:s:a:1', 'language=fra', '-movflags', '+faststart', '-f', 'mp4', out]),
    'mp4-emptyedit.mp4': (out) => ffmpeg([...picture(4), '-itsoffset', '1', ...sine(3), ...X264, '-c:a', 'aac',
      '-f', 'mp4', out]),
    'mp4-negcts.mp4': (out) => ffmpeg([...base(4), ...X264, '-c:a', 'aac', '-movflags', '+negative_cts_offsets',
      '-f', 'mp4', out]),
    'mp4-codecs.mp4': (out) => ffmpeg([...picture(3), ...sine(3), ...sine(3), ...sine(3), ...sine(3),
      '-map', '0', '-map', '1', '-map', '2', '-map', '3', '-map', '4', ...X265, '-tag:v', 'hvc1',
      '-c:a:0', 'eac3', '-ac:a:0', '6', '-c:a:1', 'libmp3lame', '-c:a:2', 'libopus', '-c:a:3', 'flac',
      '-strict', '-2', '-f', 'mp4', out]),
    'mp4-avc3.mp4': (out) => ffmpeg([...base(2), ...X264, '-tag:v', 'avc3', '-c:a', 'ac3', '-ac', '6', '-f', 'mp4', out]),
    'mp4-hev1.mp4': (out) => ffmpeg([...base(2), ...X265, '-tag:v', 'hev1', '-c:a', 'aac', '-f', 'mp4', out]),
    'mp4-film.mov': (out) => ffmpeg([...base(4), ...X264, '-c:a', 'aac', '-ac', '2', '-f', 'mov', out]),
    'mp4-v2.mov': (out) => ffmpeg([...picture(3), ...sine(3, 96000), ...X264, '-c:a', 'aac', '-ac', '6', '-f', 'mov', out]),
    'mp4-pcm.mov': (out) => ffmpeg([...base(3), ...sine(3, 48000, 220), '-map', '0:v', '-map', '1:a', '-map', '2:a',
      ...X264, '-c:a:0', 'pcm_s16le', '-ac:a:0', '2', '-c:a:1', 'aac', '-f', 'mov', out]),
    'mp4-frag.mp4': (out) => ffmpeg([...base(3), ...X264, '-c:a', 'aac', '-movflags', 'frag_keyframe+empty_moov',
      '-f', 'mp4', out]),
    'mp4-moof-first.mp4': (out) => patched(ffmpeg, out,
      [...base(3), ...X264, '-c:a', 'aac', '-movflags', 'frag_keyframe+empty_moov', '-f', 'mp4'],
      (buf) => boxes.rewrite(buf, (box, bytes) => (box.type === 'moov' ? null : bytes))),
    'mp4-co64.mp4': (out) => patched(ffmpeg, out, [...base(3), ...X264, '-c:a', 'aac', '-f', 'mp4'],
      (buf) => boxes.rewrite(widenMdat(buf), (box, bytes, moov) => {
        if (!moov) return bytes;
        boxes.chunkOffsetsTo64(moov);
        return boxes.sizeZero(boxes.serialize(moov));
      })),
    'mp4-wide-moov.mp4': (out) => patched(ffmpeg, out,
      [...base(3), ...X264, '-c:a', 'aac', '-movflags', '+faststart', '-f', 'mp4'],
      (buf) => boxes.rewrite(buf, (box, bytes, moov) => {
        if (box.type === 'mdat') return boxes.sizeZero(bytes);
        if (!moov) return bytes;
        // The 64-bit header is 8 bytes longer: the media data moves on by 8.
        boxes.shiftChunkOffsets(moov, 8);
        return boxes.serialize(moov, true);
      })),
    'mp4-sparse.mp4': (out) => {
      const tmp = `${out}.base`;
      try {
        ffmpeg([...base(3), ...X264, '-c:a', 'aac', '-f', 'mp4', tmp]);
        const buf = fs.readFileSync(tmp);
        const top = boxes.boxesOf(buf);
        const ftyp = top.find((b) => b.type === 'ftyp');
        const mdat = top.find((b) => b.type === 'mdat');
        const moovBox = top.find((b) => b.type === 'moov');
        const hole = 2 ** 32 + 300 * 2 ** 20; // a free box past 4 GiB
        const head = Buffer.concat([buf.subarray(0, ftyp.size), boxes.header('free', hole, true)]);
        const mdatAt = head.length - 16 + hole;
        const moov = boxes.parseTree(buf, moovBox);
        boxes.chunkOffsetsTo64(moov, mdatAt - mdat.start);
        const rest = Buffer.concat([buf.subarray(mdat.start, mdat.start + mdat.size), boxes.serialize(moov)]);
        const fd = fs.openSync(out, 'w');
        try {
          fs.writeSync(fd, head, 0, head.length, 0);
          fs.writeSync(fd, rest, 0, rest.length, mdatAt);
        } finally {
          fs.closeSync(fd);
        }
      } finally {
        fs.rmSync(tmp, { force: true });
      }
    },
    'mp4-long.mp4': (out) => {
      const tmp = `${out}.ten.mp4`;
      try {
        ffmpeg([...picture(10, '160x90'), ...sine(10), '-c:v', 'libx264', '-preset', 'veryfast', '-crf', '40',
          '-g', '50', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '32k', '-f', 'mp4', tmp]);
        ffmpeg(['-stream_loop', '719', '-i', tmp, '-c', 'copy', '-f', 'mp4', out]);
      } finally {
        fs.rmSync(tmp, { force: true });
      }
    },
  };
}

module.exports = { makers, TEST_FILMS, BENCH_FILMS };
