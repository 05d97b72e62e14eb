// Writes a small generated subtitle store (a few SubRip files and their
// index.json) for tests and local trials.
import fs from 'node:fs';
import path from 'node:path';

const pad = (n, w = 2) => String(n).padStart(w, '0');
const stamp = (s) => `${pad(Math.floor(s / 3600))}:${pad(Math.floor(s / 60) % 60)}:${pad(s % 60)},${pad(0, 3)}`;

function srt(title, lang, cues) {
  const out = [];
  for (let i = 0; i < cues; i++) {
    const start = 2 + i * 4;
    out.push(`${i + 1}\n${stamp(start)} --> ${stamp(start + 3)}\n${title} (${lang}) line ${i + 1}\n`);
  }
  return out.join('\n');
}

export const SEED = [
  { title: 'Night Drive', year: 2019, tmdb: 4101, lang: 'en', downloads: 5120, cues: 4 },
  { title: 'Night Drive', year: 2019, tmdb: 4101, lang: 'en', downloads: 830, cues: 3, hearingImpaired: true },
  { title: 'Night Drive', year: 2019, tmdb: 4101, lang: 'fr', downloads: 412, cues: 4, machine: true },
  { title: 'Night Drive', year: 1987, lang: 'en', downloads: 95, cues: 2 },
  { title: 'Blue Hour', season: 1, episode: 1, lang: 'en', downloads: 2200, cues: 3 },
  { title: 'Blue Hour', season: 1, episode: 2, lang: 'en', downloads: 1900, cues: 3 },
  { title: 'Blue Hour', season: 1, episode: 2, lang: 'es', downloads: 300, cues: 3 },
  { title: 'Deep Sea', year: 2021, lang: 'pt-br', downloads: 77, cues: 5 },
];

export function seedSubtitles(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const index = SEED.map((s, i) => {
    const tag = s.season ? `S${pad(s.season)}E${pad(s.episode)}` : String(s.year);
    const file = `${s.title.replace(/ /g, '.')}.${tag}.${i + 1}.${s.lang}.srt`;
    fs.writeFileSync(path.join(dir, file), srt(s.season ? `${s.title} ${tag}` : s.title, s.lang, s.cues));
    const { cues, ...meta } = s;
    return { id: `sub-${i + 1}`, file, name: file.replace(/\.srt$/, ''), hearingImpaired: false, machine: false, ...meta };
  });
  fs.writeFileSync(path.join(dir, 'index.json'), JSON.stringify({ subtitles: index }, null, 1));
  return index;
}
