// Made-up catalogue records for the gallery, the same on every load.
const CHANNEL_WORDS = ['News', 'Sport', 'Cinema', 'Kids', 'Music', 'Docs', 'Drama', 'Comedy', 'Nature', 'Travel', 'Food', 'History'];
const PREFIXES = ['UK', 'FR', 'DE', 'ES', 'IT', 'NL', 'TR', 'PT', 'AR', 'US'];
const TAGS = ['', ' HD', ' FHD', ' 4K', '', ' HD'];
const TITLE_WORDS = ['Night', 'River', 'Silent', 'Empire', 'Glass', 'Winter', 'Harbour', 'Echo', 'Garden', 'Storm', 'Paper', 'Orbit', 'Crown', 'Signal', 'Hollow', 'Amber'];

export const GROUPS = [
  { id: 'g1', name: 'UK | NEWS' },
  { id: 'g2', name: 'UK | SPORT' },
  { id: 'g3', name: 'FR | GÉNÉRALISTES' },
  { id: 'g4', name: 'FR | CINÉMA' },
  { id: 'g5', name: "Chaînes de Côte d'Ivoire" },
  { id: 'g6', name: 'DE | Deutschland' },
  { id: 'g7', name: 'ARABIC' },
  { id: 'g8', name: 'VIP | 4K MOVIES' },
  { id: 'g9', name: 'Kids' },
];

// A few drawn pictures, so that the gallery shows pictures next to
// generated artwork without any network.
function drawnPicture(i, w, h) {
  const hue = (i * 47) % 360;
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${w} ${h}">` +
    `<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="hsl(${hue} 45% 42%)"/>` +
    `<stop offset="1" stop-color="hsl(${(hue + 40) % 360} 50% 14%)"/></linearGradient></defs>` +
    `<rect width="${w}" height="${h}" fill="url(#g)"/>` +
    `<circle cx="${w * 0.7}" cy="${h * 0.3}" r="${w * 0.22}" fill="hsl(${(hue + 180) % 360} 70% 70% / .55)"/>` +
    `<rect x="${w * 0.12}" y="${h * 0.62}" width="${w * 0.76}" height="${h * 0.06}" rx="4" fill="#fff" fill-opacity=".7"/>` +
    `<rect x="${w * 0.12}" y="${h * 0.72}" width="${w * 0.5}" height="${h * 0.04}" rx="3" fill="#fff" fill-opacity=".45"/></svg>`;
  return 'data:image/svg+xml,' + encodeURIComponent(svg);
}

export function makeChannels(n) {
  const list = new Array(n);
  for (let i = 0; i < n; i++) {
    const prefix = PREFIXES[i % PREFIXES.length];
    const name = `${prefix}: ${CHANNEL_WORDS[(i >> 1) % CHANNEL_WORDS.length]} ${1 + (i % 97)}${TAGS[i % TAGS.length]}`;
    list[i] = {
      id: `c${i}`,
      name,
      logo: i % 7 === 3 ? drawnPicture(i, 120, 120) : undefined,
      catchup: i % 5 === 0 ? 7 : 0,
      onAir: i % 3 === 0 ? `${TITLE_WORDS[i % TITLE_WORDS.length]} Tonight` : undefined,
      progress: (i * 13) % 100,
    };
  }
  return list;
}

export function makePosters(n) {
  const list = new Array(n);
  for (let i = 0; i < n; i++) {
    const a = TITLE_WORDS[i % TITLE_WORDS.length];
    const b = TITLE_WORDS[(i * 7 + 3) % TITLE_WORDS.length];
    const year = 1970 + ((i * 11) % 55);
    list[i] = {
      id: `p${i}`,
      name: i % 4 === 1 ? `The ${a} of ${b} and the Long Way Home (${year})` : `${a} ${b} (${year})${i % 9 === 2 ? ' 4K' : ''}`,
      logo: i % 5 === 2 ? drawnPicture(i, 200, 300) : undefined,
      rating: i % 3 === 0 ? ((i * 37) % 90) / 10 + 1 : undefined,
      pct: i % 6 === 4 ? (i * 17) % 100 : 0,
    };
  }
  return list;
}
