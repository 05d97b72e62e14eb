// /functions/v1/NAME: device, pair, manage and subtitles. Each takes a JSON
// object with an `action`; failures answer { error } with a text for people.
import crypto from 'node:crypto';
import { HttpError, readBody, parseJsonBody, sendJson } from './http.js';
import { hashText, sameText, randomToken, randomCode, codeFromHmac } from './secrets.js';
import { nowMs } from './time.js';

const BODY_LIMIT = 64 * 1024;
const PAIR_LIFETIME_MS = 10 * 60 * 1000;
const PAIR_CODE_LENGTH = 6;
// Wrong codes typed by one account before it must wait, and for how long.
const APPROVE_TRIES = 10;
const APPROVE_WINDOW_MS = 10 * 60 * 1000;
const NEW_ACCOUNT_WINDOW_MS = 60 * 60 * 1000;
// Addresses remembered at most; past it the oldest are forgotten first.
const NEW_ACCOUNT_ADDRESSES = 10000;

export const fnError = (status, error) => new HttpError(status, { error });

const NOT_SIGNED_IN = 'Not signed in.';
const BAD_CODE = 'This code is not valid or has expired. Check the code shown on the new device.';

function optText(v, name, max) {
  if (v === undefined || v === null) return null;
  if (typeof v !== 'string' || v.length > max) throw fnError(400, `${name} must be a text of at most ${max} characters.`);
  return v.trim() || null;
}

function needText(v, name, max) {
  const t = optText(v, name, max);
  if (t === null) throw fnError(400, `${name} is missing.`);
  return t;
}

function optInt(v, name, min, max) {
  if (v === undefined || v === null) return null;
  const n = typeof v === 'string' && /^\d{1,9}$/.test(v) ? Number(v) : v;
  if (!Number.isInteger(n) || n < min || n > max) throw fnError(400, `${name} must be a whole number from ${min} to ${max}.`);
  return n;
}

// Codes are shown as "ABC 123"; people type them with blanks and in any case.
const normaliseCode = (v) => (typeof v === 'string' && v.length <= 32 ? v.replace(/\s+/g, '').toUpperCase() : '');

// At most `limit` events per client address within `windowMs`. `take`
// records one and answers true, or answers false when the address is over.
export function makeAddressLimit(limit, windowMs) {
  const seen = new Map(); // address → times (ms), oldest first
  return {
    take(address, now) {
      const recent = (seen.get(address) || []).filter((t) => now - t < windowMs);
      seen.delete(address);
      if (recent.length >= limit) {
        seen.set(address, recent);
        return false;
      }
      recent.push(now);
      seen.set(address, recent);
      while (seen.size > NEW_ACCOUNT_ADDRESSES) seen.delete(seen.keys().next().value);
      return true;
    },
  };
}

