// Generated provider catalogues: Xtream player API answers, M3U playlists and
// XMLTV guides, small ones with every case the page's clients must handle and
// large ones (100,000 channels, 200,000 films, 500,000 programmes) for load
// and benchmark runs. Guides are laid around the current time, aligned to the
// hour, so that "now" always falls inside them.
//
// Also a command line, to write the large inputs to files:
//   node lib/catalogue.js DIR    writes big.m3u (100,000 channels),
//                                films.m3u (200,000 films) and big.xml
//                                (500,000 programmes) into DIR
'use strict';

const HOUR = 3600000;

function hourFloor(now) {
  return Math.floor(now / HOUR) * HOUR;
}

const pad = (n, w = 2) => String(n).padStart(w, '0');

// XMLTV time with seconds and a zone offset, e.g. "20240101120000 +0000".
function xmltvTime(ms, offsetMinutes = 0) {
  const d = new Date(ms + offsetMinutes * 60000);
  const sign = offsetMinutes < 0 ? '-' : '+';
  const off = Math.abs(offsetMinutes);
  return (
    `${d.getUTCFullYear()}${pad(d.getUTCMonth() + 1)}${pad(d.getUTCDate())}` +
    `${pad(d.getUTCHours())}${pad(d.getUTCMinutes())}${pad(d.getUTCSeconds())}` +
    ` ${sign}${pad(Math.floor(off / 60))}${pad(off % 60)}`
  );
}

const escapeXml = (s) =>
  s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// A small deterministic generator (mulberry32), so large lists are the same
// on every run.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const COUNTRIES = ['UK', 'DE', 'FR', 'NL', 'IT', 'ES', 'PL', 'TR', 'AR', 'US'];
const WORDS = ['NEWS', 'SPORT', 'MOVIES', 'KIDS', 'MUSIC', 'DOCU', 'ONE', 'TWO', 'PLUS', 'MAX', 'PRIME', 'WORLD'];

function channelName(i) {
  const country = COUNTRIES[i % COUNTRIES.length];
  return `${country}: ${WORDS[i % WORDS.length]} ${WORDS[(i >> 3) % WORDS.length]} ${i} ${i % 3 ? 'HD' : 'FHD'}`;
}

function filmName(i) {
  return `${WORDS[i % WORDS.length]} ${WORDS[(i >> 2) % WORDS.length]} ${i} (${1950 + (i % 75)})`;
}

// ---- M3U ----------------------------------------------------------------

// `channels` live entries, then `films` film entries, as one playlist text.
function bigM3u({ channels = 100000, films = 0, host = 'http://127.0.0.1' } = {}) {
  const out = [`#EXTM3U x-tvg-url="${host}/epg/big.xml"`];
  for (let i = 0; i < channels; i++) {
    const name = channelName(i);
    out.push(
      `#EXTINF:-1 tvg-id="ch${i}.tv" tvg-name="${name}" tvg-logo="${host}/logo/${i}.png" group-title="${COUNTRIES[i % COUNTRIES.length]} | ${WORDS[(i >> 5) % WORDS.length]}",${name}`,
      `${host}/live/user/pass/${i}.ts`,
    );
  }
  for (let i = 0; i < films; i++) {
    const name = filmName(i);
    out.push(
      `#EXTINF:-1 tvg-name="${name}" tvg-logo="${host}/poster/${i}.jpg" group-title="Movies | ${WORDS[i % WORDS.length]}",${name}`,
      `${host}/movie/user/pass/${i}.mkv`,
    );
  }
  return out.join('\n') + '\n';
}

// ---- XMLTV --------------------------------------------------------------

// `programmes` entries spread over `channels` channels ("ch{n}.tv"), two-hour
// slots from 30 hours ago onwards.
function bigXmltv({ programmes = 500000, channels = 5000, now = Date.now() } = {}) {
  const base = hourFloor(now) - 30 * HOUR;
  const perChannel = Math.ceil(programmes / channels);
  const out = ['<?xml version="1.0" encoding="UTF-8"?>', '<tv generator-info-name="test provider">'];
  for (let c = 0; c < channels; c++) {
    out.push(`  <channel id="ch${c}.tv"><display-name>${escapeXml(channelName(c))}</display-name></channel>`);
  }
  let made = 0;
  for (let slot = 0; made < programmes; slot++) {
    for (let c = 0; c < channels && made < programmes; c++, made++) {
      const start = base + slot * 2 * HOUR;
      out.push(
        `  <programme start="${xmltvTime(start)}" stop="${xmltvTime(start + 2 * HOUR)}" channel="ch${c}.tv">` +
          `<title lang="en">Programme ${slot} on ${c} &amp; friends</title>` +
          `<desc lang="en">Episode ${slot}: what happens when channel ${c} plays slot ${slot} of ${perChannel}.</desc>` +
          `<category lang="en">Series</category></programme>`,
      );
    }
  }
  out.push('</tv>');
  return out.join('\n') + '\n';
}

