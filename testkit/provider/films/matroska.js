// Matroska films for the Matroska reader's tests, each a few seconds long:
// every codec the converter knows, from FFmpeg; lacing of every kind,
// BlockGroups, no Cues, another timestamp scale and zlib compression, from
// mkvmerge; unknown-size Clusters from GStreamer's streamable muxer; and
// header stripping, which no producer here writes, by a small EBML rewriter.
//
//   mkv-codecs.mkv   3 s 320x180 HEVC; E-AC-3, Opus, FLAC, MP3; SubRip, ASS (FFmpeg)
//   mkv-laced.mkv    mkvmerge's defaults over mkv-source: AAC and MP3 laced by the
//                    smaller of Xiph and EBML, AC-3 by fixed size
//   mkv-xiph.mkv     Xiph lacing only, every frame in a BlockGroup
//   mkv-ebml.mkv     EBML lacing only, no Cues, timestamp scale 100000 (0.1 ms)
//   mkv-zlib.mkv     the AC-3 and SubRip tracks zlib-compressed
//   mkv-live.mkv     H.264 and AAC by matroskamux streamable=true: Segment and
//                    Clusters of unknown size, no Cues
//   mkv-stripped.mkv mkv-source with the first bytes that all frames of a track share
//                    (H.264, AC-3, MP3) stripped and stated as header stripping
//   mkv-source is 4 s 320x180 H.264 (key frame every second), AAC, AC-3 and MP3
//   at 48 kHz, and SubRip: made by FFmpeg, kept only while the others are made.
//   mkv-2h.mkv       for bench_mkv only (asked for by name): 2 hours of 320x180 H.264
//                    (key frame every 2 s) and AAC, a 10 s piece repeated
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const SRT = `1
00:00:00,500 --> 00:00:01,500
One

2
00:00:02,000 --> 00:00:03,250
Two, <i>longer</i>
`;

const ASS = `[Script Info]
ScriptType: v4.00+

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Un
`;

const H264 = ['-c:v', 'libx264', '-preset', 'veryfast', '-crf', '30', '-g', '25', '-keyint_min', '25',
  '-sc_threshold', '0', '-pix_fmt', 'yuv420p'];

// --- A small EBML rewriter: header stripping -------------------------------

const MASTERS = new Set([0x18538067, 0x1F43B675, 0xA0, 0x1654AE6B, 0xAE]);
// SeekHead and Cues hold positions that change; CRC-32 sums no longer hold; Void.
const DROP = new Set([0x114D9B74, 0x1C53BB6B, 0xBF, 0xEC]);

function readVint(buf, pos, keepMarker) {
  const first = buf[pos];
  let len = 1;
  while (len <= 8 && !(first & (0x80 >> (len - 1)))) len++;
  if (len > 8) throw new Error(`bad vint at ${pos}`);
  let value = BigInt(keepMarker ? first : first & (0xFF >> len));
  let allOnes = (first & (0xFF >> len)) === (0xFF >> len);
  for (let i = 1; i < len; i++) {
    value = (value << 8n) | BigInt(buf[pos + i]);
    allOnes = allOnes && buf[pos + i] === 0xFF;
  }
  return { value, len, unknown: !keepMarker && allOnes };
}

function parse(buf, start, end) {
  const out = [];
  let pos = start;
  while (pos < end) {
    const id = readVint(buf, pos, true);
    const size = readVint(buf, pos + id.len, false);
    const body = pos + id.len + size.len;
    const stop = size.unknown ? end : body + Number(size.value);
    const el = { id: Number(id.value) };
    if (MASTERS.has(el.id)) el.children = parse(buf, body, stop);
    else el.data = buf.subarray(body, stop);
    if (!DROP.has(el.id)) out.push(el);
    pos = stop;
  }
  return out;
}

function idBytes(id) {
  const bytes = [];
  for (let v = id; v > 0; v = Math.floor(v / 256)) bytes.unshift(v & 0xFF);
  return Buffer.from(bytes);
}

function sizeBytes(n) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(n) | (1n << 56n));
  return b;
}

function serialize(el) {
  const body = el.children ? Buffer.concat(el.children.map(serialize)) : el.data;
  return Buffer.concat([idBytes(el.id), sizeBytes(body.length), body]);
}

function uintEl(id, v) { return { id, data: Buffer.from([v]) }; }

function blockTrack(data) { return Number(readVint(data, 0, false).value); }


// Calls fn(element) for every SimpleBlock and Block.
function eachBlock(elements, fn) {
  for (const el of elements) {
    if (el.id === 0xA3 || el.id === 0xA1) fn(el);
    if (el.children) eachBlock(el.children, fn);
  }
}

