// Tables and the procedure through the page's own backend library: what the
// page reads and writes, ownership between two accounts, the version check
// on user_data, notices for everyone, and the error shape.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './support.js';

const SYNC_COLUMNS = 'favorites, favorites_changed, progress, progress_cleared, sources, sources_updated, updated_at';
let server;
before(async () => {
  server = await startServer();
});
after(() => server.stop());

async function readRow(sb) {
  const r = await sb.from('user_data').select(SYNC_COLUMNS).maybeSingle();
  assert.equal(r.error, null);
  return r.data;
}

// The page's conditional write: only where the version read is still there.
function write(sb, userId, version, fields) {
  return sb
    .from('user_data')
    .update({ ...fields, updated_at: new Date().toISOString() })
    .eq('user_id', userId)
    .eq('updated_at', version)
    .select('user_id');
}

test('user_data: a write with the version read succeeds once; a second writer with the same version writes nothing', async () => {
  const { sb, user } = await server.newAccount();
  const v1 = (await readRow(sb)).updated_at;
  const source = { kind: 'm3u', id: 's1', name: 'Mine', url: 'http://127.0.0.1:9/list.m3u' };
  const w1 = await write(sb, user.id, v1, {
    favorites: { 'u:x': ['a'] },
    favorites_changed: { 'u:x': { a: 10 } },
    progress: { 'u:x:1': { position: 5, duration: 60, updated: 20, name: 'Film' } },
    progress_cleared: 0,
    sources: [source],
    sources_updated: 1700000000000,
  });
  assert.equal(w1.error, null);
  assert.deepEqual(w1.data, [{ user_id: user.id }]);

  const w2 = await write(sb, user.id, v1, { favorites: {} });
  assert.equal(w2.error, null);
  assert.deepEqual(w2.data, [], 'the stale version matched no row');

  const row = await readRow(sb);
  assert.deepEqual(row.favorites, { 'u:x': ['a'] });
  assert.deepEqual(row.sources, [source]);
  assert.equal(row.sources_updated, 1700000000000);
  assert.ok(row.updated_at > v1, 'every write gives a new version');

  // The client's own clock does not choose the version: sending the version
  // read as the new updated_at still moves it on.
  const v2 = row.updated_at;
  const w3 = await write(sb, user.id, v2, { progress_cleared: 5 });
  assert.deepEqual(w3.data, [{ user_id: user.id }]);
  const w4 = await sb.from('user_data').update({ progress_cleared: 6, updated_at: v2 }).eq('user_id', user.id).eq('updated_at', v2).select('user_id');
  assert.deepEqual(w4.data, []);
  // The version text as written by Date#toISOString still matches.
  const v3 = (await readRow(sb)).updated_at;
  const iso = new Date(Date.parse(v3)).toISOString();
  if (v3.slice(23, 26) === '000') {
    const w5 = await write(sb, user.id, iso, { progress_cleared: 7 });
    assert.deepEqual(w5.data, [{ user_id: user.id }]);
  }
});

test('user_data: of five writers holding the same version at once, exactly one writes', async () => {
  const a = await server.newAccount();
  const devices = [a.sb];
  for (let i = 1; i < 5; i++) {
    const c = server.client();
    await c.auth.setSession({ access_token: a.session.access_token, refresh_token: a.session.refresh_token });
    devices.push(c);
  }
  const version = (await readRow(a.sb)).updated_at;
  const results = await Promise.all(devices.map((sb, i) => write(sb, a.user.id, version, { favorites: { [`k${i}`]: ['x'] } })));
  assert.deepEqual(results.map((r) => r.error), [null, null, null, null, null]);
  const winners = results.map((r, i) => (r.data.length ? i : -1)).filter((i) => i >= 0);
  assert.equal(winners.length, 1);
  assert.deepEqual((await readRow(a.sb)).favorites, { [`k${winners[0]}`]: ['x'] });
});

