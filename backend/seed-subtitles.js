#!/usr/bin/env node
// node seed-subtitles.js DIR: writes a small generated subtitle store into DIR.
import { seedSubtitles } from './lib/seedSubtitles.js';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: seed-subtitles.js DIR');
  process.exit(2);
}
const n = seedSubtitles(dir).length;
console.log(`${n} subtitles in ${dir}`);
