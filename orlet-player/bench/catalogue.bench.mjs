// Catalogue parsers against published ones, on the same generated inputs in
// one run: an M3U playlist of 100,000 entries and an XMLTV guide of 500,000
// programmes. Prints the median time of each parser, its peak memory, and
// the ratios of the others to ours. Not a test: run it by hand.
//
//   cd orlet-player/bench && npm ci && npm run bench [-- m3u | xmltv]
//
// Each measurement runs in a fresh Node process, so that one parser's garbage
// and compiled code never count against another: one process times three runs
// after a warm-up, another measures the peak resident memory of one run.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const self = fileURLToPath(import.meta.url);

const PARSERS = {
  m3u: {
    ours: async () => (await import('../src/catalogue/m3u.js')).parseM3uText,
    '@iptv/playlist': async () => (await import('@iptv/playlist')).parseM3U,
    'iptv-playlist-parser': async () => require('iptv-playlist-parser').parse,
  },
  xmltv: {
    ours: async () => (await import('../src/catalogue/xmltv.js')).parseXmltv,
    '@iptv/xmltv': async () => (await import('@iptv/xmltv')).parseXmltv,
    'epg-parser': async () => require('epg-parser').parse,
  },
};

// The count of entries a parser's result holds, to check that all read the
// same input fully.
function countOf(kind, result) {
  if (kind === 'm3u') return (result.items ?? result.channels ?? []).length;
  if (result instanceof Map) return [...result.values()].reduce((n, list) => n + list.length, 0);
  return (result.programmes ?? result.programs ?? []).length;
}

async function child(kind, name, file, mode) {
  const parse = await PARSERS[kind][name]();
  const text = readFileSync(file, 'utf8');
  if (mode === 'memory') {
    globalThis.gc?.();
    const before = process.memoryUsage().rss;
    const result = parse(text);
    const peak = process.resourceUsage().maxRSS * 1024;
    process.stdout.write(JSON.stringify({ count: countOf(kind, result), peak: peak - before }));
    return;
  }
  parse(text);
  const times = [];
  let count = 0;
  for (let i = 0; i < 3; i++) {
    globalThis.gc?.();
    const t0 = process.hrtime.bigint();
    const result = parse(text);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    count = countOf(kind, result);
  }
  times.sort((a, b) => a - b);
  process.stdout.write(JSON.stringify({ count, ms: times[1] }));
}

function run(kind, name, file, mode) {
  const out = execFileSync(process.execPath, ['--expose-gc', '--max-old-space-size=8192', self, 'child', kind, name, file, mode], {
    encoding: 'utf8',
    maxBuffer: 1 << 20,
  });
  return JSON.parse(out);
}

const mb = (bytes) => `${(bytes / 1e6).toFixed(1)} MB`;

async function main(only) {
  const catalogue = require('../../testkit/provider/lib/catalogue.js');
  const dir = mkdtempSync(join(tmpdir(), 'orlet-bench-'));
  try {
    const inputs = {
      m3u: { file: join(dir, 'playlist.m3u'), make: () => catalogue.bigM3u({ channels: 100000 }), what: 'M3U, 100,000 entries' },
      xmltv: { file: join(dir, 'guide.xml'), make: () => catalogue.bigXmltv({ programmes: 500000 }), what: 'XMLTV, 500,000 programmes' },
    };
    if (only) for (const kind of Object.keys(inputs)) if (kind !== only) delete inputs[kind];
    for (const input of Object.values(inputs)) {
      input.text = input.make();
      writeFileSync(input.file, input.text);
    }

    let allFaster = true;
    let allLeaner = true;
    for (const [kind, input] of Object.entries(inputs)) {
      console.log(`\n${input.what} (${mb(Buffer.byteLength(input.text))})`);
      console.log('parser'.padEnd(24) + 'median'.padStart(12) + 'peak memory'.padStart(14) + 'entries'.padStart(10) + '  time ÷ ours  memory ÷ ours');
      const rows = {};
      for (const name of Object.keys(PARSERS[kind])) {
        const time = run(kind, name, input.file, 'time');
        const memory = run(kind, name, input.file, 'memory');
        rows[name] = { ms: time.ms, peak: memory.peak, count: time.count };
      }
      const ours = rows.ours;
      for (const [name, r] of Object.entries(rows)) {
        const ratios = name === 'ours' ? '' : `  ${(r.ms / ours.ms).toFixed(2).padStart(10)}  ${(r.peak / ours.peak).toFixed(2).padStart(12)}`;
        console.log(`${name.padEnd(24)}${`${r.ms.toFixed(0)} ms`.padStart(12)}${mb(r.peak).padStart(14)}${String(r.count).padStart(10)}${ratios}`);
        if (name !== 'ours') {
          if (r.ms <= ours.ms) allFaster = false;
          if (r.peak < ours.peak) allLeaner = false;
        }
      }
    }
    console.log(`\nfaster than every other parser: ${allFaster ? 'yes' : 'no'}; peak memory no higher: ${allLeaner ? 'yes' : 'no'}`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

if (process.argv[2] === 'child') await child(process.argv[3], process.argv[4], process.argv[5], process.argv[6]);
else await main(process.argv[2]);
