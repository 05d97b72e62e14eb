// Routes for tests only, present when QUORVELLAN_BACKEND_TEST_HOOKS=1:
//   POST /__test/pair-used  { code, name? }  a browser used an "add" code on
//        the web-management page: the code reads "added" and the browser
//        joins the account's devices (platform "manage").
//   POST /__test/notices    { message, link?, platforms? } → { id }
//   POST /__test/clock      { advanceMs }    moves the server's clock forward
import crypto from 'node:crypto';
import { HttpError, readBody, parseJsonBody, sendJson } from './http.js';
import { nowMicros, advanceClock } from './time.js';

const bad = (text) => new HttpError(400, { error: text });

export function makeTestHooks(db) {
  const q = {
    code: db.prepare("SELECT * FROM pair_codes WHERE code = ? AND mode = 'add' AND status = 'waiting'"),
    added: db.prepare("UPDATE pair_codes SET status = 'added' WHERE code = ?"),
    device: db.prepare(`INSERT INTO devices (id, user_id, device_key, name, platform, last_seen, created_at)
      VALUES (?, ?, ?, ?, 'manage', ?, ?)`),
    notice: db.prepare('INSERT INTO notices (message, link, platforms, created_at) VALUES (?, ?, ?, ?)'),
  };

  const routes = {
    'pair-used': db.transaction((body) => {
      const code = String(body.code ?? '').replace(/\s+/g, '').toUpperCase();
      const row = q.code.get(code);
      if (!row || row.expires_at < nowMicros()) throw bad('No such waiting "add" code.');
      q.added.run(code);
      const now = nowMicros();
      q.device.run(crypto.randomUUID(), row.owner_id, `web-${crypto.randomUUID()}`, String(body.name ?? 'Web browser'), now, now);
      return { ok: true };
    }),
    notices(body) {
      if (typeof body.message !== 'string') throw bad('message is missing.');
      const platforms = body.platforms === undefined ? null : JSON.stringify(body.platforms);
      const r = q.notice.run(body.message, body.link ?? null, platforms, nowMicros());
      return { id: Number(r.lastInsertRowid) };
    },
    clock(body) {
      if (!Number.isFinite(body.advanceMs) || body.advanceMs < 0) throw bad('advanceMs must be a number of at least 0.');
      advanceClock(body.advanceMs);
      return { ok: true };
    },
  };

  return async function handle(req, res, name) {
    if (req.method !== 'POST' || !Object.hasOwn(routes, name)) throw new HttpError(404, { error: 'No such test hook.' });
    const body = parseJsonBody(await readBody(req, 64 * 1024, () => bad('too large')), () => bad('not JSON')) ?? {};
    sendJson(res, 200, routes[name](body));
  };
}
