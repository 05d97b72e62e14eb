// The account service against the real account server on loopback: device
// sign-in, linking by code, the device list, sign-out of one device, notices,
// web keys, and the synchronised row with its version check.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { startAccountServer } from '../../test/accountServer.js';
import { makeMemoryStore } from '../storage/keyValueStore.js';
import { defaultUserData, syncedOf, toggleFavorite } from '../userdata/userData.js';
import { AccountService, KEPT_CHANGING, KEPT_OFFER_LIMIT, KEPT_SESSION, NOT_SIGNED_IN, SESSION_REJECTED, UNREACHABLE } from './accountService.js';
import { silentServer } from '../../test/silentServer.js';

// Tests that start a second account server or wait for the library's
// retries: generous on a loaded machine.
const SLOW = 60000;

let server;
beforeAll(async () => {
  server = await startAccountServer();
});
afterAll(() => server?.stop());

function device(name, extra = {}) {
  return new AccountService({
    url: server.url,
    anonKey: server.key,
    kv: makeMemoryStore(),
    deviceName: name,
    platform: 'mac',
    hardwareId: async () => `app:${name}`,
    ...extra,
  });
}

// Device B joins A's account with the code B shows, typed on A with a blank.
async function linked(a, b) {
  const { code, secret } = await b.pairStart();
  expect(await b.pairPoll(code, secret)).toBe('waiting');
  expect(await a.pairApprove(`${code.slice(0, 3)} ${code.slice(3)}`.toLowerCase())).toBe(b.cfg.deviceName);
  expect(await b.pairPoll(code, secret)).toBe('approved');
  await b.registerDevice();
}

describe('devices', () => {
  it('starts an account, links a second device by code, lists and removes devices, and signs out one device only', async () => {
    const a = device('Linux · Quorvellan app');
    const b = device('LG TV · Browser');
    expect(await a.session()).toBeNull();
    const changes = [];
    const subscription = a.onChange((s) => changes.push(s?.userId ?? null));
    await a.startDevice();
    const session = await a.session();
    expect(session.userId).toMatch(/\S/);
    expect(session.email).toMatch(/@devices\.quorvellan\.invalid$/);
    expect(changes.at(-1)).toBe(session.userId);
    subscription.unsubscribe();
    await a.registerDevice();
    await a.registerDevice(); // again: the same row, refreshed

    await linked(a, b);
    expect((await b.session()).userId).toBe(session.userId);
    const list = await a.devices();
    expect(list.map((d) => [d.name, d.device_key])).toEqual(
      expect.arrayContaining([
        ['Linux · Quorvellan app', a.deviceKey],
        ['LG TV · Browser', b.deviceKey],
      ]),
    );
    expect(list).toHaveLength(2);
    expect(Object.keys(list[0]).sort()).toEqual(['device_key', 'id', 'last_seen', 'name', 'platform']);

    // B leaves; A stays signed in and still reads its data.
    await b.signOut();
    expect(await b.session()).toBeNull();
    await expect(b.readSynced()).rejects.toThrow(NOT_SIGNED_IN);
    expect((await a.readSynced()).userId).toBe(session.userId);

    await a.removeDevice(list.find((d) => d.device_key === b.deviceKey).id);
    expect((await a.devices()).map((d) => d.device_key)).toEqual([a.deviceKey]);
    // Leaving here is no rejection: the welcome screen gives no reason.
    expect(b.endReason()).toBeUndefined();
  });

  it('reports the server’s own words for a wrong code, and chains web-key requests', async () => {
    const a = device('Linux · Quorvellan app');
    await a.startDevice();
    await a.registerDevice();
    await expect(a.pairApprove('ZZZ 999')).rejects.toThrow(/not valid or has expired/);
    const [reset, read] = await Promise.all([a.webKey(true), a.webKey()]);
    expect(read).toEqual(reset);
    expect(reset.deviceId).toMatch(/\S/);
    expect(reset.key).toMatch(/\S/);
    const again = await a.webKey(true);
    expect(again.key).not.toBe(reset.key);
  });

  it('finds subtitles for a film and downloads one', async () => {
    const a = device('Linux · Quorvellan app');
    await a.startDevice();
    const results = await a.findSubtitles({ query: 'Night Drive', year: 2019, tmdb: 4101 }, ['en', 'fr']);
    expect(results.length).toBeGreaterThan(0);
    for (const r of results) expect(Object.keys(r)).toEqual(expect.arrayContaining(['id', 'name', 'downloads', 'hearingImpaired', 'machine', 'lang']));
    expect(new Set(results.map((r) => r.lang))).toEqual(new Set(['en', 'fr']));
    const text = await a.subtitleText(results[0].id);
    expect(text).toMatch(/^1\r?\n00:00:02,000 --> 00:00:05,000\r?\nNight Drive/);
  });

  it('chooses the notice for this platform and remembers the closed ones', async () => {
    const a = device('Linux · Quorvellan app');
    await a.startDevice();
    const { id: forAll } = await server.hook('notices', { message: 'For everyone', link: 'https://127.0.0.1/n' });
    await server.hook('notices', { message: 'Phones only', platforms: ['android', 'ios'] });
    const { id: forMac } = await server.hook('notices', { message: 'Desktop', platforms: ['mac'] });
    expect((await a.notice()).id).toBe(forMac);
    a.closeNotice(forMac);
    const next = await a.notice();
    expect(next).toEqual({ id: forAll, message: 'For everyone', link: 'https://127.0.0.1/n', platforms: null });
  });
});