// The small guide: the channels of the small playlist and the Xtream account,
// hourly programmes from 26 hours ago to 50 hours ahead, and the entries that
// test time forms, decoding and the guide window.
function smallXmltv(now = Date.now()) {
  const base = hourFloor(now);
  const channels = ['bbc1.uk', 'rtl.de', 'news.fr', 'sport1.de'];
  const out = ['<?xml version="1.0" encoding="UTF-8"?>', '<tv>'];
  for (const id of channels) out.push(`<channel id="${id}"><display-name>${id}</display-name></channel>`);
  for (const id of channels) {
    for (let h = -26; h < 50; h++) {
      const start = base + h * HOUR;
      out.push(
        `<programme start="${xmltvTime(start, 60)}" stop="${xmltvTime(start + HOUR, 60)}" channel="${id}">` +
          `<title>${id} hour ${h}</title><desc>About hour ${h} &amp; more</desc></programme>`,
      );
    }
  }
  const t = (ms) => xmltvTime(ms).slice(0, 12); // minutes only, no offset: UTC
  out.push(
    // the window: sent (ended 23 h ago, after the window's start), left out (starts in 49 h)
    `<programme start="${xmltvTime(now - 25 * HOUR)}" stop="${xmltvTime(now - 23 * HOUR)}" channel="window.test"><title>Yesterday</title></programme>`,
    `<programme start="${xmltvTime(now - 26 * HOUR)}" stop="${xmltvTime(now - 24.5 * HOUR)}" channel="window.test"><title>Too early</title></programme>`,
    `<programme start="${xmltvTime(now + 49 * HOUR)}" stop="${xmltvTime(now + 50 * HOUR)}" channel="window.test"><title>Too late</title></programme>`,
    // time forms and decoding
    `<programme start="${t(base)}" stop="${t(base + HOUR)}" channel="forms.test"><title><![CDATA[Minutes & <no> offset]]></title></programme>`,
    `<programme start="tomorrow" stop="${t(base + HOUR)}" channel="forms.test"><title>Bad start</title></programme>`,
    `<programme start="${t(base + HOUR)}" stop="${t(base + 2 * HOUR)}"><title>No channel</title></programme>`,
    `<programme start="${t(base - HOUR)}" stop="${t(base)}" channel="forms.test"><title>&amp;lt;b&amp;gt; one level &lt;script&gt;alert(1)&lt;/script&gt;</title><desc>  </desc></programme>`,
    '</tv>',
  );
  return out.join('\n') + '\n';
}

// A guide whose programme elements are never closed.
function unclosedXmltv(count = 20000, now = Date.now()) {
  const base = hourFloor(now);
  const out = ['<?xml version="1.0" encoding="UTF-8"?>', '<tv>'];
  for (let i = 0; i < count; i++) {
    out.push(`<programme start="${xmltvTime(base + i * HOUR)}" stop="${xmltvTime(base + (i + 1) * HOUR)}" channel="bbc1.uk"><title>Open ${i}`);
  }
  out.push('</tv>');
  return out.join('\n');
}

// ---- Xtream -------------------------------------------------------------

// Pictures are on `host`, the server's own address.
function bigLiveStreams(n, host, asText = false) {
  const v = asText ? String : (x) => x;
  const list = [];
  for (let i = 0; i < n; i++) {
    list.push({
      num: v(i + 1),
      name: channelName(i),
      stream_type: 'live',
      stream_id: v(100000 + i),
      stream_icon: i % 5 ? `${host}/logo/${i}.png` : '',
      epg_channel_id: i % 4 ? `ch${i}.tv` : null,
      added: '1700000000',
      category_id: String(1 + (i % 40)),
      tv_archive: i % 7 === 0 ? 1 : 0,
      tv_archive_duration: i % 7 === 0 ? 3 : 0,
    });
  }
  return list;
}

function bigVodStreams(n, host) {
  const r = random(7);
  const list = [];
  for (let i = 0; i < n; i++) {
    list.push({
      num: i + 1,
      name: filmName(i),
      stream_type: 'movie',
      stream_id: 500000 + i,
      stream_icon: `${host}/poster/${i}.jpg`,
      rating: i % 3 ? (r() * 10).toFixed(1) : '',
      added: '1700000000',
      category_id: String(100 + (i % 60)),
      container_extension: i % 2 ? 'mkv' : 'mp4',
      tmdb: i % 4 ? String(1000 + i) : '',
      year: String(1950 + (i % 75)),
    });
  }
  return list;
}

function categories(prefix, count, start) {
  const list = [];
  for (let i = 0; i < count; i++) list.push({ category_id: String(start + i), category_name: `${prefix} ${i}`, parent_id: 0 });
  return list;
}

module.exports = {
  HOUR,
  hourFloor,
  xmltvTime,
  escapeXml,
  random,
  bigM3u,
  bigXmltv,
  smallXmltv,
  unclosedXmltv,
  bigLiveStreams,
  bigVodStreams,
  categories,
};

if (require.main === module) {
  const fs = require('node:fs');
  const path = require('node:path');
  const dir = process.argv[2];
  if (!dir) {
    process.stderr.write('usage: node lib/catalogue.js DIR\n');
    process.exit(2);
  }
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'big.m3u'), bigM3u({ channels: 100000 }));
  fs.writeFileSync(path.join(dir, 'films.m3u'), bigM3u({ channels: 0, films: 200000 }));
  fs.writeFileSync(path.join(dir, 'big.xml'), bigXmltv({ programmes: 500000 }));
}
