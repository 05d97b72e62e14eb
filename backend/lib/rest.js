// /rest/v1: the tables user_data, devices and notices and the procedure
// register_device, in the query language of the page's client library
// (select with columns, column filters, order, limit, offset, single
// objects, Prefer return=...). Table and column names are checked against
// the lists below before they reach SQL; every value is a bound parameter.
// Rows of user_data and devices belong to one account: the server adds the
// owner condition itself, so a caller never sees or changes another's rows.
import crypto from 'node:crypto';
import { HttpError, readBody, parseJsonBody, sendJson } from './http.js';
import { nowMicros, isoFromMicros, microsFromIso } from './time.js';

const BODY_LIMIT = 8 * 1024 * 1024;
const MAX_ROWS = 1000;

export const restError = (status, code, message, details = null, hint = null) =>
  new HttpError(status, { code, details, hint, message });

const TABLES = {
  user_data: {
    owner: 'user_id',
    columns: {
      user_id: 'text',
      favorites: 'json',
      favorites_changed: 'json',
      progress: 'json',
      progress_cleared: 'number',
      sources: 'json',
      sources_updated: 'number',
      updated_at: 'timestamp',
    },
    updatable: ['favorites', 'favorites_changed', 'progress', 'progress_cleared', 'sources', 'sources_updated', 'updated_at'],
    // Every write gets a new version from the server's clock, whatever the
    // client sent: a version check against it can then never pass twice.
    stamp: 'updated_at',
    deletable: false,
  },
  devices: {
    owner: 'user_id',
    columns: {
      id: 'text',
      user_id: 'text',
      device_key: 'text',
      name: 'text',
      platform: 'text',
      last_seen: 'timestamp',
      created_at: 'timestamp',
    },
    updatable: [],
    deletable: true,
  },
  notices: {
    owner: null,
    columns: { id: 'number', message: 'text', link: 'text', platforms: 'json', created_at: 'timestamp' },
    updatable: [],
    deletable: false,
  },
};

const IDENT = /^[A-Za-z_][A-Za-z0-9_]*$/;
const NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
const RESERVED = new Set(['select', 'order', 'limit', 'offset', 'columns', 'on_conflict']);
const OPS = { eq: '=', neq: '<>', gt: '>', gte: '>=', lt: '<', lte: '<=' };

function column(table, name, where) {
  if (!IDENT.test(name) || !Object.hasOwn(TABLES[table].columns, name))
    throw restError(400, '42703', `column ${table}.${name} does not exist`, null, where ? `Used in ${where}` : null);
  return name;
}

// A filter value from the query string as the column's SQL value.
function sqlValue(table, col, text) {
  const type = TABLES[table].columns[col];
  if (type === 'text') return text;
  if (type === 'number') {
    if (!NUMBER.test(text) || !Number.isFinite(Number(text)))
      throw restError(400, '22P02', `invalid input syntax for type bigint: "${text}"`);
    return Number(text);
  }
  if (type === 'timestamp') {
    const us = microsFromIso(text);
    if (us === null) throw restError(400, '22007', `invalid input syntax for type timestamp with time zone: "${text}"`);
    return us;
  }
  throw restError(400, '42883', `operator does not exist: jsonb = unknown (column ${col})`);
}

// "(a,b,\"c,d\")" → ["a", "b", "c,d"]
function parseList(text) {
  if (!text.startsWith('(') || !text.endsWith(')')) return null;
  const inner = text.slice(1, -1);
  const out = [];
  let i = 0;
  while (i <= inner.length) {
    let item = '';
    if (inner[i] === '"') {
      i++;
      while (i < inner.length && inner[i] !== '"') {
        if (inner[i] === '\\' && i + 1 < inner.length) i++;
        item += inner[i++];
      }
      if (inner[i] !== '"') return null;
      i++;
    } else {
      while (i < inner.length && inner[i] !== ',') item += inner[i++];
    }
    out.push(item);
    if (i >= inner.length) break;
    if (inner[i] !== ',') return null;
    i++;
  }
  return out;
}