// Resolves with the next session change the service reports.
const nextChange = (service) =>
  new Promise((resolve) => {
    const sub = service.onChange((session, event) => {
      if (event === 'INITIAL_SESSION') return;
      sub.unsubscribe();
      resolve({ session, event });
    });
  });

describe('a session the server refuses', () => {
  it('a device removed on another one learns it from its check at start, however fresh its token', async () => {
    const a = device('Linux · Quorvellan app');
    const b = device('LG TV · Browser');
    await a.startDevice();
    await a.registerDevice();
    await linked(a, b);
    expect(await a.verifySession()).toBe('valid');
    const id = (await a.devices()).find((d) => d.device_key === b.deviceKey).id;
    await a.removeDevice(id);
    const ended = nextChange(b);
    expect(await b.verifySession()).toBe('rejected');
    expect((await ended).session).toBeNull();
    expect(await b.session()).toBeNull();
    expect(b.endReason()).toBe(SESSION_REJECTED);
    // The account itself goes on on the other device.
    expect(await a.verifySession()).toBe('valid');
  });

  it('a refused table call ends a session of another server (a replaced database) by itself, once', async () => {
    const other = await startAccountServer();
    try {
      const kv = makeMemoryStore();
      const first = device('Linux · Quorvellan app', { kv, url: other.url });
      await first.startDevice();
      // The same page storage, now before a server that never knew it.
      let refreshes = 0;
      const here = device('Linux · Quorvellan app', {
        kv,
        fetch: (input, init) => {
          if (String(input).includes('/auth/v1/token')) refreshes++;
          return fetch(input, init);
        },
      });
      expect((await here.session())?.userId).toMatch(/\S/);
      const ended = nextChange(here);
      await expect(here.registerDevice()).rejects.toMatchObject({ status: 401 });
      expect(await ended).toEqual({ session: null, event: 'SIGNED_OUT' });
      expect(here.endReason()).toBe(SESSION_REJECTED);
      expect(refreshes).toBe(1);
      // A new start on this server works and clears the reason.
      await here.startDevice();
      await here.registerDevice();
      expect(here.endReason()).toBeUndefined();
    } finally {
      await other.stop();
    }
  }, SLOW);
});

// A closed loopback port: nothing answers there.
async function closedUrl() {
  const { createServer } = await import('node:http');
  const closed = createServer();
  await new Promise((ok) => closed.listen(0, '127.0.0.1', ok));
  const { port } = closed.address();
  await new Promise((ok) => closed.close(ok));
  return `http://127.0.0.1:${port}`;
}

// One page whose account server is whatever `route.url` names at the moment
// (a restart on another database, a server that is down).
function routedDevice(name, route, extra = {}) {
  return device(name, {
    fetch: (input, init) => fetch(String(input?.url ?? input).replace(server.url, route.url), init),
    ...extra,
  });
}

