// Catalogues for the browse screens, with pictures on this server's own
// address (`origin`, e.g. "http://127.0.0.1:PORT"):
//
//   browseCatalogue(origin)   a small, real-looking account: groups that share
//                             prefixes, long and right-to-left names, channels
//                             with and without logos, guides and catch-up,
//                             films and series with posters (one failing, some
//                             missing), series with several seasons
//   browseGuide(now)          its XMLTV guide around `now`
//   huge lists                50,000 channels, 200,000 films and 20,000 series
//                             (hugeLive, hugeVod, hugeSeries: generators; their
//                             pictures are bitmaps, as providers send) and a
//                             guide of 500,000 programmes (hugeGuide: a
//                             generator of text pieces), all made as they are sent
'use strict';

const { HOUR, hourFloor, xmltvTime, escapeXml, random } = require('./catalogue.js');

const MINUTE = 60000;

// ---- the small account -------------------------------------------------

const LIVE_GROUPS = [
  ['1', 'UK | NEWS'],
  ['2', 'UK | SPORTS'],
  ['3', 'UK | ENTERTAINMENT'],
  ['4', 'DE | NACHRICHTEN'],
  ['5', 'DE | SPORT'],
  ['6', 'AR | الأخبار'],
  ['7', 'AR | رياضة'],
  ['8', 'FR | CINÉMA'],
  ['9', 'KIDS'],
  ['10', 'NEWS'],
  ['11', '4K | UHD EVENTS'],
];

// [stream id, name, group, logo ('' none, 'missing' a picture that fails),
//  guide id, catch-up days]
const CHANNELS = [
  [1001, 'UK: BBC ONE HD', '1', 'BBC ONE', 'bbc1.uk', 7],
  [1002, 'UK: BBC NEWS', '1', 'BBC NEWS', 'bbcnews.uk', 3],
  [1003, 'UK: SKY NEWS FHD', '1', 'SKY NEWS', 'skynews.uk', 0],
  [1004, 'UK: CNN INTERNATIONAL EUROPE / MIDDLE EAST / AFRICA EDITION HD', '1', 'CNN', 'cnn.uk', 0],
  [1005, 'UK: GB NEWS', '1', '', '', 0],
  [1006, 'UK: AL JAZEERA ENGLISH', '1', 'missing', 'aje.uk', 1],
  [1011, 'UK: SKY SPORTS PREMIER LEAGUE', '2', 'SKY SPORTS PL', 'skypl.uk', 2],
  [1012, 'UK: SKY SPORTS MAIN EVENT 4K', '2', 'SKY SPORTS', 'skyme.uk', 0],
  [1013, 'UK: TNT SPORTS 1 HD', '2', 'TNT 1', 'tnt1.uk', 0],
  [1014, 'UK: EUROSPORT 1', '2', '', 'euro1.uk', 0],
  [1021, 'UK: ITV 1 HD', '3', 'ITV', 'itv1.uk', 7],
  [1022, 'UK: CHANNEL 4', '3', 'CH 4', 'ch4.uk', 0],
  [1023, 'UK: DAVE', '3', 'DAVE', '', 0],
  [1031, 'DE: ARD DAS ERSTE HD', '4', 'ARD', 'ard.de', 7],
  [1032, 'DE: ZDF', '4', 'ZDF', 'zdf.de', 7],
  [1033, 'DE: N-TV', '4', 'missing', 'ntv.de', 0],
  [1041, 'DE: SKY SPORT BUNDESLIGA 1 UHD', '5', 'SKY BL', 'skybl.de', 0],
  [1042, 'DE: SPORT 1', '5', '', 'sport1.de', 0],
  [1051, 'AR: الجزيرة الإخبارية HD', '6', 'الجزيرة', 'aljazeera.ar', 2],
  [1052, 'AR: العربية', '6', 'العربية', 'alarabiya.ar', 0],
  [1053, 'AR: سكاي نيوز عربية', '6', '', '', 0],
  [1061, 'AR: بي إن سبورت 1 HD', '7', 'beIN 1', 'bein1.ar', 0],
  [1062, 'AR: أبوظبي الرياضية', '7', '', 'adsports.ar', 0],
  [1071, 'FR: CANAL+ CINÉMA(S) HD', '8', 'CANAL+', 'canalcin.fr', 0],
  [1072, 'FR: OCS MAX', '8', 'OCS', '', 0],
  [1081, 'CARTOON NETWORK', '9', 'CN', 'cn.kids', 0],
  [1082, 'NICKELODEON', '9', 'NICK', 'nick.kids', 0],
  [1083, 'BABY TV', '9', '', '', 0],
  [1091, 'EURONEWS', '10', 'euronews', 'euronews.int', 0],
  [1092, 'כאן 11 חדשות', '10', 'כאן', 'kan11.il', 0],
  [1101, '4K: NATURE & WILDLIFE UHD', '11', 'NATURE', 'nature.4k', 0],
];

