// The functions device, pair, manage and subtitles through the page's own
// backend library, and the error shape the page reads from them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startServer, functionError, tempDir, TERMS } from './support.js';
import { seedSubtitles } from '../lib/seedSubtitles.js';

let server;
before(async () => {
  const subtitles = path.join(tempDir(), 'subtitles');
  seedSubtitles(subtitles);
  server = await startServer({ subtitles });
});
after(() => server.stop());

const call = async (sb, name, body) => {
  const r = await sb.functions.invoke(name, { body });
  return { data: r.data, error: await functionError(r.error), status: r.error?.context?.status ?? 200 };
};

async function joinCode(deviceName = 'Living room TV') {
  const tv = server.client();
  const start = await call(tv, 'pair', { action: 'start', mode: 'join', deviceName, hardwareId: 'lg:123' });
  assert.equal(start.error, null);
  return { tv, ...start.data };
}

test('pairing "join": waiting, approved once by the account (code typed with a blank, in lower case), then spent', async () => {
  const a = await server.newAccount();
  const { tv, code, secret } = await joinCode();
  assert.match(code, /^[A-Z2-9]{6}$/);
  assert.ok(secret.length >= 32);
  assert.deepEqual((await call(tv, 'pair', { action: 'poll', code, secret })).data, { status: 'waiting' });

  const typed = `${code.slice(0, 3)} ${code.slice(3)}`.toLowerCase();
  const approve = await call(a.sb, 'pair', { action: 'approve', code: typed });
  assert.deepEqual(approve.data, { deviceName: 'Living room TV' });

  // A wrong secret learns nothing about the code.
  assert.deepEqual((await call(tv, 'pair', { action: 'poll', code, secret: 'x'.repeat(43) })).data, { status: 'expired' });

  const poll = await call(tv, 'pair', { action: 'poll', code, secret });
  assert.equal(poll.data.status, 'approved');
  const v = await tv.auth.verifyOtp({ token_hash: poll.data.tokenHash, type: 'email' });
  assert.equal(v.error, null);
  assert.equal(v.data.user.id, a.user.id, 'the device joined the approving account');

  // Single use: the code gives no second sign-in, and cannot be approved again.
  assert.deepEqual((await call(tv, 'pair', { action: 'poll', code, secret })).data, { status: 'expired' });
  const again = await call(a.sb, 'pair', { action: 'approve', code });
  assert.equal(again.status, 400);
  assert.match(again.error, /not valid or has expired/);
  assert.equal((await server.client().auth.verifyOtp({ token_hash: poll.data.tokenHash, type: 'email' })).error.code, 'otp_expired');
});

test('pairing "add": needs an account; a browser\'s use of the code reads "added" and the browser joins the devices', async () => {
  const a = await server.newAccount();
  const anon = await call(server.client(), 'pair', { action: 'start', mode: 'add', deviceName: 'PC' });
  assert.equal(anon.status, 401);
  assert.equal(anon.error, 'Not signed in.');

  const start = await call(a.sb, 'pair', { action: 'start', mode: 'add', deviceName: 'PC' });
  const { code, secret } = start.data;
  assert.deepEqual((await call(a.sb, 'pair', { action: 'poll', code, secret })).data, { status: 'waiting' });
  // An "add" code is for the web page, not for approving a device.
  assert.equal((await call(a.sb, 'pair', { action: 'approve', code })).status, 400);
  await server.hook('pair-used', { code, name: 'Firefox on Windows' });
  assert.deepEqual((await call(a.sb, 'pair', { action: 'poll', code, secret })).data, { status: 'added' });
  const devices = await a.sb.from('devices').select('name, platform');
  assert.deepEqual(devices.data, [{ name: 'Firefox on Windows', platform: 'manage' }]);
});