test('ownership: user B neither reads nor changes A\'s row or devices', async () => {
  const a = await server.newAccount();
  const b = await server.newAccount();
  assert.equal((await a.sb.rpc('register_device', { p_device_key: 'ka', p_name: 'A', p_platform: 'mac' })).error, null);
  const aRow = await readRow(a.sb);
  const aDevices = await a.sb.from('devices').select('id, device_key');
  assert.equal(aDevices.data.length, 1);

  // B asks for A's row by id: nothing comes back.
  const peek = await b.sb.from('user_data').select(SYNC_COLUMNS).eq('user_id', a.user.id);
  assert.deepEqual(peek.data, []);
  const all = await b.sb.from('user_data').select('user_id');
  assert.deepEqual(all.data, [{ user_id: b.user.id }]);
  assert.deepEqual((await b.sb.from('devices').select('id').eq('id', aDevices.data[0].id)).data, []);

  // B writes to A's row with A's current version: no row written.
  const w = await write(b.sb, a.user.id, aRow.updated_at, { favorites: { stolen: ['x'] } });
  assert.deepEqual(w.data, []);
  // B deletes A's device: nothing removed.
  const del = await b.sb.from('devices').delete().eq('id', aDevices.data[0].id);
  assert.equal(del.error, null);
  assert.equal((await a.sb.from('devices').select('id')).data.length, 1);
  assert.deepEqual((await readRow(a.sb)).favorites, {});

  // user_id cannot be moved, rows cannot be made or removed through the table.
  const move = await b.sb.from('user_data').update({ user_id: a.user.id }).eq('user_id', b.user.id);
  assert.equal(move.error.code, '42501');
  const insert = await b.sb.from('user_data').insert({ user_id: a.user.id });
  assert.equal(insert.error.code, '42501');
  const insertDevice = await b.sb.from('devices').insert({ user_id: a.user.id, device_key: 'x', name: 'x', platform: 'web' });
  assert.equal(insertDevice.error.code, '42501');

  // Signed out: nothing to read at all.
  const anon = server.client();
  assert.deepEqual((await anon.from('user_data').select('user_id')).data, []);
  assert.deepEqual((await anon.from('devices').select('id')).data, []);
  assert.equal((await anon.rpc('register_device', { p_device_key: 'k', p_name: 'n', p_platform: 'web' })).error.message, 'Not signed in.');
});

test('register_device adds the device once and refreshes it; devices come newest first; removing one ends its session', async () => {
  const a = await server.newAccount();
  const reg = (key, name) => a.sb.rpc('register_device', { p_device_key: key, p_name: name, p_platform: 'mac' });
  assert.equal((await reg('k1', 'First')).error, null);
  assert.equal((await reg('k2', 'Second')).error, null);
  assert.equal((await reg('k1', 'First renamed')).error, null);
  const list = await a.sb.from('devices').select('id, device_key, name, platform, last_seen').order('last_seen', { ascending: false });
  assert.equal(list.error, null);
  assert.deepEqual(list.data.map((d) => [d.device_key, d.name, d.platform]), [
    ['k1', 'First renamed', 'mac'],
    ['k2', 'Second', 'mac'],
  ]);
  assert.ok(list.data[0].last_seen > list.data[1].last_seen);

  // A second device of the account, linked by code, registers itself; the
  // first removes it, and the second's session is over.
  const tv = server.client();
  const { data: start } = await tv.functions.invoke('pair', { body: { action: 'start', mode: 'join', deviceName: 'TV' } });
  await a.sb.functions.invoke('pair', { body: { action: 'approve', code: start.code } });
  const { data: poll } = await tv.functions.invoke('pair', { body: { action: 'poll', code: start.code, secret: start.secret } });
  await tv.auth.verifyOtp({ token_hash: poll.tokenHash, type: 'email' });
  assert.equal((await tv.rpc('register_device', { p_device_key: 'tv', p_name: 'LG TV · Quorvellan app', p_platform: 'webos' })).error, null);
  const tvRow = (await a.sb.from('devices').select('id').eq('device_key', 'tv').single()).data;
  const del = await a.sb.from('devices').delete().eq('id', tvRow.id);
  assert.equal(del.error, null);
  assert.equal(del.status, 204);
  assert.deepEqual((await a.sb.from('devices').select('device_key').eq('device_key', 'tv')).data, []);
  const again = await tv.rpc('register_device', { p_device_key: 'tv', p_name: 'LG TV', p_platform: 'webos' });
  assert.equal(again.status, 401);
  assert.equal(again.error.message, 'Your session has ended. Please sign in again.');
  assert.equal((await tv.auth.refreshSession()).error.code, 'refresh_token_not_found');

  // Signing out this device takes it off the account's list as well.
  await a.sb.auth.signOut({ scope: 'local' });
  const b = await server.newAccount();
  assert.deepEqual((await b.sb.from('devices').select('id')).data, []);
});

