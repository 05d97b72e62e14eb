// Accounts through the page's own backend library: starting a device
// account, verifying its token hash once, refresh-token rotation, the user of
// a token, expiry, sign-out scopes, and a restart that keeps every account.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, TERMS } from './support.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server.stop());

test('a device starts an account: its token hash signs in once, and the account has its user_data row', async () => {
  const sb = server.client();
  const { data, error } = await sb.functions.invoke('device', { body: { action: 'start', hardwareId: 'app:abc', terms: TERMS } });
  assert.equal(error, null);
  assert.match(data.tokenHash, /^[A-Za-z0-9_-]{40,}$/);

  const v = await sb.auth.verifyOtp({ token_hash: data.tokenHash, type: 'email' });
  assert.equal(v.error, null);
  const s = v.data.session;
  assert.equal(s.token_type, 'bearer');
  assert.equal(s.expires_in, 3600);
  assert.match(s.user.email, /@devices\.quorvellan\.invalid$/);
  assert.equal((await sb.auth.getSession()).data.session.user.id, s.user.id);

  const row = await sb.from('user_data').select('favorites, favorites_changed, progress, progress_cleared, sources, sources_updated, updated_at').maybeSingle();
  assert.equal(row.error, null);
  assert.deepEqual({ ...row.data, updated_at: undefined }, {
    favorites: {}, favorites_changed: {}, progress: {}, progress_cleared: 0, sources: [], sources_updated: 0, updated_at: undefined,
  });
  assert.match(row.data.updated_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00$/);

  // The same token hash again, on another client: refused.
  const again = await server.client().auth.verifyOtp({ token_hash: data.tokenHash, type: 'email' });
  assert.equal(again.data.session, null);
  assert.equal(again.error.status, 403);
  assert.equal(again.error.code, 'otp_expired');
  const wrongType = await server.client().auth.verifyOtp({ token_hash: data.tokenHash, type: 'magiclink' });
  assert.equal(wrongType.error.status, 400);

  // A token hash lasts ten minutes.
  const late = await sb.functions.invoke('device', { body: { action: 'start', terms: TERMS } });
  await server.hook('clock', { advanceMs: 10 * 60 * 1000 + 1000 });
  const expired = await server.client().auth.verifyOtp({ token_hash: late.data.tokenHash, type: 'email' });
  assert.equal(expired.error.code, 'otp_expired');
});

test('requests the library cannot make wrong get its error shape: bad JSON, unknown grant or scope, no token', async () => {
  const post = (path, body, headers = {}) =>
    fetch(`${server.url}/auth/v1${path}`, {
      method: 'POST',
      headers: { apikey: server.client().supabaseKey, 'Content-Type': 'application/json', ...headers },
      body,
    });
  const cases = [
    ['/verify', '{"type": "email", ', 400, 'bad_json'],
    ['/verify', '[1]', 400, 'bad_json'],
    ['/token?grant_type=password', '{}', 400, 'validation_failed'],
    ['/token?grant_type=refresh_token', '{}', 400, 'validation_failed'],
    ['/logout?scope=everyone', '', 400, 'validation_failed'],
    ['/logout', '', 401, 'no_authorization'],
    ['/signup', '{}', 404, 'not_found'],
  ];
  for (const [path, body, status, code] of cases) {
    const r = await post(path, body);
    assert.equal(r.status, status, path);
    assert.equal(r.headers.get('x-supabase-api-version'), '2024-01-01');
    const json = await r.json();
    assert.equal(json.code, code, path);
    assert.equal(typeof json.message, 'string');
  }
  const forged = await post('/logout', '', { Authorization: 'Bearer eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.' });
  assert.equal(forged.status, 403);
});

test('refresh rotates the refresh token; the old one no longer works after the reuse interval', async () => {
  const { sb, session } = await server.newAccount();
  const r1 = await sb.auth.refreshSession();
  assert.equal(r1.error, null);
  assert.notEqual(r1.data.session.refresh_token, session.refresh_token);
  assert.equal((await sb.auth.getUser()).data.user.id, session.user.id);

  // A second use of the rotated token right away is a race of one client:
  // it gets the session's current refresh token (no second chain), and the
  // session lives on.
  const race = await server.client().auth.refreshSession({ refresh_token: session.refresh_token });
  assert.equal(race.error, null);
  assert.equal(race.data.session.refresh_token, r1.data.session.refresh_token);
  assert.equal(race.data.session.user.id, session.user.id);

  // Much later the rotated token comes back: it is refused and ends the
  // session, so every token of it stops working.
  await server.hook('clock', { advanceMs: 20_000 });
  const late = await server.client().auth.refreshSession({ refresh_token: session.refresh_token });
  assert.equal(late.error.code, 'refresh_token_already_used');
  const after = await server.client().auth.refreshSession({ refresh_token: r1.data.session.refresh_token });
  assert.equal(after.error.code, 'refresh_token_not_found');
  const user = await sb.auth.getUser();
  assert.equal(user.data.user, null);
  assert.equal(user.error.name, 'AuthSessionMissingError');
});

