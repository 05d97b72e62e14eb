// The Xtream Codes player API.
//   /player_api.php?username=U&password=P[&action=A][&series_id=N]
//   /xmltv.php?username=U&password=P        the account's guide (the small guide; browse and huge have their own)
// Accounts (every password is "secret"; any other password answers
// {"user_info":{"auth":0}} to the login and 401 to everything else):
//   alice     active; formats m3u8 and ts; time zone Europe/Berlin; 3
//             connections; expires in 30 days; the small catalogue below
//   m3u8only  as alice, formats ["m3u8"]
//   anyfmt    as alice, formats [] (any)
//   expired   auth 1, status "Expired"
//   strings   as alice with every number sent as a text ("1", "3", "101")
//   nulls     login as alice; every category and stream list is null
//   chunks    10,001 channels and 10 films (the hand-over arrives in three chunks)
//   big       100,000 channels and 200,000 films
//   crawl     100,000 channels answered slowly (64 KiB every 10 ms, about
//             3 s), with alice's films and series: a loading screen stays
//             long enough to be watched
//   slowbig   as big, every answer paced (64 KiB every 2 ms), so that a
//             reader on loopback sees its progress
//   html      every answer is an HTML page
//   object    lists answered as a JSON object
//   evil      names holding <script> and javascript: addresses
//   browse    a small, real-looking catalogue for the browse screens (see
//             lib/browseCatalogue.js): pictures on this server, a guide
//             around the current time, catch-up, series with seasons
//   huge      50,000 channels, 200,000 films, 20,000 series and a guide of
//             500,000 programmes, each made as it is sent
// Every stream and category list answers in pieces (chunked), so readers see
// progress.
'use strict';

const cat = require('../lib/catalogue.js');
const browse = require('../lib/browseCatalogue.js');

const DAY = 86400000;
const PASSWORD = 'secret';

function json(res, status, value, paceMs = 0) {
  const body = Buffer.from(typeof value === 'string' ? value : JSON.stringify(value));
  res.writeHead(status, { 'Content-Type': 'application/json' });
  // In pieces of 64 KiB, without a length: as panels send large lists.
  if (!paceMs) {
    for (let i = 0; i < body.length; i += 65536) res.write(body.subarray(i, i + 65536));
    res.end();
    return;
  }
  let at = 0;
  const next = () => {
    if (res.destroyed) return;
    if (at >= body.length) return res.end();
    res.write(body.subarray(at, at + 65536));
    at += 65536;
    setTimeout(next, paceMs);
  };
  next();
}