// The WHERE pieces and parameters of the query string's column filters.
function filters(table, query) {
  const where = [];
  const params = [];
  for (const [key, raw] of query) {
    if (RESERVED.has(key)) continue;
    const col = column(table, key, 'filter');
    const dot = raw.indexOf('.');
    const op = dot < 0 ? raw : raw.slice(0, dot);
    const arg = dot < 0 ? '' : raw.slice(dot + 1);
    if (dot >= 0 && Object.hasOwn(OPS, op)) {
      where.push(`"${col}" ${OPS[op]} ?`);
      params.push(sqlValue(table, col, arg));
    } else if (op === 'is' && (arg === 'null' || arg === 'not_null')) {
      where.push(`"${col}" IS ${arg === 'null' ? '' : 'NOT '}NULL`);
    } else if (op === 'in' && dot >= 0) {
      const list = parseList(arg);
      if (!list || list.length > 1000) throw restError(400, 'PGRST100', `failed to parse filter (${raw})`, `"${key}=${raw}"`);
      if (list.length === 0) where.push('0');
      else {
        where.push(`"${col}" IN (${list.map(() => '?').join(', ')})`);
        for (const v of list) params.push(sqlValue(table, col, v));
      }
    } else {
      throw restError(400, 'PGRST100', `failed to parse filter (${raw})`, `unexpected "${op}" in "${key}=${raw}"`);
    }
  }
  return { where, params };
}

function selectColumns(table, text) {
  if (text === null || text === '' || text === '*') return Object.keys(TABLES[table].columns);
  const out = [];
  for (const part of text.split(',')) {
    if (part === '*') out.push(...Object.keys(TABLES[table].columns));
    else if (!IDENT.test(part)) throw restError(400, 'PGRST100', `failed to parse select parameter (${text})`);
    else out.push(column(table, part, 'select'));
  }
  return [...new Set(out)];
}

function orderBy(table, text) {
  if (!text) return '';
  const parts = text.split(',').map((p) => {
    const [name, dir = 'asc', nulls, ...rest] = p.split('.');
    if (rest.length || !['asc', 'desc'].includes(dir) || (nulls && !['nullsfirst', 'nullslast'].includes(nulls)))
      throw restError(400, 'PGRST100', `failed to parse order (${text})`);
    const col = column(table, name, 'order');
    // As in Postgres: nulls sort as larger than every value unless told.
    const nullsFirst = nulls ? nulls === 'nullsfirst' : dir === 'desc';
    return `"${col}" ${dir.toUpperCase()} NULLS ${nullsFirst ? 'FIRST' : 'LAST'}`;
  });
  return ` ORDER BY ${parts.join(', ')}`;
}

function count(text, name, max) {
  if (text === null) return null;
  if (!/^\d{1,9}$/.test(text)) throw restError(400, 'PGRST100', `failed to parse ${name} parameter (${text})`);
  return Math.min(Number(text), max);
}

function rowJson(table, row) {
  const out = {};
  for (const [k, v] of Object.entries(row)) {
    const type = TABLES[table].columns[k];
    if (type === 'json') out[k] = v === null ? null : JSON.parse(v);
    else if (type === 'timestamp') out[k] = isoFromMicros(v);
    else out[k] = v;
  }
  return out;
}

// A value of the request body as the column's stored form.
function storedValue(table, col, value) {
  const type = TABLES[table].columns[col];
  if (type === 'json') {
    if (value === null || value === undefined)
      throw restError(400, '23502', `null value in column "${col}" of relation "${table}" violates not-null constraint`);
    return JSON.stringify(value);
  }
  if (type === 'number') {
    if (typeof value !== 'number' || !Number.isFinite(value))
      throw restError(400, '22P02', `invalid input syntax for type bigint: ${JSON.stringify(value)}`);
    return value;
  }
  if (type === 'timestamp') {
    const us = typeof value === 'string' ? microsFromIso(value) : null;
    if (us === null)
      throw restError(400, '22007', `invalid input syntax for type timestamp with time zone: ${JSON.stringify(value)}`);
    return us;
  }
  if (typeof value !== 'string') throw restError(400, '22P02', `invalid input syntax for type text: ${JSON.stringify(value)}`);
  return value;
}

function preferences(req) {
  const prefer = String(req.headers.prefer || '');
  const m = /(?:^|,)\s*return=(representation|minimal|headers-only)\s*(?:,|$)/.exec(prefer);
  return { representation: m?.[1] === 'representation' };
}

const wantsObject = (req) => /application\/vnd\.pgrst\.object\+json/.test(String(req.headers.accept || ''));

function checkSchema(req) {
  const profile = req.headers['accept-profile'] || req.headers['content-profile'];
  if (profile && profile !== 'public')
    throw restError(406, 'PGRST106', 'The schema must be one of the following: public', null, null);
}

function singular(rows) {
  if (rows.length !== 1)
    throw restError(
      406,
      'PGRST116',
      'JSON object requested, multiple (or no) rows returned',
      `The result contains ${rows.length} rows`,
    );
  return rows[0];
}