test('pairing codes last ten minutes; wrong codes are limited per account', async () => {
  const a = await server.newAccount();
  const { tv, code, secret } = await joinCode();
  await server.hook('clock', { advanceMs: 10 * 60 * 1000 + 1000 });
  assert.deepEqual((await call(tv, 'pair', { action: 'poll', code, secret })).data, { status: 'expired' });
  assert.equal((await call(a.sb, 'pair', { action: 'approve', code })).status, 400);

  const fresh = await joinCode();
  const b = await server.newAccount();
  for (let i = 0; i < 10; i++) {
    const r = await call(b.sb, 'pair', { action: 'approve', code: 'ZZZZZ' + i });
    assert.equal(r.status, 400);
  }
  const blocked = await call(b.sb, 'pair', { action: 'approve', code: fresh.code });
  assert.equal(blocked.status, 429);
  assert.match(blocked.error, /Too many wrong codes/);
  // Another account is not held back by B's mistakes.
  assert.equal((await call(a.sb, 'pair', { action: 'approve', code: fresh.code })).error, null);
});

test('manage key: one device ID and key per device, the same on every read, a new key on reset', async () => {
  const a = await server.newAccount();
  const key = (body) => call(a.sb, 'manage', { action: 'key', ...body });
  const missing = await key({ deviceKey: 'dev-1', reset: false });
  assert.equal(missing.status, 404);
  assert.match(missing.error, /not registered/);

  await a.sb.rpc('register_device', { p_device_key: 'dev-1', p_name: 'PC', p_platform: 'mac' });
  await a.sb.rpc('register_device', { p_device_key: 'dev-2', p_name: 'Phone', p_platform: 'android' });
  const k1 = (await key({ deviceKey: 'dev-1', reset: false })).data;
  assert.match(k1.deviceId, /^\d{8}$/);
  assert.match(k1.key, /^[A-Z2-9]{8}$/);
  assert.deepEqual((await key({ deviceKey: 'dev-1', reset: false })).data, k1);
  const other = (await key({ deviceKey: 'dev-2' })).data;
  assert.notEqual(other.deviceId, k1.deviceId);
  const reset = (await key({ deviceKey: 'dev-1', reset: true })).data;
  assert.equal(reset.deviceId, k1.deviceId);
  assert.notEqual(reset.key, k1.key);
  assert.deepEqual((await key({ deviceKey: 'dev-1' })).data, reset);

  // Another account cannot read this device's key by its device key.
  const b = await server.newAccount();
  assert.equal((await call(b.sb, 'manage', { action: 'key', deviceKey: 'dev-1' })).status, 404);
});

test('subtitles: search by TMDB id, title and year, or episode, in the languages asked; download gives the SubRip text', async () => {
  const { sb } = await server.newAccount();
  const search = async (q) => {
    const r = await call(sb, 'subtitles', { action: 'search', ...q });
    assert.equal(r.error, null);
    return r.data.results;
  };
  const byTmdb = await search({ query: 'Something else', year: 2019, tmdb: 4101, languages: ['en'] });
  assert.deepEqual(byTmdb.map((r) => [r.lang, r.downloads, r.hearingImpaired, r.machine]), [
    ['en', 5120, false, false],
    ['en', 830, true, false],
  ]);
  assert.deepEqual(Object.keys(byTmdb[0]).sort(), ['downloads', 'hearingImpaired', 'id', 'lang', 'machine', 'name']);
  assert.deepEqual(await search({ query: 'Night Drive', year: 2019, tmdb: '4101', languages: ['en'] }), byTmdb, 'a TMDB id as text');
  assert.equal((await search({ query: 'Night Drive', tmdb: '', year: 2019, languages: ['en'] })).length, 2, 'an empty TMDB id is none');
  const byYear = await search({ query: 'night drive', year: 1987, languages: ['en', 'fr'] });
  assert.equal(byYear.length, 1);
  const french = await search({ query: 'Night Drive', year: 2019, languages: ['fr'] });
  assert.deepEqual(french.map((r) => [r.lang, r.machine]), [['fr', true]]);
  const episode = await search({ query: 'Blue Hour', season: 1, episode: 2, languages: ['en', 'es'] });
  assert.deepEqual(episode.map((r) => r.lang), ['en', 'es']);
  assert.deepEqual(await search({ query: 'Blue Hour', languages: ['en'] }), [], 'a film search finds no episodes');
  assert.deepEqual(await search({ query: 'Deep Sea', year: 2021, languages: ['pt-pt', 'pt-br'] }).then((r) => r.map((x) => x.lang)), ['pt-br']);
  assert.deepEqual(await search({ query: 'Unknown film', languages: ['en'] }), []);

  const dl = await call(sb, 'subtitles', { action: 'download', id: byTmdb[0].id });
  assert.match(dl.data.text, /^1\n00:00:02,000 --> 00:00:05,000\nNight Drive \(en\) line 1\n/);
  const gone = await call(sb, 'subtitles', { action: 'download', id: '../index.json' });
  assert.equal(gone.status, 404);
  assert.equal(typeof gone.error, 'string');
  assert.equal((await call(server.client(), 'subtitles', { action: 'search', query: 'x', languages: ['en'] })).status, 401);
});