const FILM_GROUPS = [
  ['21', 'EN | ACTION'],
  ['22', 'EN | DRAMA'],
  ['23', 'EN | COMEDY'],
  ['24', 'AR | أفلام عربية'],
  ['25', 'FAMILY'],
];

// [stream id, name, group, rating, year, poster ('' none, 'broken' a picture
// that fails, else the poster's text)]
const FILMS = [
  [2001, 'EN: THE LORD OF THE RINGS: THE FELLOWSHIP OF THE RING (2001)', '21', '8.8', '2001', 'The Fellowship'],
  [2002, 'EN: MAD MAX: FURY ROAD (2015) 4K', '21', '8.1', '2015', 'Fury Road'],
  [2003, 'EN: JOHN WICK - CHAPTER 4 - 2023', '21', '7.25', '', 'John Wick 4'],
  [2004, 'EN: THE DARK KNIGHT', '21', '9', '2008', 'The Dark Knight'],
  [2005, 'EN: HEAT (1995)', '21', '', '1995', ''],
  [2006, 'EN: DIE HARD', '21', '0', '1988', 'broken'],
  [2007, 'EN: INCEPTION (2010)', '21', '8.8', '2010', 'Inception'],
  [2008, 'EN: GLADIATOR II (2024)', '21', '6.6', '2024', 'Gladiator II'],
  [2011, 'EN: THE SHAWSHANK REDEMPTION (1994)', '22', '9.3', '1994', 'Shawshank'],
  [2012, 'EN: A VERY LONG ENGAGEMENT WITH A TITLE THAT GOES ON AND ON PAST TWO LINES (2004)', '22', '7.6', '2004', 'Engagement'],
  [2013, 'EN: PAST LIVES (2023)', '22', '7.8', '2023', 'Past Lives'],
  [2014, 'EN: OPPENHEIMER (2023) 4K', '22', '8.3', '2023', 'Oppenheimer'],
  [2015, 'EN: AFTERSUN', '22', '7.7', '2022', ''],
  [2021, 'EN: THE GRAND BUDAPEST HOTEL (2014)', '23', '8.1', '2014', 'Budapest'],
  [2022, "EN: DON'T LOOK UP (2021)", '23', '7.2', '2021', "Don't Look Up"],
  [2023, 'EN: PADDINGTON 2', '23', '7.8', '2017', 'Paddington 2'],
  [2031, 'AR: الرسالة (1976)', '24', '8.1', '1976', 'الرسالة'],
  [2032, 'AR: عمارة يعقوبيان', '24', '7.6', '2006', ''],
  [2033, 'AR: الكيت كات (1991)', '24', '8.2', '1991', 'الكيت كات'],
  [2041, 'SPIRITED AWAY (2001)', '25', '8.6', '2001', 'Spirited Away'],
  [2042, 'TOY STORY', '25', '8.3', '1995', 'Toy Story'],
  [2043, 'WALL·E (2008)', '25', '8.4', '2008', 'WALL·E'],
];

const SERIES_GROUPS = [
  ['31', 'EN | DRAMA'],
  ['32', 'EN | CRIME'],
  ['33', 'AR | مسلسلات'],
];

// [series id, name, group, cover text ('' none), plot, seasons (episodes per season)]
const SERIES = [
  [3001, 'DARK', '31', 'Dark', 'A missing child sets four families on a hunt for answers across three generations in a small German town.', [10, 8, 8]],
  [3002, 'EN: THE WIRE (2002)', '32', 'The Wire', 'Baltimore drug scene, seen through the eyes of drug dealers and law enforcement.', [13, 12, 12, 13, 10]],
  [3003, 'EN: SEVERANCE', '31', 'Severance', 'Mark leads a team of office workers whose memories have been surgically divided between their work and personal lives.', [9, 10]],
  [3004, 'EN: TRUE DETECTIVE: NIGHT COUNTRY', '32', '', 'Detectives Liz Danvers and Evangeline Navarro investigate the disappearance of six men in Ennis, Alaska.', [6]],
  [3005, 'AR: باب الحارة', '33', 'باب الحارة', 'حكاية حارة دمشقية في زمن الانتداب الفرنسي.', [31, 30]],
  [3006, 'EN: EMPTY SHOW', '31', 'broken', '', []],
];