const notSignedIn = (c) => {
  if (c.error === 'expired') return restError(401, 'PGRST301', 'JWT expired');
  if (c.error === 'ended') return restError(401, 'PGRST301', 'Your session has ended. Please sign in again.');
  return restError(401, 'PGRST301', 'Invalid JWT');
};

export function makeRestRoutes(db, accounts) {
  const statements = new Map();
  const prepare = (sql) => {
    let s = statements.get(sql);
    if (!s) {
      s = db.prepare(sql);
      if (statements.size < 500) statements.set(sql, s);
    }
    return s;
  };

  // WHERE of a request: the owner condition first, then the filters.
  function scope(table, caller, query) {
    const f = filters(table, query);
    const owner = TABLES[table].owner;
    if (owner) {
      if (!caller.userId) f.where.unshift('0');
      else {
        f.where.unshift(`"${owner}" = ?`);
        f.params.unshift(caller.userId);
      }
    }
    return { sql: f.where.length ? ` WHERE ${f.where.join(' AND ')}` : '', params: f.params, filtered: f.where.length > (owner ? 1 : 0) };
  }

  function answerRows(req, res, cors, table, rows, status = 200) {
    const data = rows.map((r) => rowJson(table, r));
    const headers = { ...cors, 'Content-Range': data.length ? `0-${data.length - 1}/*` : '*/*' };
    if (wantsObject(req)) sendJson(res, status, rowJson(table, singular(rows)), headers);
    else sendJson(res, status, data, headers);
  }

  function get(req, res, cors, table, query, caller) {
    const cols = selectColumns(table, query.get('select'));
    const w = scope(table, caller, query);
    const limit = count(query.get('limit'), 'limit', MAX_ROWS) ?? MAX_ROWS;
    const offset = count(query.get('offset'), 'offset', Number.MAX_SAFE_INTEGER) ?? 0;
    const sql = `SELECT ${cols.map((c) => `"${c}"`).join(', ')} FROM "${table}"${w.sql}${orderBy(table, query.get('order'))} LIMIT ? OFFSET ?`;
    const rows = prepare(sql).all(...w.params, limit, offset);
    if (req.method === 'HEAD') {
      res.writeHead(200, { ...cors, 'Content-Range': rows.length ? `0-${rows.length - 1}/*` : '*/*' });
      res.end();
      return;
    }
    answerRows(req, res, cors, table, rows);
  }

  const denied = (table, caller) =>
    restError(caller.userId ? 403 : 401, '42501', `permission denied for table ${table}`);

  // One statement in a transaction, so that a failed single-object check
  // leaves nothing written.
  const runWrite = db.transaction((sql, params, checkSingle) => {
    const rows = prepare(sql).all(...params);
    if (checkSingle) singular(rows);
    return rows;
  });

  async function patch(req, res, cors, table, query, caller) {
    const def = TABLES[table];
    if (!def.updatable.length || !caller.userId) throw denied(table, caller);
    const body = await restBody(req);
    if (!body || typeof body !== 'object' || Array.isArray(body))
      throw restError(400, 'PGRST102', 'Empty or invalid json');
    const sets = [];
    const params = [];
    for (const [k, v] of Object.entries(body)) {
      if (!IDENT.test(k) || !Object.hasOwn(def.columns, k))
        throw restError(400, 'PGRST204', `Could not find the '${k}' column of '${table}' in the schema cache`);
      if (!def.updatable.includes(k)) throw restError(403, '42501', `permission denied for column ${k} of table ${table}`);
      if (k === def.stamp) continue;
      sets.push(`"${k}" = ?`);
      params.push(storedValue(table, k, v));
    }
    if (def.stamp) {
      sets.push(`"${def.stamp}" = MAX(?, "${def.stamp}" + 1)`);
      params.push(nowMicros());
    }
    const w = scope(table, caller, query);
    if (!w.filtered) throw restError(400, '21000', 'UPDATE requires a WHERE clause');
    const { representation } = preferences(req);
    const cols = representation ? selectColumns(table, query.get('select')) : [def.owner];
    const sql = `UPDATE "${table}" SET ${sets.join(', ')}${w.sql} RETURNING ${cols.map((c) => `"${c}"`).join(', ')}`;
    const rows = runWrite(sql, [...params, ...w.params], representation && wantsObject(req));
    if (!representation) sendJson(res, 204, undefined, cors);
    else answerRows(req, res, cors, table, rows);
  }

  async function remove(req, res, cors, table, query, caller) {
    const def = TABLES[table];
    if (!def.deletable || !caller.userId) throw denied(table, caller);
    const w = scope(table, caller, query);
    if (!w.filtered) throw restError(400, '21000', 'DELETE requires a WHERE clause');
    const { representation } = preferences(req);
    const cols = representation ? selectColumns(table, query.get('select')) : [];
    const rows = db.transaction(() => {
      // A removed device leaves the account: its session ends with it.
      const sessions =
        table === 'devices'
          ? prepare(`SELECT DISTINCT "session_id" FROM "devices"${w.sql}`)
              .all(...w.params)
              .map((r) => r.session_id)
              .filter(Boolean)
          : [];
      const gone = prepare(`DELETE FROM "${table}"${w.sql} RETURNING ${[...cols, 'id'].map((c) => `"${c}"`).join(', ')}`).all(
        ...w.params,
      );
      if (representation && wantsObject(req)) singular(gone);
      accounts.endSessions(sessions);
      return gone;
    })();
    if (!representation) sendJson(res, 204, undefined, cors);
    else
      answerRows(
        req,
        res,
        cors,
        table,
        rows.map((r) => Object.fromEntries(cols.map((c) => [c, r[c]]))),
      );
  }

  async function restBody(req) {
    const buf = await readBody(req, BODY_LIMIT, () => restError(413, 'PGRST413', 'Payload Too Large'));
    return parseJsonBody(buf, () => restError(400, 'PGRST102', 'Empty or invalid json'));
  }

  const upsertDevice = db.prepare(`
    INSERT INTO devices (id, user_id, device_key, name, platform, last_seen, created_at, session_id)
    VALUES (@id, @user, @key, @name, @platform, @now, @now, @session)
    ON CONFLICT (user_id, device_key) DO UPDATE SET
      name = excluded.name, platform = excluded.platform, last_seen = excluded.last_seen, session_id = excluded.session_id`);

  const text = (v, name, max) => {
    if (typeof v !== 'string' || v.trim() === '' || v.length > max)
      throw restError(400, '22023', `${name} must be a text of 1 to ${max} characters`);
    return v.trim();
  };

  const procedures = {
    async register_device(req, caller) {
      const body = await restBody(req);
      if (!body || typeof body !== 'object' || Array.isArray(body))
        throw restError(400, 'PGRST102', 'Empty or invalid json');
      const extra = Object.keys(body).filter((k) => !['p_device_key', 'p_name', 'p_platform'].includes(k));
      if (extra.length)
        throw restError(
          404,
          'PGRST202',
          `Could not find the function public.register_device(${Object.keys(body).sort().join(', ')}) in the schema cache`,
        );
      if (!caller.userId) throw restError(401, '42501', 'Not signed in.');
      upsertDevice.run({
        id: crypto.randomUUID(),
        user: caller.userId,
        key: text(body.p_device_key, 'p_device_key', 200),
        name: text(body.p_name, 'p_name', 200),
        platform: text(body.p_platform, 'p_platform', 40),
        now: nowMicros(),
        session: caller.sessionId,
      });
      return undefined;
    },
  };

  return async function handle(req, res, subpath, query, cors) {
    checkSchema(req);
    const caller = await accounts.caller(req);
    if (caller.error) throw notSignedIn(caller);
    const rpc = /^\/rpc\/([^/]+)$/.exec(subpath);
    if (rpc) {
      const name = rpc[1];
      if (req.method !== 'POST' || !Object.hasOwn(procedures, name))
        throw restError(404, 'PGRST202', `Could not find the function public.${name} without parameters in the schema cache`);
      const out = await procedures[name](req, caller);
      if (out === undefined) sendJson(res, 204, undefined, cors);
      else sendJson(res, 200, out, cors);
      return;
    }
    const m = /^\/([^/]+)$/.exec(subpath);
    const table = m?.[1];
    if (!table || !Object.hasOwn(TABLES, table))
      throw restError(404, 'PGRST205', `Could not find the table 'public.${table ?? ''}' in the schema cache`);
    if (req.method === 'GET' || req.method === 'HEAD') get(req, res, cors, table, query, caller);
    else if (req.method === 'PATCH') await patch(req, res, cors, table, query, caller);
    else if (req.method === 'DELETE') await remove(req, res, cors, table, query, caller);
    else if (req.method === 'POST' || req.method === 'PUT') throw denied(table, caller);
    else throw restError(405, 'PGRST117', `Unsupported HTTP method: ${req.method}`);
  };
}
