// A small MP4 box patcher for the test films: no producer here writes
// 64-bit box sizes, co64 chunk offsets or a size-0 last box on a small file,
// so they are made by rewriting what FFmpeg wrote.
'use strict';

// Boxes whose payload is made of boxes (the ones on the way to the chunk tables).
const CONTAINERS = new Set(['moov', 'trak', 'mdia', 'minf', 'stbl', 'edts', 'dinf', 'mvex', 'udta']);

// The boxes of buf[start, end): { type, start, header, size }.
function boxesOf(buf, start = 0, end = buf.length) {
  const out = [];
  let at = start;
  while (at + 8 <= end) {
    let size = buf.readUInt32BE(at);
    let header = 8;
    if (size === 1) {
      size = Number(buf.readBigUInt64BE(at + 8));
      header = 16;
    } else if (size === 0) {
      size = end - at;
    }
    if (size < header || at + size > end) throw new Error(`bad box at ${at}`);
    out.push({ type: buf.toString('latin1', at + 4, at + 8), start: at, header, size });
    at += size;
  }
  return out;
}

// A box tree node: { type, children } for containers, { type, payload } else.
function parseTree(buf, box) {
  const payload = buf.subarray(box.start + box.header, box.start + box.size);
  if (!CONTAINERS.has(box.type)) return { type: box.type, payload: Buffer.from(payload) };
  return {
    type: box.type,
    children: boxesOf(payload).map((b) => parseTree(payload, b)),
  };
}

function header(type, size, wide = false) {
  if (!wide) {
    const h = Buffer.alloc(8);
    h.writeUInt32BE(size, 0);
    h.write(type, 4, 'latin1');
    return h;
  }
  const h = Buffer.alloc(16);
  h.writeUInt32BE(1, 0);
  h.write(type, 4, 'latin1');
  h.writeBigUInt64BE(BigInt(size), 8);
  return h;
}

function serialize(node, wide = false) {
  const body = node.children ? Buffer.concat(node.children.map((c) => serialize(c))) : node.payload;
  return Buffer.concat([header(node.type, body.length + (wide ? 16 : 8), wide), body]);
}

function* walk(node) {
  yield node;
  for (const c of node.children || []) yield* walk(c);
}

// Moves every chunk offset of the tree `shift` bytes on; with `to64` the
// stco tables become co64.
function moveChunkOffsets(moov, shift, to64) {
  for (const node of walk(moov)) {
    if (node.type !== 'stco' && node.type !== 'co64') continue;
    const wide = node.type === 'co64';
    const outWide = wide || to64;
    const count = node.payload.readUInt32BE(4);
    const out = Buffer.alloc(8 + (outWide ? 8 : 4) * count);
    node.payload.copy(out, 0, 0, 8);
    for (let i = 0; i < count; i++) {
      const v = wide ? node.payload.readBigUInt64BE(8 + 8 * i) : BigInt(node.payload.readUInt32BE(8 + 4 * i));
      const moved = v + BigInt(shift);
      if (outWide) out.writeBigUInt64BE(moved, 8 + 8 * i);
      else out.writeUInt32BE(Number(moved), 8 + 4 * i);
    }
    node.type = outWide ? 'co64' : 'stco';
    node.payload = out;
  }
}

const chunkOffsetsTo64 = (moov, shift = 0) => moveChunkOffsets(moov, shift, true);
const shiftChunkOffsets = (moov, shift) => moveChunkOffsets(moov, shift, false);

// Rewrites a file box by box. `edit(box, buf)` returns the bytes for each
// top-level box (or null to drop it); `moov` is given its parsed tree.
function rewrite(buf, edit) {
  const parts = [];
  for (const box of boxesOf(buf)) {
    const tree = box.type === 'moov' ? parseTree(buf, box) : null;
    const bytes = edit(box, buf.subarray(box.start, box.start + box.size), tree);
    if (bytes) parts.push(bytes);
  }
  return Buffer.concat(parts);
}

// The same box with its header in the 64-bit form.
function widened(box, bytes) {
  return Buffer.concat([header(box.type, box.size - box.header + 16, true), bytes.subarray(box.header)]);
}

// The same box with the size field 0 ("to the end of the file").
function sizeZero(bytes) {
  const out = Buffer.from(bytes);
  out.writeUInt32BE(0, 0);
  return out;
}

module.exports = {
  boxesOf, parseTree, serialize, chunkOffsetsTo64, shiftChunkOffsets, rewrite, widened, sizeZero, header,
};