const EPISODE_TITLES = ['Pilot', 'Secrets', 'Past and Present', 'Double Lives', 'Truths', 'Sic Mundus Creatus Est', 'Crossroads', 'As You Sow, so You Shall Reap', 'Everything Is Now', 'Alpha and Omega', 'The Paradise', 'Lost and Found', 'The End'];

const liveCategories = () => LIVE_GROUPS.map(([id, name]) => ({ category_id: id, category_name: name, parent_id: 0 }));

const slug = (text) => encodeURIComponent(text.toLowerCase().replace(/\s+/g, '-'));

function logoAddress(origin, logo) {
  if (!logo) return '';
  if (logo === 'missing') return `${origin}/pic/logo/missing.png`;
  return `${origin}/pic/logo/${slug(logo)}.svg?t=${encodeURIComponent(logo)}`;
}

function posterAddress(origin, key, text) {
  if (!text) return '';
  if (text === 'broken') return `${origin}/t/p/w500/bad.png`;
  return `${origin}/t/p/w500/poster-${key}.svg?t=${encodeURIComponent(text)}`;
}

function browseCatalogue(origin) {
  const live = CHANNELS.map(([id, name, group, logo, epg, days], i) => ({
    num: i + 1,
    name,
    stream_type: 'live',
    stream_id: id,
    stream_icon: logoAddress(origin, logo),
    epg_channel_id: epg || null,
    added: '1700000000',
    category_id: group,
    tv_archive: days ? 1 : 0,
    tv_archive_duration: days,
  }));
  const vod = FILMS.map(([id, name, group, rating, year, poster], i) => ({
    num: i + 1,
    name,
    stream_type: 'movie',
    stream_id: id,
    stream_icon: posterAddress(origin, `m${id}`, poster),
    rating,
    added: '1700000000',
    category_id: group,
    container_extension: i % 3 ? 'mp4' : 'mkv',
    tmdb: String(500 + i),
    year,
  }));
  const series = SERIES.map(([id, name, group, cover, plot], i) => ({
    num: i + 1,
    name,
    series_id: id,
    cover: posterAddress(origin, `s${id}`, cover),
    plot,
    category_id: group,
  }));
  return {
    liveCategories: liveCategories(),
    live,
    vodCategories: FILM_GROUPS.map(([id, name]) => ({ category_id: id, category_name: name, parent_id: 0 })),
    vod,
    seriesCategories: SERIES_GROUPS.map(([id, name]) => ({ category_id: id, category_name: name, parent_id: 0 })),
    series,
    seriesInfo: (seriesId) => browseSeriesInfo(Number(seriesId)),
  };
}

// Episodes with ids of this server's generated media (the id is the file's
// size), seasons given out of order as some panels do.
function browseSeriesInfo(seriesId) {
  const entry = SERIES.find((s) => s[0] === seriesId);
  if (!entry) return { info: [], episodes: [] };
  const [id, name, , , plot, seasons] = entry;
  const episodes = {};
  seasons.forEach((count, s) => {
    const list = [];
    for (let e = 1; e <= count; e++) {
      list.push({
        id: String(id * 1000 + (s + 1) * 100 + e),
        episode_num: e,
        title: seriesId === 3005 ? `الحلقة ${e}` : `${EPISODE_TITLES[(e - 1) % EPISODE_TITLES.length]}`,
        container_extension: e % 2 ? 'mp4' : 'mkv',
        info: { tmdb_id: 9000 + s * 100 + e, plot: `Episode ${e} of season ${s + 1}.` },
      });
    }
    episodes[String(s + 1)] = list;
  });
  // The last season first, as panels often send them.
  const ordered = {};
  for (const key of Object.keys(episodes).reverse()) ordered[key] = episodes[key];
  return { seasons: [], info: { name, plot }, episodes: ordered };
}

