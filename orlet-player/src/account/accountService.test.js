// The account service's function calls over real HTTP on loopback: a small
// server here answers each function as the test says and records what the
// page's client library sent.
import { createServer } from 'node:http';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeMemoryStore } from '../storage/keyValueStore.js';
import {
  ANSWER_LIMIT,
  AccountService,
  DEVICE_KEY,
  NOT_ANSWERING,
  SERVER_ERROR,
  UNREACHABLE,
  normalisePairingCode,
} from './accountService.js';
import { silentServer } from '../../test/silentServer.js';

let server;
let origin;
let answer; // (name, body) => [status, headers, text]
const seen = [];

beforeAll(async () => {
  server = createServer((req, res) => {
    let text = '';
    req.on('data', (d) => (text += d));
    req.on('end', async () => {
      const cors = { 'access-control-allow-origin': '*' };
      const name = req.url.replace(/^\/functions\/v1\//, '');
      const body = text ? JSON.parse(text) : undefined;
      seen.push({ name, body, at: Date.now() });
      const [status, headers, reply, delay = 0] = await answer(name, body);
      setTimeout(() => {
        res.writeHead(status, { ...cors, ...headers });
        res.end(reply);
      }, delay);
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  origin = `http://127.0.0.1:${server.address().port}`;
});
afterAll(() => new Promise((ok) => server.close(ok)));
beforeEach(() => {
  seen.length = 0;
});

const json = (status, value, delay) => [status, { 'content-type': 'application/json' }, JSON.stringify(value), delay];

function service(url = origin, extra = {}) {
  return new AccountService({
    url,
    anonKey: 'test-publishable-key',
    kv: makeMemoryStore(),
    deviceName: 'Linux · Quorvellan app',
    platform: 'mac',
    hardwareId: async () => 'app:machine-1',
    ...extra,
  });
}

describe('function calls', () => {
  it.each([
    ['a refusal with its own text', json(400, { error: 'That code is not valid.' }), 'That code is not valid.'],
    ['a refusal without JSON', [500, { 'content-type': 'text/html' }, '<h1>oops</h1>'], SERVER_ERROR],
    ['a refusal whose error is no text', json(403, { error: { code: 1 } }), SERVER_ERROR],
    ['a relay error', [502, { 'x-relay-error': 'true', 'content-type': 'application/json' }, '{"error":"relay"}'], UNREACHABLE],
  ])('%s', async (_, reply, message) => {
    answer = async () => reply;
    await expect(service().pairApprove('ABC123')).rejects.toThrow(message);
  });

  it('an unreachable server', async () => {
    const closed = createServer();
    await new Promise((ok) => closed.listen(0, '127.0.0.1', ok));
    const port = closed.address().port;
    await new Promise((ok) => closed.close(ok));
    await expect(service(`http://127.0.0.1:${port}`).pairStart()).rejects.toThrow(UNREACHABLE);
  });

  it('a table or procedure call that never reaches the server says so, marked as unreachable', async () => {
    const closed = createServer();
    await new Promise((ok) => closed.listen(0, '127.0.0.1', ok));
    const port = closed.address().port;
    await new Promise((ok) => closed.close(ok));
    const account = service(`http://127.0.0.1:${port}`);
    for (const call of [() => account.registerDevice(), () => account.devices(), () => account.removeDevice(1)]) {
      const failure = await call().catch((e) => e);
      expect([failure.message, failure.unreachable]).toEqual([UNREACHABLE, true]);
    }
  });

  it('sends what each operation needs', async () => {
    answer = async (name, body) => {
      if (name === 'pair' && body.action === 'start') return json(200, { code: 'ABC123', secret: 's' });
      if (name === 'pair' && body.action === 'poll') return json(200, { status: 'waiting' });
      if (name === 'pair' && body.action === 'approve') return json(200, { deviceName: 'LG TV · Browser' });
      if (name === 'subtitles' && body.action === 'search') return json(200, { results: [{ id: 'x', lang: 'en' }] });
      if (name === 'subtitles') return json(200, { text: '1\n00:00:01,000 --> 00:00:02,000\nHi\n' });
      return json(404, { error: 'unknown' });
    };
    const account = service();
    expect(await account.pairStart()).toEqual({ code: 'ABC123', secret: 's' });
    expect(await account.pairStart('add')).toEqual({ code: 'ABC123', secret: 's' });
    expect(await account.pairPoll('ABC123', 's')).toBe('waiting');
    expect(await account.pairApprove(' abc 123 ')).toBe('LG TV · Browser');
    expect(await account.findSubtitles({ query: 'Film', year: 2020 }, ['en'])).toEqual([{ id: 'x', lang: 'en' }]);
    expect(await account.subtitleText('x')).toMatch(/Hi/);
    expect(seen.map((s) => [s.name, s.body])).toEqual([
      ['pair', { action: 'start', mode: 'join', deviceName: 'Linux · Quorvellan app', hardwareId: 'app:machine-1' }],
      ['pair', { action: 'start', mode: 'add', deviceName: 'Linux · Quorvellan app' }],
      ['pair', { action: 'poll', code: 'ABC123', secret: 's' }],
      ['pair', { action: 'approve', code: 'ABC123' }],
      ['subtitles', { action: 'search', query: 'Film', year: 2020, languages: ['en'] }],
      ['subtitles', { action: 'download', id: 'x' }],
    ]);
  });

  it('a failing hardware id leaves it out and the call goes on', async () => {
    answer = async () => json(200, { code: 'C', secret: 's' });
    await service(origin, { hardwareId: async () => { throw new Error('no bridge'); } }).pairStart();
    expect(seen[0].body).toEqual({ action: 'start', mode: 'join', deviceName: 'Linux · Quorvellan app' });
  });

  it('runs two web-key requests one after the other, even when the first fails', async () => {
    let calls = 0;
    answer = async (_name, body) => (++calls === 1 ? json(500, { error: 'busy' }, 150) : json(200, { deviceId: 'D1', key: body.reset ? 'new' : 'old' }));
    const account = service();
    const first = account.webKey(true);
    const second = account.webKey();
    await expect(first).rejects.toThrow('busy');
    expect(await second).toEqual({ deviceId: 'D1', key: 'old' });
    expect(seen.map((s) => s.body.reset)).toEqual([true, false]);
    expect(seen[1].at).toBeGreaterThanOrEqual(seen[0].at + 150);
    expect(seen[0].body.deviceKey).toBe(account.deviceKey);
  });
});

describe('device key and small rules', () => {
  it('reads the session kept on this device without asking the server', () => {
    const kv = makeMemoryStore();
    const account = service(origin, { kv });
    expect(account.storedSession()).toBeNull();
    kv.set(account.sb.auth.storageKey, JSON.stringify({ access_token: 'a', refresh_token: 'r', expires_at: 1, user: { id: 'u1', email: 'ann@example.com' } }));
    expect(account.storedSession()).toEqual({ userId: 'u1', email: 'ann@example.com' });
    kv.set(account.sb.auth.storageKey, '{not json');
    expect(account.storedSession()).toBeNull();
  });

  it('makes the device key once and keeps it', () => {
    const kv = makeMemoryStore();
    const a = service(origin, { kv });
    const b = service(origin, { kv });
    expect(a.deviceKey).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(b.deviceKey).toBe(a.deviceKey);
    expect(kv.get(DEVICE_KEY)).toBe(a.deviceKey);
  });

  it.each([
    ['ABC 123', 'ABC123'],
    ['abc123', 'ABC123'],
    [' a b c\t1 2 3 ', 'ABC123'],
  ])('pairing code %j is %j', (typed, code) => {
    expect(normalisePairingCode(typed)).toBe(code);
  });
});

describe('a server that takes the connection and never answers', () => {
  let silent;
  beforeEach(async () => {
    silent = await silentServer();
  });
  afterEach(async () => {
    vi.useRealTimers();
    await silent.stop();
  });

  // Waits on the real loopback until `check` holds, the fake clock
  // standing still meanwhile (what is due at once runs: the answers of the
  // server here).
  async function until(check) {
    const started = Date.now();
    while (!check()) {
      if (Date.now() - started > 10000) throw new Error(`still not: ${check}`);
      if (vi.isFakeTimers()) vi.advanceTimersByTime(0);
      await new Promise((resolve) => setImmediate(resolve));
    }
  }

  // The page's transport, recording whether each request was ended by its
  // caller.
  let requests;
  const recording = (route = (input) => input) => (input, init) => {
    requests.push({ path: new URL(String(input)).pathname, signal: init?.signal });
    return fetch(route(input), init);
  };
  const allEnded = () => requests.length > 0 && requests.every((r) => r.signal?.aborted);
  beforeEach(() => {
    requests = [];
  });

  // A session kept on the device that needs no refresh yet.
  const signedIn = (a) => {
    const expiresAt = Math.floor(Date.now() / 1000) + 3600;
    a.cfg.kv.set(a.sb.auth.storageKey, JSON.stringify({ access_token: 'a', refresh_token: 'r', expires_at: expiresAt, user: { id: 'u1' } }));
    return a;
  };

  // [what, the call (service, cancel signal)]
  const calls = [
    ['a start', (a, cancel) => a.startDevice(cancel)],
    ['a code for this device', (a, cancel) => a.pairStart('join', cancel)],
    ['a look at that code', (a, cancel) => a.pairPoll('ABC123', 's', cancel)],
    ['a code typed for another device', (a, cancel) => a.pairApprove('ABC123', cancel)],
    ['the device list', (a, cancel) => a.devices(cancel)],
    ['a removal', (a, cancel) => a.removeDevice(7, cancel)],
    ['the registration', (a) => a.registerDevice()],
    ['the web key', (a) => a.webKey()],
    ['the synced data', (a, cancel) => signedIn(a).loadSynced(cancel)],
  ];

  it.each(calls)('%s gives up after the limit, saying that the account server is not answering, and ends its request', async (_, call) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const account = service(silent.url, { fetch: recording() });
    let outcome;
    call(account).then(
      () => (outcome = 'answered'),
      (err) => (outcome = err),
    );
    await until(() => silent.taken() === 1);
    await vi.advanceTimersByTimeAsync(ANSWER_LIMIT - 1);
    expect(outcome).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect([outcome?.message, outcome?.notAnswering]).toEqual([NOT_ANSWERING, true]);
    expect(allEnded()).toBe(true);
  });

  it.each(calls.filter(([what]) => !['the registration', 'the web key'].includes(what)))(
    '%s given up by its caller (back) ends at once, as given up, with its request',
    async (_, call) => {
      const account = service(silent.url, { fetch: recording() });
      const cancel = new AbortController();
      const failure = call(account, cancel.signal).catch((err) => err);
      await until(() => silent.taken() === 1);
      cancel.abort();
      expect((await failure).name).toBe('AbortError');
      expect(allEnded()).toBe(true);
    },
  );

  it('a start whose sign-in is not answered gives up at the limit; a start given up never signs in later', async () => {
    // The account is made; the sign-in with its token waits at the silent
    // server until its caller gives it up.
    answer = async () => json(200, { tokenHash: 'hash-1' });
    const toSilent = (input) =>
      /\/auth\/v1\/verify$/.test(new URL(String(input)).pathname) ? String(input).replace(origin, silent.url) : input;
    for (const how of ['the limit', 'back']) {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
      requests = [];
      const account = service(origin, { fetch: recording(toSilent) });
      const cancel = new AbortController();
      let outcome;
      account.startDevice(cancel.signal).then(
        () => (outcome = 'started'),
        (err) => (outcome = err),
      );
      await until(() => requests.some((r) => r.path === '/auth/v1/verify'));
      expect(seen.map((s) => s.name)).toEqual(['device']);
      if (how === 'back') cancel.abort();
      else await vi.advanceTimersByTimeAsync(ANSWER_LIMIT);
      await until(() => outcome !== undefined);
      expect(how === 'back' ? outcome.name : outcome.message, how).toBe(how === 'back' ? 'AbortError' : NOT_ANSWERING);
      expect(requests.map((r) => [r.path, r.signal?.aborted])).toEqual([
        ['/functions/v1/device', false],
        ['/auth/v1/verify', true],
      ]);
      expect(await account.session()).toBeNull();
      vi.useRealTimers();
      seen.length = 0;
    }
  });
});