describe('a refused session is kept', () => {
  it('aside when a server on another database refuses it, offered again, and taken back by the server on its own data', async () => {
    const other = await startAccountServer();
    try {
      const route = { url: server.url };
      const kv = makeMemoryStore();
      const a = routedDevice('Linux · Quorvellan app', route, { kv });
      await a.startDevice();
      await a.registerDevice();
      const userId = (await a.session()).userId;
      expect(a.keptSession()).toBeNull();

      route.url = other.url;
      expect(await a.verifySession()).toBe('rejected');
      expect(await a.session()).toBeNull();
      expect(a.keptSession()).toEqual({ userId, email: expect.any(String) });
      expect(a.endReason()).toBe(SESSION_REJECTED);
      // Only the refresh token and whose it is: no access token.
      expect(Object.keys(JSON.parse(kv.get(KEPT_SESSION))).sort()).toEqual(['refresh_token', 'user']);
      // Still refused, and kept; out of reach, kept.
      expect(await a.retryKeptSession()).toBe('refused');
      route.url = await closedUrl();
      expect(await a.retryKeptSession()).toBe('unreachable');
      expect(a.keptSession()?.userId).toBe(userId);

      route.url = server.url;
      const back = nextChange(a);
      expect(await a.retryKeptSession()).toBe('back');
      expect((await back).session.userId).toBe(userId);
      expect((await a.session()).userId).toBe(userId);
      expect([a.keptSession(), a.endReason()]).toEqual([null, undefined]);
      await a.registerDevice();
      expect(await a.verifySession()).toBe('valid');
      expect(await a.retryKeptSession()).toBe('none');
    } finally {
      await other.stop();
    }
  }, SLOW);

  it('until this device starts afresh, joins an account by code, or is unlinked', async () => {
    const other = await startAccountServer();
    try {
      const route = { url: server.url };
      const a = routedDevice('Linux · Quorvellan app', route);
      const refuse = async () => {
        await a.startDevice();
        route.url = other.url;
        expect(await a.verifySession()).toBe('rejected');
        expect(a.keptSession()).not.toBeNull();
        route.url = server.url;
      };
      await refuse();
      await a.startDevice();
      expect(a.keptSession()).toBeNull();

      await refuse();
      const b = device('LG TV · Browser');
      await b.startDevice();
      const { code, secret } = await a.pairStart();
      await b.pairApprove(code);
      expect(await a.pairPoll(code, secret)).toBe('approved');
      expect(a.keptSession()).toBeNull();

      await refuse();
      await a.signOut();
      expect([a.keptSession(), a.endReason()]).toEqual([null, undefined]);
    } finally {
      await other.stop();
    }
  }, SLOW);
});

