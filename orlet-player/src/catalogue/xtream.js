// The Xtream Codes player API: login, the three catalogue parts, series
// episodes, and the stream, guide and catch-up addresses.

export const WRONG_LOGIN = 'Wrong username or password.';
// A category or stream answer that is neither a list nor null.
export const NOT_A_LIST = "The provider's answer could not be read.";

const PARTS = {
  live: ['get_live_categories', 'get_live_streams'],
  movie: ['get_vod_categories', 'get_vod_streams'],
  series: ['get_series_categories', 'get_series'],
};

// Provider numbers arrive as numbers or as texts; 0 and unreadable values
// mean "not given".
function numberOrNone(value) {
  const n = Number(value);
  return value !== null && value !== '' && Number.isFinite(n) && n !== 0 ? n : undefined;
}

function positiveInteger(value) {
  const n = Number(value);
  return value !== null && value !== '' && Number.isInteger(n) && n > 0 ? n : undefined;
}

function given(value) {
  return value === undefined || value === null || value === '' ? undefined : value;
}

// Names are records' texts even when a provider sends a number.
function text(value) {
  return value === undefined || value === null ? '' : String(value);
}

function withoutAbsent(record) {
  for (const key of Object.keys(record)) if (record[key] === undefined) delete record[key];
  return record;
}

function listOrEmpty(reply) {
  if (reply === null) return [];
  if (!Array.isArray(reply)) throw new Error(NOT_A_LIST);
  return reply;
}

async function readText(response, onBytes) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder('utf-8');
  const pieces = [];
  let received = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    received += value.byteLength;
    pieces.push(decoder.decode(value, { stream: true }));
    onBytes(received);
  }
  pieces.push(decoder.decode());
  return pieces.join('');
}

export class XtreamClient {
  constructor(source, fetcher = (address) => fetch(address), preferredExt = 'm3u8') {
    let server = String(source.server ?? '').replace(/\/+$/, '');
    // People type "Http://" too; the helper's routes take only a lower-case scheme.
    const scheme = /^(https?):\/\//i.exec(server);
    server = scheme ? `${scheme[1].toLowerCase()}${server.slice(scheme[1].length)}` : `http://${server}`;
    this.base = server;
    this.username = String(source.username ?? '');
    this.password = String(source.password ?? '');
    this.fetcher = fetcher;
    this.preferredExt = preferredExt;
    this.liveExt = preferredExt;
    this.timezone = undefined;
    this.maxConnections = undefined;
  }

  credentials() {
    return new URLSearchParams({ username: this.username, password: this.password }).toString();
  }

  async api(action, extra = '', onBytes) {
    let query = this.credentials();
    if (action) query += `&${new URLSearchParams({ action })}`;
    const response = await this.fetcher(`${this.base}/player_api.php?${query}${extra}`);
    if (!response.ok) throw new Error(`Server answered ${response.status}`);
    if (!onBytes || !response.body) return response.json();
    return JSON.parse(await readText(response, onBytes));
  }

  async login() {
    const reply = await this.api();
    const user = reply?.user_info;
    if (!user || Number(user.auth) !== 1) throw new Error(WRONG_LOGIN);
    if (user.status !== undefined && user.status !== null && user.status !== 'Active') {
      throw new Error(`Account is ${user.status}.`);
    }
    this.timezone = reply.server_info?.timezone ?? undefined;
    const formats = Array.isArray(user.allowed_output_formats)
      ? user.allowed_output_formats.map(String)
      : null;
    const allowed = (ext) => !formats || formats.length === 0 || formats.includes(ext);
    const other = this.preferredExt === 'ts' ? 'm3u8' : 'ts';
    this.liveExt = allowed(this.preferredExt) || !allowed(other) ? this.preferredExt : other;
    this.maxConnections = numberOrNone(user.max_connections);
    const expSeconds = numberOrNone(user.exp_date);
    return {
      expires: expSeconds === undefined ? undefined : new Date(expSeconds * 1000),
      maxConnections: this.maxConnections,
    };
  }

  path(kind, id, ext) {
    return [
      this.base,
      kind,
      encodeURIComponent(this.username),
      encodeURIComponent(this.password),
      `${id}.${ext}`,
    ].join('/');
  }

  epgUrl() {
    return `${this.base}/xmltv.php?${this.credentials()}`;
  }

  async loadPart(part, onBytes) {
    const actions = PARTS[part];
    if (!actions) throw new Error(`Unknown catalogue part ${part}`);
    const [categoryReply, streamReply] = await Promise.all([
      this.api(actions[0]),
      this.api(actions[1], '', onBytes),
    ]);
    const categories = listOrEmpty(categoryReply).map((c) => ({
      id: `${part}:${c.category_id}`,
      name: text(c.category_name),
      type: part,
    }));
    const items = listOrEmpty(streamReply).map((s) => this.item(part, s));
    return { categories, items };
  }

  item(part, s) {
    const common = { name: text(s.name), categoryId: `${part}:${s.category_id}` };
    if (part === 'live') {
      return withoutAbsent({
        id: `l${s.stream_id}`,
        type: 'live',
        ...common,
        logo: given(s.stream_icon),
        url: this.path('live', s.stream_id, this.liveExt),
        epgId: given(s.epg_channel_id),
        streamId: Number(s.stream_id),
        catchupDays: Number(s.tv_archive) === 1 ? (numberOrNone(s.tv_archive_duration) ?? 1) : undefined,
      });
    }
    if (part === 'movie') {
      const rating = given(s.rating);
      return withoutAbsent({
        id: `m${s.stream_id}`,
        type: 'movie',
        ...common,
        logo: given(s.stream_icon),
        url: this.path('movie', s.stream_id, s.container_extension || 'mp4'),
        year: given(s.year),
        rating: rating === undefined || Number(rating) === 0 ? undefined : String(rating),
        tmdb: positiveInteger(s.tmdb || s.tmdb_id),
      });
    }
    return withoutAbsent({
      id: `s${s.series_id}`,
      type: 'series',
      ...common,
      logo: given(s.cover),
      seriesId: Number(s.series_id),
      plot: given(s.plot),
    });
  }

  async episodes(seriesId) {
    const reply = await this.api('get_series_info', `&series_id=${seriesId}`);
    const out = [];
    for (const [season, list] of Object.entries(reply?.episodes ?? {})) {
      if (!Array.isArray(list)) continue;
      for (const e of list) {
        out.push(
          withoutAbsent({
            id: String(e.id),
            season: Number(season),
            episode: Number(e.episode_num),
            title: text(e.title),
            url: this.path('series', e.id, e.container_extension || 'mp4'),
            tmdb: positiveInteger(e.info?.tmdb_id),
          }),
        );
      }
    }
    return out.sort((a, b) => a.season - b.season || a.episode - b.episode);
  }

  // The start is written in the provider's time zone; an unknown zone name
  // fails here (the date formatting rejects it).
  catchupUrl(streamId, start, stop) {
    const parts = {};
    const format = new Intl.DateTimeFormat('en-US', {
      timeZone: this.timezone || 'UTC',
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      hourCycle: 'h23',
    });
    for (const p of format.formatToParts(new Date(start))) parts[p.type] = p.value;
    const minutes = Math.max(1, Math.round((stop - start) / 60000));
    const year = parts.year.padStart(4, '0');
    return (
      `${this.base}/timeshift/${encodeURIComponent(this.username)}/${encodeURIComponent(this.password)}` +
      `/${minutes}/${year}-${parts.month}-${parts.day}:${parts.hour}-${parts.minute}/${streamId}.${this.liveExt}`
    );
  }
}