function text(res, status, body, type = 'text/plain') {
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

// Pictures are on the server's own address, `origin`.
const small = (origin) => ({
  liveCategories: [
    { category_id: '1', category_name: 'UK | NEWS', parent_id: 0 },
    { category_id: '2', category_name: 'DE | SPORT', parent_id: 0 },
  ],
  live: [
    { num: 1, name: 'UK: BBC ONE HD', stream_type: 'live', stream_id: 101, stream_icon: `${origin}/logo/bbc1.png`, epg_channel_id: 'bbc1.uk', category_id: '1', tv_archive: 1, tv_archive_duration: 7 },
    { num: 2, name: 'DE: SPORT 1', stream_type: 'live', stream_id: 102, stream_icon: '', epg_channel_id: 'sport1.de', category_id: '2', tv_archive: 1, tv_archive_duration: 0 },
    { num: 3, name: 'DE: RTL', stream_type: 'live', stream_id: 103, stream_icon: null, epg_channel_id: '', category_id: '2', tv_archive: 0, tv_archive_duration: 0 },
  ],
  vodCategories: [{ category_id: '10', category_name: 'MOVIES | ACTION', parent_id: 0 }],
  vod: [
    { num: 1, name: 'THE LORD OF THE RINGS (2001)', stream_id: 201, stream_icon: `${origin}/poster/201.jpg`, rating: '8.8', category_id: '10', container_extension: 'mkv', tmdb: '120', year: '2001' },
    { num: 2, name: 'NO EXTENSION', stream_id: 202, stream_icon: '', rating: 0, category_id: '10', container_extension: '', tmdb: '', tmdb_id: 603, year: '' },
    { num: 3, name: 'BAD TMDB', stream_id: 203, rating: '', category_id: '10', container_extension: 'mp4', tmdb: '-4' },
  ],
  seriesCategories: [{ category_id: '20', category_name: 'SERIES | DRAMA', parent_id: 0 }],
  series: [
    { num: 1, name: 'DARK', series_id: 301, cover: `${origin}/cover/301.jpg`, plot: 'A missing child.', category_id: '20' },
    { num: 2, name: 'EMPTY SHOW', series_id: 302, cover: '', plot: '', category_id: '20' },
  ],
  seriesInfo: {
    301: {
      info: { name: 'DARK' },
      episodes: {
        2: [
          { id: '3012', episode_num: 1, title: 'Dark S02E01', container_extension: 'mkv', info: { tmdb_id: 9002 } },
        ],
        1: [
          { id: '3003', episode_num: 3, title: 'Dark S01E03', container_extension: '', info: { tmdb_id: '' } },
          { id: '3001', episode_num: 1, title: 'Dark S01E01', container_extension: 'mp4', info: {} },
          { id: '3002', episode_num: '2', title: 'Dark S01E02', container_extension: 'mp4' },
        ],
      },
    },
    302: { info: { name: 'EMPTY SHOW' } },
  },
});

const EVIL = {
  live: [
    { name: '<script>window.__evil = 1</script>', stream_id: 666, stream_icon: 'javascript:window.__evil=2', epg_channel_id: '"><img src=x onerror=alert(1)>', category_id: '1' },
  ],
  liveCategories: [{ category_id: '1', category_name: '<img src=x onerror="window.__evil=3">' }],
};

// Every number of an answer as a text, as some panels send them.
function numbersAsText(value) {
  if (Array.isArray(value)) return value.map(numbersAsText);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = numbersAsText(v);
    return out;
  }
  return typeof value === 'number' ? String(value) : value;
}

// A list made item by item as it is sent, waiting whenever the socket's
// buffer is full, so that a list of any length costs no more memory than a
// few pieces.
function streamList(res, items) {
  res.writeHead(200, { 'Content-Type': 'application/json' });
  streamPieces(res, (function* pieces() {
    let piece = '[';
    let first = true;
    for (const item of items) {
      piece += (first ? '' : ',') + JSON.stringify(item);
      first = false;
      if (piece.length > 65536) {
        yield piece;
        piece = '';
      }
    }
    yield `${piece}]`;
  })());
}

function streamPieces(res, pieces) {
  const pump = () => {
    for (;;) {
      if (res.destroyed) return;
      const { value, done } = pieces.next();
      if (done) return res.end();
      if (!res.write(value)) return res.once('drain', pump);
    }
  };
  pump();
}

const HUGE_LISTS = {
  liveCategories: () => browse.hugeCategories('live'),
  live: (origin) => browse.hugeLive(origin),
  vodCategories: () => browse.hugeCategories('movie'),
  vod: (origin) => browse.hugeVod(origin),
  seriesCategories: () => browse.hugeCategories('series'),
  series: (origin) => browse.hugeSeries(origin),
};

const bigCache = new Map();
function big(key, make) {
  if (!bigCache.has(key)) bigCache.set(key, JSON.stringify(make()));
  return bigCache.get(key);
}

function login(account, req) {
  const host = req.headers.host || '127.0.0.1';
  const now = Date.now();
  const formats = { m3u8only: ['m3u8'], anyfmt: [] }[account] ?? ['m3u8', 'ts'];
  const reply = {
    user_info: {
      username: account,
      password: PASSWORD,
      auth: 1,
      status: account === 'expired' ? 'Expired' : 'Active',
      exp_date: Math.floor((now + 30 * DAY) / 1000),
      is_trial: '0',
      active_cons: 0,
      max_connections: 3,
      allowed_output_formats: formats,
    },
    server_info: {
      url: host.split(':')[0],
      port: host.split(':')[1] ?? '80',
      server_protocol: 'http',
      timezone: 'Europe/Berlin',
      timestamp_now: Math.floor(now / 1000),
    },
  };
  return account === 'strings' ? numbersAsText(reply) : reply;
}