test('function errors: bad JSON, unknown actions and functions, bad fields answer { error } texts', async () => {
  const { sb } = await server.newAccount();
  const cases = [
    ['device', { action: 'begin' }, 400, 'Unknown action.'],
    ['device', { terms: TERMS }, 400, 'Unknown action.'],
    ['device', { action: 'start' }, 400, 'terms is missing.'],
    ['pair', { action: 'start', mode: 'steal' }, 400, 'mode must be "join" or "add".'],
    ['pair', { action: 'toString' }, 400, 'Unknown action.'],
    ['subtitles', { action: 'search', query: 'x', languages: 'en' }, 400, 'languages must be a list of language codes.'],
    ['nothing', { action: 'start' }, 404, 'Function not found.'],
  ];
  for (const [name, body, status, text] of cases) {
    const r = await call(sb, name, body);
    assert.deepEqual([r.status, r.error], [status, text], `${name} ${JSON.stringify(body)}`);
  }
  // A body that is not JSON.
  const r = await sb.functions.invoke('device', { body: new Blob(['{"action": "start"']) });
  assert.equal(r.error.context.status, 400);
  assert.equal(await functionError(r.error), 'The request is not valid JSON.');
});

test('the publishable key and the browser origin are checked; preflight answers the helper\'s origin', async () => {
  const origin = 'http://127.0.0.1:47130';
  const pre = await fetch(`${server.url}/rest/v1/user_data?select=updated_at`, {
    method: 'OPTIONS',
    headers: { Origin: origin, 'Access-Control-Request-Method': 'PATCH', 'Access-Control-Request-Headers': 'authorization, apikey, content-type, prefer, x-client-info' },
  });
  assert.equal(pre.status, 204);
  assert.equal(pre.headers.get('access-control-allow-origin'), origin);
  assert.match(pre.headers.get('access-control-allow-methods'), /PATCH/);
  assert.match(pre.headers.get('access-control-allow-headers'), /prefer/);
  const other = await fetch(`${server.url}/functions/v1/device`, {
    method: 'OPTIONS',
    headers: { Origin: 'http://127.0.0.2:8080', 'Access-Control-Request-Method': 'POST' },
  });
  assert.equal(other.status, 403);
  assert.equal(other.headers.get('access-control-allow-origin'), null);

  const key = server.client().supabaseKey;
  const post = (headers) =>
    fetch(`${server.url}/functions/v1/device`, { method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body: JSON.stringify({ action: 'start', terms: TERMS }) });
  const fromHelper = await post({ apikey: key, Origin: origin });
  assert.equal(fromHelper.status, 200);
  assert.equal(fromHelper.headers.get('access-control-allow-origin'), origin);
  assert.equal((await post({ apikey: key, Origin: 'http://127.0.0.2:8080' })).status, 403);
  const noKey = await post({});
  assert.equal(noKey.status, 401);
  assert.equal((await noKey.json()).message, 'No API key found in request');
  assert.equal((await post({ apikey: 'other' })).status, 401);
});