function stripHeaders(input, output) {
  const buf = fs.readFileSync(input);
  const top = parse(buf, 0, buf.length);
  const segment = top.find((e) => e.id === 0x18538067);
  const tracks = segment.children.find((e) => e.id === 0x1654AE6B);
  // The longest common start (up to 6 bytes) of every frame of each track;
  // FFmpeg writes no lacing, so a block's frame is all of its data after the
  // 4-byte head (1-byte track number, timecode, flags).
  const common = new Map();
  eachBlock(segment.children, (el) => {
    const t = blockTrack(el.data);
    const frame = el.data.subarray(4);
    const prev = common.get(t);
    if (prev === undefined) { common.set(t, frame.subarray(0, 6)); return; }
    let n = 0;
    while (n < prev.length && n < frame.length && prev[n] === frame[n]) n++;
    common.set(t, prev.subarray(0, n));
  });
  let stripped = 0;
  for (const entry of tracks.children.filter((e) => e.id === 0xAE)) {
    const number = Number(entry.children.find((e) => e.id === 0xD7).data.readUIntBE(0, 1));
    const type = entry.children.find((e) => e.id === 0x83).data[0];
    const prefix = common.get(number);
    if (type > 2 || !prefix || prefix.length === 0) { common.delete(number); continue; }
    stripped++;
    entry.children.push({ id: 0x6D80, children: [{ id: 0x6240, children: [
      { id: 0x5034, children: [uintEl(0x4254, 3), { id: 0x4255, data: Buffer.from(prefix) }] }] }] });
  }
  if (stripped === 0) throw new Error('no track to strip');
  eachBlock(segment.children, (el) => {
    const prefix = common.get(blockTrack(el.data));
    if (!prefix) return;
    el.data = Buffer.concat([el.data.subarray(0, 4), el.data.subarray(4 + prefix.length)]);
  });
  fs.writeFileSync(output, Buffer.concat(top.map(serialize)));
}

// ---------------------------------------------------------------------------

function makers(dir, { ffmpeg, run }) {
  const write = (name, text) => {
    const file = path.join(dir, name);
    if (!fs.existsSync(file)) fs.writeFileSync(file, text);
    return file;
  };
  // The shared source of the mkvmerge films, made once per call.
  let source = null;
  const withSource = (fn) => (out) => {
    if (!source || !fs.existsSync(source)) {
      source = path.join(dir, `.mkv-source.${process.pid}.mkv`);
      process.on('exit', () => fs.rmSync(source, { force: true }));
      ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=4',
        '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=4',
        '-i', write('mkv-eng.srt', SRT),
        '-map', '0:v', '-map', '1:a', '-map', '1:a', '-map', '1:a', '-map', '2:s', ...H264,
        '-c:a:0', 'aac', '-ac:a:0', '2', '-b:a:0', '64k', '-c:a:1', 'ac3', '-b:a:1', '96k',
        '-c:a:2', 'libmp3lame', '-b:a:2', '64k', '-c:s', 'srt',
        '-metadata:s:a:0', 'language=eng', '-metadata:s:a:1', 'language=fra', '-metadata:s:s:0', 'language=eng',
        '-f', 'matroska', source]);
    }
    fn(source, out);
  };
  const mkvmerge = (...args) => withSource((src, out) => run('mkvmerge', ['-q', '-o', out, ...args, src]));
  return {
    'mkv-codecs.mkv': (out) => ffmpeg([
      '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=3',
      '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=3',
      '-i', write('mkv-eng.srt', SRT), '-i', write('mkv-fra.ass', ASS),
      '-map', '0:v', '-map', '1:a', '-map', '1:a', '-map', '1:a', '-map', '1:a', '-map', '2:s', '-map', '3:s',
      '-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'keyint=25:min-keyint=25:log-level=error',
      '-pix_fmt', 'yuv420p',
      '-c:a:0', 'eac3', '-b:a:0', '96k', '-c:a:1', 'libopus', '-b:a:1', '48k', '-c:a:2', 'flac',
      '-c:a:3', 'libmp3lame', '-b:a:3', '64k', '-c:s:0', 'srt', '-c:s:1', 'ass',
      '-metadata:s:a:1', 'title=Opus', '-metadata:s:s:1', 'language=fra', '-disposition:s:1', 'forced',
      '-f', 'matroska', out]),
    'mkv-laced.mkv': mkvmerge(),
    'mkv-xiph.mkv': mkvmerge('--engage', 'lacing_xiph', '--engage', 'no_simpleblocks'),
    'mkv-ebml.mkv': mkvmerge('--engage', 'lacing_ebml', '--no-cues', '--timestamp-scale', '100000'),
    'mkv-zlib.mkv': mkvmerge('--compression', '2:zlib', '--compression', '4:zlib'),
    'mkv-live.mkv': withSource((src, out) => run('gst-launch-1.0', ['-q',
      'filesrc', `location=${src}`, '!', 'matroskademux', 'name=d',
      'd.video_0', '!', 'queue', '!', 'h264parse', '!', 'matroskamux', 'name=m', 'streamable=true',
      '!', 'filesink', `location=${out}`,
      'd.audio_0', '!', 'queue', '!', 'aacparse', '!', 'm.'])),
    'mkv-stripped.mkv': withSource((src, out) => stripHeaders(src, out)),
    'mkv-2h.mkv': (out) => {
      const piece = path.join(dir, `.mkv-2h-piece.${process.pid}.mkv`);
      try {
        ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=10',
          '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=10',
          '-c:v', 'libx264', '-preset', 'veryfast', '-crf', '32', '-g', '50', '-keyint_min', '50',
          '-sc_threshold', '0', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-ac', '2', '-b:a', '64k',
          '-f', 'matroska', piece]);
        ffmpeg(['-stream_loop', '719', '-i', piece, '-c', 'copy', '-f', 'matroska', out]);
      } finally {
        fs.rmSync(piece, { force: true });
      }
    },
  };
}

const TEST_FILMS = ['mkv-codecs.mkv', 'mkv-laced.mkv', 'mkv-xiph.mkv', 'mkv-ebml.mkv', 'mkv-zlib.mkv',
  'mkv-live.mkv', 'mkv-stripped.mkv'];

module.exports = { makers, TEST_FILMS, stripHeaders };