const PROGRAMMES = {
  news: ['Breakfast', 'Newsday', 'World News Today', 'Business Live', 'The Briefing', 'Newsnight', 'Weather for the Week Ahead', 'HARDtalk', 'Click', 'The Papers'],
  sport: ['Premier League Live: Arsenal v Liverpool', 'Football Focus', 'Match of the Day', 'Goals Express', 'Live Tennis: ATP Finals', 'Formula 1: Qualifying', 'The Fantasy Football Club', 'Cricket: The Ashes Highlights'],
  ent: ['Gogglebox', 'The Great British Bake Off', 'Grand Designs', 'Taskmaster', 'Would I Lie to You?', 'QI XL', 'Top Gear', 'Bargain Hunt'],
  de: ['Tagesschau', 'Morgenmagazin', 'Tatort', 'heute journal', 'Sportschau', 'Wer weiß denn sowas?', 'Brisant'],
  ar: ['نشرة الأخبار', 'ما وراء الخبر', 'الاتجاه المعاكس', 'حديث الثورة', 'المسائية', 'تغطية خاصة'],
  kids: ['The Amazing World of Gumball', 'SpongeBob SquarePants', 'Teen Titans Go!', 'PAW Patrol', 'We Baby Bears'],
  other: ['Planet Earth III', 'Blue Planet', 'Wild Isles', 'Frozen Planet', 'Our Planet'],
};

function guideKind(id) {
  if (/^(bbc|sky(news)?|cnn|aje|euronews|kan)/.test(id) && !/^sky(pl|me|bl)/.test(id)) return 'news';
  if (/(pl|me|tnt|euro1|bl|sport|bein|adsports)/.test(id)) return 'sport';
  if (/\.de$/.test(id)) return 'de';
  if (/\.ar$/.test(id)) return 'ar';
  if (/\.kids$/.test(id)) return 'kids';
  if (/(itv|ch4)/.test(id)) return 'ent';
  return 'other';
}

// Programmes of 30 to 120 minutes from 26 hours back to 14 hours ahead, for
// every channel with a guide id but one ("ntv.de" has none: it is listed
// without guide data).
function browseGuide(now = Date.now()) {
  const ids = CHANNELS.map((c) => c[4]).filter((id) => id && id !== 'ntv.de');
  const out = ['<?xml version="1.0" encoding="UTF-8"?>', '<tv generator-info-name="quorvellan-test-provider">'];
  for (const id of ids) out.push(`<channel id="${id}"><display-name>${id}</display-name></channel>`);
  ids.forEach((id, c) => {
    const r = random(c + 1);
    const titles = PROGRAMMES[guideKind(id)];
    let t = hourFloor(now) - 26 * HOUR + (c % 4) * 15 * MINUTE;
    let n = 0;
    while (t < now + 14 * HOUR) {
      const length = [30, 45, 60, 60, 90, 120][Math.floor(r() * 6)] * MINUTE;
      const title = titles[(n + c) % titles.length];
      const desc =
        n % 3 === 0
          ? ''
          : `<desc>${escapeXml(`${title}: the programme of ${new Date(t).toUTCString().slice(0, 16)}, with the day's main stories, interviews and a look at what comes next. Part ${n + 1}.`)}</desc>`;
      out.push(
        `<programme start="${xmltvTime(t, 60)}" stop="${xmltvTime(t + length, 60)}" channel="${id}"><title>${escapeXml(title)}</title>${desc}</programme>`,
      );
      t += length;
      n++;
    }
  });
  out.push('</tv>');
  return out.join('\n') + '\n';
}

// ---- the huge account --------------------------------------------------

const HUGE = { channels: 50000, films: 200000, series: 20000, programmes: 500000 };
const COUNTRIES = ['UK', 'DE', 'FR', 'IT', 'ES', 'NL', 'PL', 'TR', 'AR', 'US'];
const TOPICS = ['NEWS', 'SPORTS', 'MOVIES', 'KIDS', 'MUSIC', 'DOCUMENTARY', 'ENTERTAINMENT', 'LOCAL', 'RELIGION', 'SERIES'];
const WORDS = ['Star', 'Prime', 'One', 'Max', 'Plus', 'World', 'Gold', 'Action', 'Cinema', 'Live', 'Extra', 'Classic'];