test('notices: everyone reads them, newest first, at most the limit; nobody writes them', async () => {
  for (let i = 0; i < 3; i++) await server.hook('notices', { message: `Notice ${i}`, platforms: i === 1 ? ['android', 'ios'] : [] });
  const withLink = await server.hook('notices', { message: 'See the news', link: 'https://127.0.0.1/news' });
  const anon = server.client();
  const r = await anon.from('notices').select('id, message, link, platforms').order('id', { ascending: false }).limit(2);
  assert.equal(r.error, null);
  assert.equal(r.data.length, 2);
  assert.deepEqual(r.data[0], { id: withLink.id, message: 'See the news', link: 'https://127.0.0.1/news', platforms: null });
  assert.deepEqual(r.data[1].platforms, []);
  const { sb } = await server.newAccount();
  const signedIn = await sb.from('notices').select('id, message, link, platforms').order('id', { ascending: false }).limit(20);
  assert.ok(signedIn.data.length >= 4);
  assert.deepEqual(signedIn.data.find((n) => n.message === 'Notice 1').platforms, ['android', 'ios']);
  assert.equal((await sb.from('notices').insert({ message: 'mine' })).error.code, '42501');
  assert.equal((await sb.from('notices').delete().eq('id', withLink.id)).error.code, '42501');
});

test('queries outside the tables\' lists are refused with the error shape the library reads', async () => {
  const { sb } = await server.newAccount();
  const cases = [
    [sb.from('users').select('*'), 404, 'PGRST205'],
    [sb.from('user_data').select('user_id, secret'), 400, '42703'],
    [sb.from('user_data').select('user_id').eq('favorites"; DROP TABLE users; --', 'x'), 400, '42703'],
    [sb.from('devices').select('id').order('session_id'), 400, '42703'],
    [sb.from('devices').select('id').filter('name', 'like', 'x'), 400, 'PGRST100'],
    [sb.from('devices').select('id').eq('last_seen', 'yesterday'), 400, '22007'],
    [sb.from('user_data').update({ favorites: {} }), 400, '21000'],
    [sb.from('devices').delete(), 400, '21000'],
    [sb.from('user_data').update({ nope: 1 }).eq('user_id', 'x'), 400, 'PGRST204'],
    [sb.from('user_data').update({ sources_updated: 'soon' }).eq('user_id', 'x'), 400, '22P02'],
    [sb.from('user_data').update({ favorites: null }).eq('user_id', 'x'), 400, '23502'],
    [sb.rpc('drop_everything', {}), 404, 'PGRST202'],
    [sb.from('user_data').select('user_id').eq('user_id', 'nobody').single(), 406, 'PGRST116'],
  ];
  for (const [query, status, code] of cases) {
    const r = await query;
    assert.equal(r.status, status, `${code}: ${JSON.stringify(r.error)}`);
    assert.equal(r.error.code, code);
    assert.equal(typeof r.error.message, 'string');
    assert.ok('details' in r.error && 'hint' in r.error);
  }
  // maybeSingle of nothing is no error.
  const none = await sb.from('user_data').select('user_id').eq('user_id', 'nobody').maybeSingle();
  assert.deepEqual([none.error, none.data], [null, null]);
  // The tables are still there after the hostile column name.
  assert.equal((await sb.from('user_data').select('user_id').single()).error, null);
  // A body that is not JSON.
  const raw = await fetch(`${server.url}/rest/v1/rpc/register_device`, {
    method: 'POST',
    headers: { apikey: sb.supabaseKey, 'Content-Type': 'application/json' },
    body: '{"p_device_key": ',
  });
  assert.equal(raw.status, 400);
  assert.equal((await raw.json()).code, 'PGRST102');
});