// A loopback proxy before the account server that sends each answer on
// `hold(request)` ms after the server gave it whole (its change is made by
// then); `asked(path)` counts the requests of a path.
async function holdingProxy(target, hold) {
  const { createServer, request } = await import('node:http');
  const seen = [];
  const proxy = createServer((req, res) => {
    seen.push(req.url.split('?')[0]);
    const body = [];
    req.on('data', (d) => body.push(d));
    req.on('end', () => {
      const out = request(`${target}${req.url}`, { method: req.method, headers: { ...req.headers, host: new URL(target).host } }, (answer) => {
        const parts = [];
        answer.on('data', (d) => parts.push(d));
        answer.on('end', () =>
          setTimeout(() => {
            res.writeHead(answer.statusCode, answer.headers);
            res.end(Buffer.concat(parts));
          }, hold(req)),
        );
      });
      out.on('error', () => res.destroy());
      out.end(Buffer.concat(body));
    });
  });
  await new Promise((ok) => proxy.listen(0, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${proxy.address().port}`,
    asked: (path) => seen.filter((p) => p === path).length,
    stop: () => {
      proxy.closeAllConnections();
      return new Promise((ok) => proxy.close(ok));
    },
  };
}

const timed = async (offer) => {
  const started = Date.now();
  const outcome = await offer;
  return { outcome, seconds: (Date.now() - started) / 1000 };
};

// A device whose session a server on another database refused: kept aside.
async function refusedElsewhere(a, route, other) {
  await a.startDevice();
  await a.registerDevice();
  const userId = (await a.session()).userId;
  const before = route.url;
  route.url = other.url;
  expect(await a.verifySession()).toBe('rejected');
  expect(a.keptSession()?.userId).toBe(userId);
  route.url = before;
  return userId;
}

describe('an offer of the kept session to a server that never answers', () => {
  it('keeps its caller waiting no longer than its time limit, at the refresh or at the library’s look-up, and the session stays kept for the next', async () => {
    const [other, silent] = await Promise.all([startAccountServer(), silentServer()]);
    // Another account's look-ups of its user, answered after the offer's
    // time limit.
    const slowLookups = await holdingProxy(server.url, () => KEPT_OFFER_LIMIT + 2000);
    try {
      // Where each request goes: the user look-up may go elsewhere.
      const route = { url: server.url, user: undefined };
      const b = device('LG TV · Browser');
      await b.startDevice();
      const otherToken = (await b.sb.auth.getSession()).data.session.access_token;
      const a = device('Linux · Quorvellan app', {
        fetch: (input, init) => {
          const url = String(input?.url ?? input);
          const lookup = /\/auth\/v1\/user$/.test(new URL(url).pathname);
          let target = route.url;
          if (lookup && new Headers(init?.headers).get('Authorization') === `Bearer ${otherToken}`) target = slowLookups.url;
          else if (lookup && route.user) target = route.user;
          return fetch(url.replace(server.url, target), init);
        },
      });
      const userId = await refusedElsewhere(a, route, other);

      // The refresh itself is never answered; a second offer meanwhile
      // waits for the same one, no longer. The offer goes on until the
      // connection ends.
      route.url = silent.url;
      const first = timed(a.retryKeptSession());
      const second = timed(a.retryKeptSession());
      for (const { outcome, seconds } of await Promise.all([first, second])) {
        expect(outcome).toBe('unreachable');
        expect(seconds).toBeLessThan((KEPT_OFFER_LIMIT + 4000) / 1000);
      }
      expect(silent.open()).toBe(1);
      expect(a.keptSession()?.userId).toBe(userId);
      silent.drop();
      await vi.waitFor(() => expect(a.retryingKept).toBeUndefined());
      expect(a.keptSession()?.userId).toBe(userId);

      // The server turns the token over, then the library's look-up of the
      // user is never answered: the new token stays kept. A look-up of
      // another account's user meanwhile is not cut short by the offer's
      // limit.
      route.url = server.url;
      route.user = silent.url;
      const offer = timed(a.retryKeptSession());
      await vi.waitFor(() => expect(silent.open()).toBe(1), { timeout: 5000 });
      const lookup = a.sb.auth.getUser(otherToken);
      const { outcome, seconds } = await offer;
      expect(outcome).toBe('unreachable');
      expect(seconds).toBeLessThan((KEPT_OFFER_LIMIT + 4000) / 1000);
      const { data, error } = await lookup;
      expect([error, data.user?.id]).toEqual([null, (await b.session()).userId]);
      expect(a.keptSession()?.userId).toBe(userId);
      expect(await a.session()).toBeNull();

      // Answered again: the device is back in its account.
      route.user = undefined;
      expect(await a.retryKeptSession()).toBe('back');
      expect((await a.session()).userId).toBe(userId);
      await a.registerDevice();
    } finally {
      await Promise.all([other.stop(), silent.stop(), slowLookups.stop()]);
    }
  }, SLOW);
});

describe('an offer of the kept session answered late', () => {
  it('keeps the token the server turned over, whenever its answer comes: the device is back in its account by itself, and stays', async () => {
    // Its own server, whose clock the test moves on.
    const [home, other] = await Promise.all([startAccountServer(), startAccountServer()]);
    // Every refresh answer comes 7 s after the server made it, longer than
    // a caller waits for an offer.
    const HOLD = 7000;
    const slow = await holdingProxy(home.url, (req) => (req.url.startsWith('/auth/v1/token') ? HOLD : 0));
    try {
      const route = { url: home.url };
      const a = routedDevice('Linux · Quorvellan app', route);
      const userId = await refusedElsewhere(a, route, other);

      route.url = slow.url;
      const back = nextChange(a);
      const { outcome, seconds } = await timed(a.retryKeptSession());
      expect(outcome).toBe('unreachable');
      expect(seconds).toBeLessThan(HOLD / 1000);
      expect(await a.session()).toBeNull();
      // Asked again meanwhile: the same offer, no second refresh.
      expect(await a.retryKeptSession()).toBe('back');
      expect(await back).toMatchObject({ event: 'SIGNED_IN', session: { userId } });
      expect(slow.asked('/auth/v1/token')).toBe(1);
      expect([a.keptSession(), a.endReason()]).toEqual([null, undefined]);

      // Past the server's reuse interval, the session holds: refreshed
      // again, its calls answered.
      await home.hook('clock', { advanceMs: 60000 });
      expect(await a.verifySession()).toBe('valid');
      await a.registerDevice();
      expect((await a.devices()).map((d) => d.device_key)).toEqual([a.deviceKey]);
      expect((await a.session()).userId).toBe(userId);
    } finally {
      await Promise.all([home.stop(), other.stop(), slow.stop()]);
    }
  }, SLOW);
});

describe('an offer of the kept session under way when the user starts afresh', () => {
  it('does not take the device back: the start the user confirmed has the last word, whenever the offer’s answers come', async () => {
    const other = await startAccountServer();
    // The look-up of the user that ends an offer is answered only when the
    // test lets it (or never, when its caller gave it up).
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    let lookups = 0;
    try {
      const route = { url: server.url, holdLookups: false };
      const changes = [];
      const a = device('Linux · Quorvellan app', {
        fetch: async (input, init) => {
          const url = String(input?.url ?? input).replace(server.url, route.url);
          if (route.holdLookups && /\/auth\/v1\/user$/.test(new URL(url).pathname)) {
            lookups++;
            await new Promise((resolve, reject) => {
              gate.then(resolve);
              init?.signal?.addEventListener('abort', () => reject(Object.assign(new Error('aborted'), { name: 'AbortError' })));
            });
          }
          return fetch(url, init);
        },
      });
      const oldUser = await refusedElsewhere(a, route, other);
      const subscription = a.onChange((session, event) => changes.push([event, session?.userId ?? null]));

      // The server turns the kept token over; the library's look-up of its
      // user is under way when the user confirms starting afresh.
      route.holdLookups = true;
      const offer = a.retryKeptSession();
      await vi.waitFor(() => expect(lookups).toBe(1), { timeout: 10000 });
      a.forgetKeptSession();
      const started = a.startDevice();
      // The look-up's answer comes after the start has begun.
      release();
      await started;
      const newUser = (await a.session()).userId;
      expect(newUser).not.toBe(oldUser);
      expect(await offer).not.toBe('back');
      await vi.waitFor(() => expect(a.retryingKept).toBeUndefined());
      subscription.unsubscribe();
      expect((await a.session()).userId).toBe(newUser);
      expect(changes.filter(([, id]) => id === oldUser)).toEqual([]);
      expect([a.keptSession(), a.endReason()]).toEqual([null, undefined]);
      await a.registerDevice();
    } finally {
      release();
      await other.stop();
    }
  }, SLOW);
});

describe('a server out of reach', () => {
  it('fails the registration at once, while the library still retries the check of the session behind its lock', async () => {
    const route = { url: server.url };
    const a = routedDevice('Linux · Quorvellan app', route);
    await a.startDevice();
    route.url = await closedUrl();
    let checked;
    const check = a.verifySession().then((outcome) => (checked = outcome));
    const failure = await a.registerDevice().catch((e) => e);
    expect([failure.message, failure.unreachable, checked]).toEqual([UNREACHABLE, true, undefined]);
    // The check goes on, and ends with the server's answer once it is back.
    route.url = server.url;
    await check;
    expect(checked).toBe('valid');
    await a.registerDevice();
  }, SLOW);
});

describe('calls that find the server out of reach', () => {
  it('are told to whoever listens, whatever the call; an answer is not, whatever its status', async () => {
    const { createServer } = await import('node:http');
    const failing = createServer((req, res) => res.writeHead(503, { 'content-type': 'application/json' }).end('{"message":"down"}'));
    await new Promise((ok) => failing.listen(0, '127.0.0.1', ok));
    try {
      const route = { url: server.url };
      const a = routedDevice('Linux · Quorvellan app', route);
      await a.startDevice();
      await a.registerDevice();
      let told = 0;
      const subscription = a.onUnreachable(() => told++);
      const closed = await closedUrl();
      const answering503 = `http://127.0.0.1:${failing.address().port}`;
      // [where the server is, the call, whether it is told]
      for (const [where, call, toldOf] of [
        [server.url, () => a.pairApprove('ZZZ 999'), false],
        [answering503, () => a.devices(), false],
        [answering503, () => a.loadSynced(), false],
        [closed, () => a.devices(), true],
        [closed, () => a.loadSynced(), true],
        [closed, () => a.findSubtitles({ query: 'Night Drive' }, ['en']), true],
      ]) {
        route.url = where;
        const before = told;
        await expect(call()).rejects.toThrow();
        expect(told > before, `${call} at ${where}`).toBe(toldOf);
      }
      subscription.unsubscribe();
      const before = told;
      await expect(a.devices()).rejects.toThrow(UNREACHABLE);
      expect(told).toBe(before);
    } finally {
      await new Promise((ok) => failing.close(ok));
    }
  });
});

