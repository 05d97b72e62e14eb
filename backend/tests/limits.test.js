// Bounds on what one request or one client may cost the server: deeply
// nested JSON bodies and new accounts per client address.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startServer, functionError, KEY, TERMS } from './support.js';
import { nestedDeeperThan } from '../lib/http.js';

let server;
before(async () => {
  server = await startServer({ env: { QUORVELLAN_BACKEND_NEW_ACCOUNTS_PER_HOUR: '3' } });
});
after(() => server.stop());

test('nesting is measured outside strings only', () => {
  const cases = [
    ['{"a":[1,{"b":2}]}', 3, false],
    ['{"a":[1,{"b":[]}]}', 3, true],
    ['{"a":"[[[[[[[[[["}', 1, false],
    ['{"a":"\\\\"}', 1, false],
    ['["\\"[[[["]', 1, false],
  ];
  for (const [text, max, deeper] of cases) assert.equal(nestedDeeperThan(text, max), deeper, text);
});

test('a deeply nested body gets 400 in each area\'s error shape, and no answer carries a stack trace', async () => {
  const { sb, session, user } = await server.newAccount();
  const deepObject = (n) => '{"a":'.repeat(n) + '1' + '}'.repeat(n);
  const deepList = (n) => '['.repeat(n) + ']'.repeat(n);
  const headers = { apikey: KEY, Authorization: `Bearer ${session.access_token}`, 'Content-Type': 'application/json' };
  const cases = [
    ['PATCH', `/rest/v1/user_data?user_id=eq.${user.id}`, `{"favorites":${deepObject(5000)}}`, (j) => j.code === 'PGRST102'],
    ['PATCH', `/rest/v1/user_data?user_id=eq.${user.id}`, `{"progress":${deepList(100)}}`, (j) => j.code === 'PGRST102'],
    ['POST', '/rest/v1/rpc/register_device', `{"p_device_key":${deepList(5000)}}`, (j) => j.code === 'PGRST102'],
    ['POST', '/functions/v1/subtitles', `{"action":"search","query":"x","languages":${deepList(5000)}}`, (j) => j.error === 'The request is not valid JSON.'],
    ['POST', '/auth/v1/verify', `{"type":"email","token_hash":${deepList(5000)}}`, (j) => j.code === 'bad_json'],
  ];
  for (const [method, path, body, shape] of cases) {
    const r = await fetch(`${server.url}${path}`, { method, headers, body });
    const text = await r.text();
    assert.equal(r.status, 400, `${path}: ${text}`);
    assert.ok(shape(JSON.parse(text)), `${path}: ${text}`);
    assert.doesNotMatch(text, /RangeError|\n\s+at |\.js:\d+/, path);
  }
  // Nesting a real client writes still goes through.
  const ok = await sb.from('user_data').update({ favorites: { 'x:1': ['a', 'b'] }, updated_at: new Date().toISOString() }).eq('user_id', user.id).select('user_id');
  assert.equal(ok.error, null);
  assert.doesNotMatch(server.stderr(), /RangeError/);
});

// A device start from a chosen loopback address (127.0.0.0/8 is all this
// machine's).
function startFrom(localAddress) {
  const body = JSON.stringify({ action: 'start', hardwareId: 'app:limit', terms: TERMS });
  return new Promise((resolve, reject) => {
    const req = http.request(
      `${server.url}/functions/v1/device`,
      { method: 'POST', localAddress, headers: { apikey: KEY, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } },
      (res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(text) }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

test('new accounts are limited per client address (a setting), in the functions\' error shape; the hour frees them again', async () => {
  // One account came from 127.0.0.1 in the test above; the others run alone.
  const from = '127.0.0.3';
  for (let i = 0; i < 3; i++) assert.equal((await startFrom(from)).status, 200);
  const refused = await startFrom(from);
  assert.equal(refused.status, 429);
  assert.equal(refused.json.error, 'Too many new accounts were started from this network. Please try again later.');
  assert.equal((await startFrom('127.0.0.4')).status, 200, 'another address is not held back');
  await server.hook('clock', { advanceMs: 60 * 60 * 1000 + 1000 });
  assert.equal((await startFrom(from)).status, 200);
});

test('the page\'s client library shows the limit\'s text', async () => {
  const sb = server.client();
  let error;
  for (let i = 0; i < 4 && !error; i++) ({ error } = await sb.functions.invoke('device', { body: { action: 'start', terms: TERMS } }));
  assert.equal(await functionError(error), 'Too many new accounts were started from this network. Please try again later.');
});
