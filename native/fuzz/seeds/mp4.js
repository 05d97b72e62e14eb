// Seeds of fuzz_mp4_file (whole tiny MP4 and QuickTime films of the kinds the
// reader meets), fuzz_mp4_index (their stbl payloads behind the target's 12
// bytes of parameters) and fuzz_mp4_esds (their esds, dac3 and dec3 payloads).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const boxes = require('../../../testkit/provider/lib/mp4-boxes.js');

const SRT = '1\n00:00:00,200 --> 00:00:00,600\nHi\n';

function* walk(node) {
  yield node;
  for (const c of node.children || []) yield* walk(c);
}

// Payloads of every box of `type` found by its four characters (sample
// entries' children are not walked by the tree).
function payloadsOf(buf, type) {
  const out = [];
  for (let at = buf.indexOf(type, 4, 'latin1'); at >= 4; at = buf.indexOf(type, at + 1, 'latin1')) {
    const size = buf.readUInt32BE(at - 4);
    if (size >= 8 && at - 4 + size <= buf.length) out.push(buf.subarray(at + 4, at - 4 + size));
  }
  return out;
}

function seed(dir, { ffmpeg, tmp }) {
  const folder = (name) => {
    const p = path.join(dir, name);
    fs.mkdirSync(p, { recursive: true });
    return p;
  };
  const files = folder('mp4_file');
  const indexes = folder('mp4_index');
  const configs = folder('mp4_esds');
  const srt = path.join(tmp, 'mp4.srt');
  fs.writeFileSync(srt, SRT);
  const src = (name) => path.join(tmp, name);
  const picture = ['-f', 'lavfi', '-i', 'testsrc2=size=16x16:rate=5:duration=1'];
  const sound = (rate = 8000) => ['-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=${rate}:duration=1`];
  const avc = ['-c:v', 'libx264', '-preset', 'ultrafast', '-g', '2', '-crf', '45', '-bf', '2'];
  const films = {
    'end.mp4': [...picture, ...sound(), '-i', srt, '-map', '0', '-map', '1', '-map', '2', ...avc, '-c:a', 'aac',
      '-b:a', '8k', '-c:s', 'mov_text', '-f', 'mp4'],
    'start.mp4': [...picture, ...sound(), ...avc, '-c:a', 'ac3', '-b:a', '32k', '-movflags', '+faststart', '-f', 'mp4'],
    'negcts.mp4': [...picture, '-itsoffset', '0.4', ...sound(), ...avc, '-c:a', 'aac', '-b:a', '8k',
      '-movflags', '+negative_cts_offsets', '-f', 'mp4'],
    'hevc.mp4': ['-f', 'lavfi', '-i', 'testsrc2=size=64x64:rate=5:duration=1', ...sound(48000), '-c:v', 'libx265',
      '-preset', 'ultrafast', '-x265-params', 'keyint=2:log-level=error', '-crf', '45', '-tag:v', 'hvc1',
      '-c:a', 'eac3', '-b:a', '32k', '-f', 'mp4'],
    'v1.mov': [...picture, ...sound(), ...avc, '-c:a', 'aac', '-b:a', '8k', '-f', 'mov'],
    'v2.mov': [...picture, ...sound(96000), ...avc, '-c:a', 'aac', '-b:a', '16k', '-f', 'mov'],
    'pcm.mov': [...picture, ...sound(), ...avc, '-c:a', 'pcm_s16le', '-f', 'mov'],
    'frag.mp4': [...picture, ...sound(), ...avc, '-c:a', 'aac', '-b:a', '8k', '-movflags',
      'frag_keyframe+empty_moov', '-f', 'mp4'],
  };
  const made = [];
  for (const [name, args] of Object.entries(films)) {
    ffmpeg([...args, src(name)]);
    made.push([name, fs.readFileSync(src(name))]);
  }
  // A 64-bit mdat size, co64 offsets and a moov of size 0, as no producer here writes them.
  const end = made[0][1];
  made.push(['co64.mp4', boxes.rewrite(end, (box, bytes, moov) => {
    if (!moov) return box.type === 'mdat' ? boxes.widened(box, bytes) : bytes;
    boxes.chunkOffsetsTo64(moov, 8);
    return boxes.sizeZero(boxes.serialize(moov));
  })]);

  for (const [name, buf] of made) {
    fs.writeFileSync(path.join(files, name), buf);
    let moovBox = null;
    try {
      moovBox = boxes.boxesOf(buf).find((b) => b.type === 'moov');
    } catch {
      continue;
    }
    if (!moovBox) continue;
    let n = 0;
    for (const trak of boxes.parseTree(buf, moovBox).children.filter((c) => c.type === 'trak')) {
      const mdia = trak.children.find((c) => c.type === 'mdia');
      const mdhd = mdia && mdia.children.find((c) => c.type === 'mdhd');
      const stbl = [...walk(trak)].find((c) => c.type === 'stbl');
      if (!mdhd || !stbl) continue;
      const params = Buffer.alloc(12);
      params.writeUInt32BE(mdhd.payload.readUInt32BE(12), 0);
      params.writeBigInt64BE(BigInt(n % 2 ? 1024 : -2048 + 1), 4);
      const body = boxes.serialize(stbl).subarray(8);
      fs.writeFileSync(path.join(indexes, `${name}-${n++}`), Buffer.concat([params, body]));
    }
    for (const type of ['esds', 'dac3', 'dec3']) {
      payloadsOf(buf, type).forEach((p, i) => fs.writeFileSync(path.join(configs, `${name}-${type}-${i}`), p));
    }
  }
}

module.exports = { seed };
