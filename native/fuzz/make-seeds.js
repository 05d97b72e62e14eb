#!/usr/bin/env node
// Makes the fuzz targets' seed corpora: node make-seeds.js DIR writes
// DIR/<target>/ for every target. Each module of seeds/ exports
// seed(dir, { ffmpeg, run, tmp }) and fills the folders of its own targets;
// each folder seeds/<target>/ holds inputs kept as they are (ones that once
// found a fault), copied to DIR/<target>/. Made seeds are small (a few
// kilobytes) so that a run makes many executions.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function run(program, args) {
  execFileSync(program, args, { stdio: ['ignore', 'ignore', 'inherit'] });
}
const ffmpeg = (args) => run('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', ...args]);

const dir = process.argv[2];
if (!dir) {
  process.stderr.write('usage: make-seeds.js DIR\n');
  process.exit(2);
}
fs.mkdirSync(dir, { recursive: true });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'fuzz-seeds-'));
try {
  for (const f of fs.readdirSync(path.join(__dirname, 'seeds')).filter((n) => n.endsWith('.js')).sort()) {
    require(path.join(__dirname, 'seeds', f)).seed(dir, { ffmpeg, run, tmp });
  }
  for (const kept of fs.readdirSync(path.join(__dirname, 'seeds'), { withFileTypes: true })) {
    if (!kept.isDirectory()) continue;
    fs.cpSync(path.join(__dirname, 'seeds', kept.name), path.join(dir, kept.name), { recursive: true });
  }
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
