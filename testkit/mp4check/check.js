#!/usr/bin/env node
// Reads a fragmented MP4 with mp4box.js, an MP4 parser independent of the
// native writer, and prints as JSON what it found: the box tree, each
// track's description and codec string, and every fragment's runs with the
// samples' times, flags and a hash of their bytes.
//
//   node check.js FILE
'use strict';

const fs = require('node:fs');
const MP4Box = require('mp4box');

// FNV-1a, 32 bits: the native test hashes the bytes it wrote the same way.
function fnv1a(bytes) {
  let h = 0x811c9dc5;
  for (const b of bytes) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h;
}

function tree(box) {
  const children = box.boxes || box.entries || [];
  const type = box.type;
  return children.length ? `${type}[${children.map(tree).join(' ')}]` : type;
}

const file = fs.readFileSync(process.argv[2]);
const ab = file.buffer.slice(file.byteOffset, file.byteOffset + file.byteLength);
ab.fileStart = 0;
const mp4 = MP4Box.createFile();
let info = null;
let error = null;
mp4.onReady = (i) => { info = i; };
mp4.onError = (e) => { error = String(e); };
mp4.appendBuffer(ab);
mp4.flush();

const samples = new Map();  // track id -> samples in order, as mp4box lists them
for (const t of (info ? info.tracks : [])) samples.set(t.id, mp4.getTrackSamplesInfo(t.id).slice());

const fragments = [];
for (const moof of mp4.moofs) {
  const trafs = [];
  for (const traf of moof.trafs) {
    const id = traf.tfhd.track_id;
    const list = samples.get(id) || [];
    const runs = [];
    for (const trun of traf.truns) {
      const run = { flags: trun.flags, version: trun.version, data_offset: trun.data_offset, samples: [] };
      for (let k = 0; k < trun.sample_count; k++) {
        const s = list.shift();
        const end = s.offset + s.size;
        run.samples.push({
          duration: trun.sample_duration[k],
          size: trun.sample_size[k],
          flags: trun.sample_flags[k],
          sync: s.is_sync,
          cto: s.cts - s.dts,
          hash: end <= file.length ? fnv1a(file.subarray(s.offset, end)) : null,
        });
      }
      runs.push(run);
    }
    trafs.push({
      track: id,
      tfhd_flags: traf.tfhd.flags,
      tfdt: traf.tfdt ? traf.tfdt.baseMediaDecodeTime : null,
      tfdt_version: traf.tfdt ? traf.tfdt.version : null,
      runs,
    });
  }
  fragments.push({ sequence: moof.mfhd ? moof.mfhd.sequence_number : null, trafs });
}

const out = {
  error,
  top: mp4.boxes.map((b) => b.type),
  moov: mp4.moov ? tree(mp4.moov) : null,
  brands: mp4.ftyp ? { major: mp4.ftyp.major_brand, minor: mp4.ftyp.minor_version,
    compatible: mp4.ftyp.compatible_brands } : null,
  tracks: (info ? info.tracks : []).map((t) => ({
    id: t.id, codec: t.codec, timescale: t.timescale, type: t.type,
    width: t.video ? t.video.width : 0, height: t.video ? t.video.height : 0,
    sample_rate: t.audio ? t.audio.sample_rate : 0, channels: t.audio ? t.audio.channel_count : 0,
  })),
  fragments,
};
process.stdout.write(JSON.stringify(out));