describe('synchronised data', () => {
  it('reads a new account’s empty row, writes a change, and writes nothing when nothing changed', async () => {
    const reads = [];
    const watching = (input, init) => {
      if (!init?.method || init.method === 'GET') reads.push(String(input));
      return fetch(input, init);
    };
    const a = device('A', { fetch: watching });
    await expect(a.readSynced()).rejects.toThrow(NOT_SIGNED_IN);
    await a.startDevice();
    const first = await a.readSynced();
    // The row is asked for by its owner, not left to the server alone.
    const rowRead = new URL(reads.find((r) => r.includes('/rest/v1/user_data')));
    expect(rowRead.searchParams.get('user_id')).toBe(`eq.${first.userId}`);
    expect(first.remote).toEqual(syncedOf(defaultUserData()));
    const local = syncedOf(toggleFavorite(defaultUserData(), 'u:http://127.0.0.1/a.m3u', 'u1', 1000));
    const stored = await a.pushSynced(local);
    expect(stored.favorites).toEqual(local.favorites);
    const after = await a.readSynced();
    expect(after.version).not.toBe(first.version);
    expect(after.remote.favorites).toEqual(local.favorites);
    await a.pushSynced(local);
    expect((await a.readSynced()).version).toBe(after.version);
  });

  it('keeps the playlists a device sends that are valid, and never stores a file playlist', async () => {
    const a = device('A');
    await a.startDevice();
    const sources = [
      { kind: 'xtream', id: 'x', name: 'X', server: 'http://127.0.0.1:9', username: 'u', password: 'p' },
      { kind: 'm3u-file', id: 'f', name: 'mine.m3u' },
    ];
    const stored = await a.pushSynced({ ...syncedOf(defaultUserData()), sources, sourcesUpdated: 5 });
    expect(stored.sources.map((s) => s.id)).toEqual(['x', 'f']);
    expect((await a.readSynced()).remote.sources.map((s) => s.id)).toEqual(['x']);
  });

  it('merges in a write that came in between, and gives up after three with the message', async () => {
    let rivalWrites = 0;
    let rival;
    const interfering = async (input, init) => {
      if (init?.method === 'PATCH' && String(input).includes('/rest/v1/user_data') && rivalWrites < 3) {
        rivalWrites++;
        // Another device writes after this one read the row.
        await rival.pushSynced(syncedOf(toggleFavorite(defaultUserData(), 'k', `rival${rivalWrites}`, 100 + rivalWrites)));
      }
      return fetch(input, init);
    };
    const kv = makeMemoryStore();
    const a = device('A', { kv });
    await a.startDevice();
    rival = device('B');
    await linked(a, rival);
    const slow = device('A', { kv, fetch: interfering });
    const mine = syncedOf(toggleFavorite(defaultUserData(), 'k', 'mine', 50));
    await expect(slow.pushSynced(mine)).rejects.toThrow(KEPT_CHANGING);
    expect(rivalWrites).toBe(3);
    // The next trigger sends the same data again: nothing is lost.
    const stored = await slow.pushSynced(mine);
    expect(stored.favorites.k.sort()).toEqual(['mine', 'rival1', 'rival2', 'rival3']);
    expect((await a.readSynced()).remote.favorites.k.sort()).toEqual(['mine', 'rival1', 'rival2', 'rival3']);
  });
});