function lists(account, origin) {
  const SMALL = small(origin);
  if (account === 'nulls') {
    return { liveCategories: null, live: null, vodCategories: null, vod: null, seriesCategories: null, series: null };
  }
  if (account === 'evil') return { ...SMALL, ...EVIL };
  if (account === 'chunks') {
    return { ...SMALL, liveCategories: cat.categories('LIVE', 40, 1), live: () => big('chunks-live', () => cat.bigLiveStreams(10001, origin)), vod: () => big('chunks-vod', () => cat.bigVodStreams(10, origin)) };
  }
  if (account === 'crawl') return { ...SMALL, liveCategories: cat.categories('LIVE', 40, 1), live: () => big('big-live', () => cat.bigLiveStreams(100000, origin)) };
  if (account === 'big' || account === 'slowbig') {
    return {
      ...SMALL,
      liveCategories: cat.categories('LIVE', 40, 1),
      live: () => big('big-live', () => cat.bigLiveStreams(100000, origin)),
      vodCategories: cat.categories('FILMS', 60, 100),
      vod: () => big('big-vod', () => cat.bigVodStreams(200000, origin)),
    };
  }
  const out = account === 'strings' ? numbersAsText(SMALL) : SMALL;
  return out;
}

const ACTIONS = {
  get_live_categories: 'liveCategories',
  get_live_streams: 'live',
  get_vod_categories: 'vodCategories',
  get_vod_streams: 'vod',
  get_series_categories: 'seriesCategories',
  get_series: 'series',
};

const ACCOUNTS = new Set(['alice', 'm3u8only', 'anyfmt', 'expired', 'strings', 'nulls', 'chunks', 'big', 'slowbig', 'crawl', 'html', 'object', 'evil', 'browse', 'huge']);

function register(app) {
  app.get('/player_api.php', (req, res, ctx) => {
    const q = ctx.query;
    const account = q.get('username') ?? '';
    const action = q.get('action');
    const known = ACCOUNTS.has(account) && q.get('password') === PASSWORD;
    if (account === 'html' && known) {
      return text(res, 200, '<!DOCTYPE html><html><body><h1>Welcome to nginx!</h1></body></html>', 'text/html');
    }
    if (!action) return json(res, 200, known ? login(account, req) : { user_info: { auth: 0 } });
    if (!known) return text(res, 401, 'Unauthorized');
    // Pictures are on this server's own address.
    const origin = `http://127.0.0.1:${app.ports.main}`;
    if (action === 'get_series_info') {
      if (account === 'browse') return json(res, 200, browse.browseCatalogue(origin).seriesInfo(q.get('series_id')));
      if (account === 'huge') return json(res, 200, browse.hugeSeriesInfo(q.get('series_id')));
      const info = (account === 'strings' ? numbersAsText(small(origin)) : small(origin)).seriesInfo[q.get('series_id')];
      return json(res, 200, info ?? { info: [], episodes: [] });
    }
    const key = ACTIONS[action];
    if (!key) return json(res, 200, []);
    if (account === 'object') return json(res, 200, { 0: { category_id: '1', category_name: 'As object' } });
    if (account === 'browse') return json(res, 200, browse.browseCatalogue(origin)[key]);
    if (account === 'huge') return streamList(res, HUGE_LISTS[key](origin));
    const value = lists(account, origin)[key];
    const pace = { slowbig: 2, crawl: 10 }[account] ?? 0;
    return json(res, 200, typeof value === 'function' ? value() : value, pace);
  });

  app.get('/xmltv.php', (req, res, ctx) => {
    const q = ctx.query;
    if (!ACCOUNTS.has(q.get('username') ?? '') || q.get('password') !== PASSWORD) return text(res, 401, 'Unauthorized');
    const account = q.get('username');
    if (account === 'browse') return text(res, 200, browse.browseGuide(), 'application/xml');
    if (account === 'huge') {
      res.writeHead(200, { 'Content-Type': 'application/xml' });
      return streamPieces(res, browse.hugeGuide());
    }
    text(res, 200, cat.smallXmltv(), 'application/xml');
  });
}

module.exports = { register };