function hugeCategories(kind) {
  const count = { live: 200, movie: 100, series: 50 }[kind];
  const list = [];
  for (let i = 0; i < count; i++) {
    const name = `${COUNTRIES[i % COUNTRIES.length]} | ${TOPICS[Math.floor(i / COUNTRIES.length) % TOPICS.length]}${i >= 100 ? ` ${Math.floor(i / 100) + 1}` : ''}`;
    list.push({ category_id: String(i + 1), category_name: name, parent_id: 0 });
  }
  return list;
}

function* hugeLive(origin) {
  for (let i = 0; i < HUGE.channels; i++) {
    const c = COUNTRIES[i % COUNTRIES.length];
    yield {
      num: i + 1,
      name: `${c}: ${WORDS[i % WORDS.length].toUpperCase()} ${WORDS[(i >> 4) % WORDS.length].toUpperCase()} ${i + 1}${i % 3 ? ' HD' : ''}`,
      stream_type: 'live',
      stream_id: 100000 + i,
      stream_icon: i % 6 ? `${origin}/pic/logo/h${i % 500}.png` : '',
      epg_channel_id: `h${i}`,
      added: '1700000000',
      category_id: String(1 + (i % 200)),
      tv_archive: i % 5 === 0 ? 1 : 0,
      tv_archive_duration: i % 5 === 0 ? 3 : 0,
    };
  }
}

function* hugeVod(origin) {
  for (let i = 0; i < HUGE.films; i++) {
    yield {
      num: i + 1,
      name: `${WORDS[i % WORDS.length].toUpperCase()} ${WORDS[(i >> 3) % WORDS.length].toUpperCase()} ${i + 1} (${1960 + (i % 65)})`,
      stream_type: 'movie',
      stream_id: 500000 + i,
      stream_icon: i % 7 ? `${origin}/t/p/w500/poster-h${i % 1000}.png` : '',
      rating: i % 4 ? String(((i * 37) % 90) / 10 + 1) : '',
      added: '1700000000',
      category_id: String(1 + (i % 100)),
      container_extension: i % 2 ? 'mkv' : 'mp4',
      tmdb: String(10000 + i),
      year: String(1960 + (i % 65)),
    };
  }
}

function* hugeSeries(origin) {
  for (let i = 0; i < HUGE.series; i++) {
    yield {
      num: i + 1,
      name: `${WORDS[(i >> 2) % WORDS.length].toUpperCase()} STORIES ${i + 1}`,
      series_id: 700000 + i,
      cover: i % 5 ? `${origin}/t/p/w500/poster-s${i % 1000}.png` : '',
      plot: `Season after season, story ${i + 1} goes on.`,
      category_id: String(1 + (i % 50)),
    };
  }
}

function hugeSeriesInfo(seriesId) {
  const id = Number(seriesId);
  if (!Number.isInteger(id) || id < 700000 || id >= 700000 + HUGE.series) return { info: [], episodes: [] };
  const episodes = {};
  for (let s = 1; s <= 3; s++) {
    episodes[String(s)] = [];
    for (let e = 1; e <= 8; e++) {
      episodes[String(s)].push({ id: String(s * 100 + e), episode_num: e, title: `Episode ${e}`, container_extension: 'mp4', info: {} });
    }
  }
  return { info: { name: `Stories ${id - 700000 + 1}` }, episodes };
}

// The guide: 10 programmes of three hours per channel, from 15 hours back,
// in pieces of text of about 64 KiB.
function* hugeGuide(now = Date.now()) {
  const perChannel = HUGE.programmes / HUGE.channels;
  const base = hourFloor(now) - 15 * HOUR;
  const times = [];
  for (let k = 0; k <= perChannel; k++) times.push(xmltvTime(base + k * 3 * HOUR));
  let piece = '<?xml version="1.0" encoding="UTF-8"?>\n<tv generator-info-name="quorvellan-test-provider">\n';
  for (let c = 0; c < HUGE.channels; c++) {
    for (let k = 0; k < perChannel; k++) {
      piece +=
        `<programme start="${times[k]}" stop="${times[k + 1]}" channel="h${c}"><title>` +
        `${WORDS[(c + k) % WORDS.length]} Hour ${k + 1}</title></programme>\n`;
    }
    if (piece.length > 65536) {
      yield piece;
      piece = '';
    }
  }
  yield `${piece}</tv>\n`;
}

module.exports = {
  HUGE,
  browseCatalogue,
  browseGuide,
  hugeCategories,
  hugeLive,
  hugeVod,
  hugeSeries,
  hugeSeriesInfo,
  hugeGuide,
};