test('within the reuse interval every twin of a rotated token follows the chain to the token the session holds now', async () => {
  const { sb, session } = await server.newAccount();
  const twins = await Promise.all([1, 2, 3].map(() => server.client().auth.refreshSession({ refresh_token: session.refresh_token })));
  const handed = new Set(twins.map((t) => (assert.equal(t.error, null), t.data.session.refresh_token)));
  assert.equal(handed.size, 1, 'one live refresh token for the session');
  const [current] = handed;
  // The chain moves on; the first token, still within the interval, gives
  // the newest one, and the one it handed out before is spent.
  const next = await server.client().auth.refreshSession({ refresh_token: current });
  assert.equal(next.error, null);
  const late = await server.client().auth.refreshSession({ refresh_token: session.refresh_token });
  assert.equal(late.data.session.refresh_token, next.data.session.refresh_token);
  await server.hook('clock', { advanceMs: 20_000 });
  const stale = await server.client().auth.refreshSession({ refresh_token: current });
  assert.equal(stale.error.code, 'refresh_token_already_used');
  assert.equal((await sb.auth.getUser()).data.user, null, 'a stale twin ends the session');
});

test('an expired access token is refused; a refresh gives a working one', async () => {
  const { sb, session } = await server.newAccount();
  await server.hook('clock', { advanceMs: 3601_000 });
  const stale = server.client({ global: { headers: { Authorization: `Bearer ${session.access_token}` } } });
  const rows = await stale.from('user_data').select('updated_at');
  assert.equal(rows.status, 401);
  assert.equal(rows.error.message, 'JWT expired');
  const user = await fetch(`${server.url}/auth/v1/user`, { headers: { apikey: server.client().supabaseKey, Authorization: `Bearer ${session.access_token}` } });
  assert.equal(user.status, 403);
  assert.equal((await user.json()).code, 'bad_jwt');

  const r = await sb.auth.refreshSession();
  assert.equal(r.error, null);
  assert.ok(r.data.session.expires_at * 1000 > Date.now() + 3600_000);
  const fresh = await sb.from('user_data').select('updated_at').single();
  assert.equal(fresh.error, null);
});

test('sign-out scopes: local ends this session only, others keeps it, global ends them all', async () => {
  const { sb: a1, session } = await server.newAccount();
  // Further sessions of one account come from pairing.
  const pairSession = async () => {
    const join = server.client();
    const { data: start } = await join.functions.invoke('pair', { body: { action: 'start', mode: 'join', deviceName: 'TV' } });
    const ok = await a1.functions.invoke('pair', { body: { action: 'approve', code: start.code } });
    assert.equal(ok.error, null);
    const { data: poll } = await join.functions.invoke('pair', { body: { action: 'poll', code: start.code, secret: start.secret } });
    assert.equal(poll.status, 'approved');
    const v = await join.auth.verifyOtp({ token_hash: poll.tokenHash, type: 'email' });
    assert.equal(v.error, null);
    assert.equal(v.data.session.user.id, session.user.id);
    return join;
  };
  const a2 = await pairSession();
  const a3 = await pairSession();
  const a4 = await pairSession();
  const alive = async (c) => (await c.auth.getUser()).data.user !== null;

  assert.equal((await a2.auth.signOut({ scope: 'local' })).error, null);
  assert.equal((await a2.auth.getSession()).data.session, null);
  assert.deepEqual([await alive(a1), await alive(a3), await alive(a4)], [true, true, true]);

  assert.equal((await a3.auth.signOut({ scope: 'others' })).error, null);
  assert.deepEqual([await alive(a1), await alive(a3), await alive(a4)], [false, true, false]);

  const { sb: b } = await server.newAccount();
  assert.equal((await a3.auth.signOut()).error, null);
  assert.equal(await alive(a3), false);
  assert.equal(await alive(b), true, 'another account is not touched');
  // Signing out an ended session again is not an error (the page retries
  // with scope "local").
  const again = await fetch(`${server.url}/auth/v1/logout?scope=local`, {
    method: 'POST',
    headers: { apikey: server.client().supabaseKey, Authorization: `Bearer ${session.access_token}` },
  });
  assert.equal(again.status, 204);
});

test('a restart keeps every account, session and row (the database is a file)', async () => {
  const first = await startServer();
  const { sb, session } = await first.newAccount();
  const reg = await sb.rpc('register_device', { p_device_key: 'k1', p_name: 'Linux · Quorvellan app', p_platform: 'mac' });
  assert.equal(reg.error, null);
  await first.stop();

  const second = await startServer({ db: first.db });
  try {
    const c = second.client();
    const set = await c.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
    assert.equal(set.error, null);
    assert.equal(set.data.user.id, session.user.id);
    const devices = await c.from('devices').select('device_key, name').order('last_seen', { ascending: false });
    assert.deepEqual(devices.data, [{ device_key: 'k1', name: 'Linux · Quorvellan app' }]);
    const r = await c.auth.refreshSession();
    assert.equal(r.error, null);
  } finally {
    await second.stop();
  }
});