export function makeFunctionRoutes(db, accounts, signer, store, cfg = {}) {
  const q = {
    purgeCodes: db.prepare('DELETE FROM pair_codes WHERE expires_at < ?'),
    insertCode: db.prepare(`INSERT OR IGNORE INTO pair_codes
      (code, secret_hash, mode, device_name, hardware_hash, owner_id, status, created_at, expires_at)
      VALUES (?, ?, ?, ?, ?, ?, 'waiting', ?, ?)`),
    code: db.prepare('SELECT * FROM pair_codes WHERE code = ?'),
    setStatus: db.prepare('UPDATE pair_codes SET status = ?, approved_by = ? WHERE code = ? AND status = ?'),
    device: db.prepare('SELECT id FROM devices WHERE user_id = ? AND device_key = ?'),
    webKey: db.prepare('SELECT * FROM web_keys WHERE device_id = ?'),
    insertWebKey: db.prepare('INSERT OR IGNORE INTO web_keys (device_id, public_id, generation) VALUES (?, ?, 1)'),
    nextKey: db.prepare('UPDATE web_keys SET generation = generation + 1 WHERE device_id = ?'),
  };

  const failedApprovals = new Map(); // user id → times of wrong codes (ms)
  const newAccounts = makeAddressLimit(cfg.newAccountsPerHour ?? 60, NEW_ACCOUNT_WINDOW_MS);

  function signedIn(caller) {
    if (!caller.userId) throw fnError(401, NOT_SIGNED_IN);
    return caller.userId;
  }

  // device: a device without an account starts a new one and receives a
  // one-time token hash that signs it in.
  const device = {
    start(body, caller, client) {
      const terms = needText(body.terms, 'terms', 64);
      const hardwareId = optText(body.hardwareId, 'hardwareId', 500);
      if (!newAccounts.take(client, nowMs()))
        throw fnError(429, 'Too many new accounts were started from this network. Please try again later.');
      const userId = accounts.createUser({ termsVersion: terms, hardwareId });
      return { tokenHash: accounts.issueOtp(userId) };
    },
  };

  const startCode = db.transaction((mode, deviceName, hardwareId, ownerId) => {
    const now = nowMs();
    // Spent codes are kept an hour after they ended, so a late poll still
    // learns that its code has expired.
    q.purgeCodes.run((now - 60 * 60 * 1000) * 1000);
    const secret = randomToken(32);
    for (let i = 0; i < 20; i++) {
      const code = randomCode(PAIR_CODE_LENGTH);
      const r = q.insertCode.run(
        code,
        hashText(secret),
        mode,
        deviceName,
        hardwareId ? hashText(hardwareId) : null,
        ownerId,
        now * 1000,
        (now + PAIR_LIFETIME_MS) * 1000,
      );
      if (r.changes === 1) return { code, secret };
    }
    throw fnError(503, 'No pairing code is free right now. Please try again.');
  });

  // A join code that an account approved gives its device a sign-in once.
  const collect = db.transaction((row) => {
    if (q.setStatus.run('used', row.approved_by, row.code, 'approved').changes !== 1) return { status: 'expired' };
    return { status: 'approved', tokenHash: accounts.issueOtp(row.approved_by) };
  });

  function tooManyTries(userId, now) {
    const recent = (failedApprovals.get(userId) || []).filter((t) => now - t < APPROVE_WINDOW_MS);
    if (recent.length) failedApprovals.set(userId, recent);
    else failedApprovals.delete(userId);
    return recent.length >= APPROVE_TRIES;
  }

  const pair = {
    start(body, caller) {
      const mode = body.mode ?? 'join';
      if (mode !== 'join' && mode !== 'add') throw fnError(400, 'mode must be "join" or "add".');
      const deviceName = optText(body.deviceName, 'deviceName', 200) ?? 'New device';
      // An "add" code lets a browser into the account that asked for it.
      const ownerId = mode === 'add' ? signedIn(caller) : null;
      const hardwareId = mode === 'join' ? optText(body.hardwareId, 'hardwareId', 500) : null;
      return startCode(mode, deviceName, hardwareId, ownerId);
    },
    poll(body) {
      const code = normaliseCode(body.code);
      const secret = typeof body.secret === 'string' && body.secret.length <= 200 ? body.secret : '';
      const row = code ? q.code.get(code) : null;
      // Unknown code and wrong secret read alike: the caller gets a new code.
      if (!row || !sameText(hashText(secret), row.secret_hash)) return { status: 'expired' };
      if (row.status === 'added') return { status: 'added' };
      if (row.status === 'approved') return collect(row);
      if (row.status === 'waiting' && row.expires_at >= nowMs() * 1000) return { status: 'waiting' };
      return { status: 'expired' };
    },
    approve(body, caller) {
      const userId = signedIn(caller);
      const now = nowMs();
      if (tooManyTries(userId, now)) throw fnError(429, 'Too many wrong codes. Please wait a few minutes and try again.');
      const code = normaliseCode(body.code);
      const row = code ? q.code.get(code) : null;
      const ok =
        row &&
        row.mode === 'join' &&
        row.status === 'waiting' &&
        row.expires_at >= now * 1000 &&
        q.setStatus.run('approved', userId, code, 'waiting').changes === 1;
      if (!ok) {
        if (failedApprovals.size >= 10000)
          for (const [id, times] of failedApprovals) if (now - times[times.length - 1] >= APPROVE_WINDOW_MS) failedApprovals.delete(id);
        failedApprovals.set(userId, [...(failedApprovals.get(userId) || []), now]);
        throw fnError(400, BAD_CODE);
      }
      return { deviceName: row.device_name };
    },
  };

  // The web key: a device ID and key that let the web-management page into
  // the account. The key is derived from a server secret, so it can be shown
  // again without being stored; a reset moves to the next one.
  const webKeyOf = db.transaction((userId, deviceKey, reset) => {
    const dev = q.device.get(userId, deviceKey);
    if (!dev) throw fnError(404, 'This device is not registered in your account. Please restart the app.');
    let row = q.webKey.get(dev.id);
    for (let i = 0; !row && i < 20; i++) {
      q.insertWebKey.run(dev.id, String(crypto.randomInt(10000000, 100000000)));
      row = q.webKey.get(dev.id);
    }
    if (!row) throw fnError(503, 'Could not make a key right now. Please try again.');
    if (reset) {
      q.nextKey.run(dev.id);
      row = q.webKey.get(dev.id);
    }
    return { deviceId: row.public_id, key: codeFromHmac(signer.webKeySecret, `${row.public_id}:${row.generation}`, 8) };
  });

  const manage = {
    key(body, caller) {
      const userId = signedIn(caller);
      const deviceKey = needText(body.deviceKey, 'deviceKey', 200);
      if (body.reset !== undefined && typeof body.reset !== 'boolean') throw fnError(400, 'reset must be true or false.');
      return webKeyOf(userId, deviceKey, body.reset === true);
    },
  };

  const subtitles = {
    search(body, caller) {
      signedIn(caller);
      const query = needText(body.query, 'query', 300);
      let languages = [];
      if (body.languages !== undefined && body.languages !== null) {
        if (!Array.isArray(body.languages) || body.languages.length > 30 || !body.languages.every((l) => typeof l === 'string' && l.length <= 20))
          throw fnError(400, 'languages must be a list of language codes.');
        languages = body.languages;
      }
      // Providers write TMDB ids as numbers or texts; an empty one is none.
      if (body.tmdb !== undefined && body.tmdb !== null && !['number', 'string'].includes(typeof body.tmdb))
        throw fnError(400, 'tmdb must be a number or a text.');
      const tmdb = body.tmdb === undefined || body.tmdb === null ? null : String(body.tmdb).trim().slice(0, 64) || null;
      return {
        results: store.search({
          query,
          season: optInt(body.season, 'season', 0, 10000),
          episode: optInt(body.episode, 'episode', 0, 100000),
          year: optInt(body.year, 'year', 1000, 9999),
          tmdb,
          languages,
        }),
      };
    },
    download(body, caller) {
      signedIn(caller);
      const id = typeof body.id === 'number' ? String(body.id) : needText(body.id, 'id', 200);
      const text = store.text(id);
      if (text === null) throw fnError(404, 'This subtitle is no longer available. Please choose another one.');
      return { text };
    },
  };

  const functions = { device, pair, manage, subtitles };

  return async function handle(req, res, subpath, query, cors) {
    const name = /^\/([A-Za-z0-9_-]+)$/.exec(subpath)?.[1];
    if (!name || !Object.hasOwn(functions, name)) throw fnError(404, 'Function not found.');
    if (req.method !== 'POST') throw fnError(405, 'Method not allowed.');
    const caller = await accounts.caller(req);
    if (caller.error === 'ended') throw fnError(401, 'Your session has ended. Please sign in again.');
    if (caller.error) throw fnError(401, 'Your sign-in is not valid. Please sign in again.');
    const buf = await readBody(req, BODY_LIMIT, () => fnError(413, 'The request is too large.'));
    const body = parseJsonBody(buf, () => fnError(400, 'The request is not valid JSON.'));
    if (!body || typeof body !== 'object' || Array.isArray(body)) throw fnError(400, 'The request must be a JSON object.');
    const fn = functions[name];
    const action = body.action;
    if (typeof action !== 'string' || !Object.hasOwn(fn, action)) throw fnError(400, 'Unknown action.');
    const out = fn[action](body, caller, req.socket.remoteAddress ?? '');
    sendJson(res, 200, out, cors);
  };
}
