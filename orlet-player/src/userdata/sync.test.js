import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { UserDataSync, createPushState, pullRetryDelay, runPush, schedulePush } from './sync.js';
import { applySynced, defaultUserData, syncedOf, toggleFavorite } from './userData.js';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => vi.useRealTimers());

const remoteOf = (over = {}) => ({ ...syncedOf(defaultUserData('u')), ...over });

// A page whose visibility and events the test controls.
function fakePage() {
  const handlers = { visibility: new Set(), online: new Set() };
  return {
    isHidden: false,
    hidden() {
      return this.isHidden;
    },
    onVisibility: (fn) => (handlers.visibility.add(fn), () => handlers.visibility.delete(fn)),
    onOnline: (fn) => (handlers.online.add(fn), () => handlers.online.delete(fn)),
    setHidden(hidden) {
      this.isHidden = hidden;
      for (const fn of handlers.visibility) fn();
    },
    goOnline: () => handlers.online.forEach((fn) => fn()),
  };
}

// The sync engine over a record held here, as the shell holds it.
function harness(account, record = defaultUserData('u')) {
  const page = fakePage();
  const state = { record };
  const sync = new UserDataSync({
    account,
    page,
    getRecord: () => state.record,
    setRecord: (fn) => {
      const previous = state.record;
      state.record = fn(previous);
      if (state.record !== previous) sync.recordChanged(previous, state.record);
    },
  });
  const change = (fn) => sync.recordChanged(state.record, (state.record = fn(state.record)));
  return { sync, page, state, change };
}

const okAccount = (remote = remoteOf()) => ({
  loadSynced: vi.fn(async () => remote),
  pushSynced: vi.fn(async (data) => data),
});

describe('schedulePush and runPush', () => {
  it('never postpones an earlier push', async () => {
    const state = createPushState();
    state.run = vi.fn();
    schedulePush(state, 2000);
    await vi.advanceTimersByTimeAsync(1000);
    schedulePush(state, 60000); // later: ignored
    schedulePush(state, 2000); // due at 3000, after the pending 2000: ignored
    await vi.advanceTimersByTimeAsync(1000);
    expect(state.run).toHaveBeenCalledTimes(1);
    schedulePush(state, 60000);
    schedulePush(state, 2000); // earlier: replaces
    await vi.advanceTimersByTimeAsync(2000);
    expect(state.run).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(60000);
    expect(state.run).toHaveBeenCalledTimes(2);
  });

  it('sends nothing twice, and a failed payload again at the next trigger', async () => {
    const state = createPushState();
    const payload = syncedOf(defaultUserData('u'));
    const push = vi.fn().mockRejectedValueOnce(new Error('down')).mockResolvedValue(undefined);
    await runPush(state, payload, push);
    expect(state.sent).toBeUndefined();
    await runPush(state, { ...payload }, push);
    await runPush(state, { ...payload }, push); // the same six objects: nothing new
    await runPush(state, undefined, push);
    expect(push).toHaveBeenCalledTimes(2);
  });

  it.each([
    [1, 5000],
    [2, 15000],
    [3, 60000],
    [4, 300000],
    [9, 300000],
  ])('pull retry after failure %i waits %i ms', (failures, wait) => {
    expect(pullRetryDelay(failures)).toBe(wait);
  });
});

describe('UserDataSync: pull and poll', () => {
  it('retries a failed first pull after 5 s, 15 s, 60 s and then every 5 min', async () => {
    const account = { loadSynced: vi.fn().mockRejectedValue(new Error('offline')), pushSynced: vi.fn() };
    const { sync, page } = harness(account);
    page.isHidden = true; // the poll rests while hidden; the retries go on
    sync.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(sync.firstPullDone).toBe(true);
    const callsAt = [];
    for (let t = 0; t < 700000; t += 1000) {
      const before = account.loadSynced.mock.calls.length;
      await vi.advanceTimersByTimeAsync(1000);
      if (account.loadSynced.mock.calls.length > before) callsAt.push(t + 1000);
    }
    expect(callsAt).toEqual([5000, 20000, 80000, 380000, 680000]);
    expect(sync.synced).toBe(false);
    sync.stop();
  });

  it('pulls at once when the network or the page comes back, before its timer', async () => {
    const account = { loadSynced: vi.fn().mockRejectedValueOnce(new Error('offline')).mockResolvedValue(remoteOf()), pushSynced: vi.fn() };
    const { sync, page } = harness(account);
    sync.start();
    await vi.advanceTimersByTimeAsync(0);
    page.goOnline();
    await vi.advanceTimersByTimeAsync(0);
    expect(account.loadSynced).toHaveBeenCalledTimes(2);
    expect(sync.synced).toBe(true);
    page.goOnline(); // synced: no more pulls
    page.setHidden(false);
    await vi.advanceTimersByTimeAsync(4999);
    expect(account.loadSynced).toHaveBeenCalledTimes(2);
    sync.stop();
  });

  it('polls every 10 s without a playlist and every 30 s with one, and not while hidden', async () => {
    const account = okAccount();
    const { sync, page, change } = harness(account);
    sync.start();
    await vi.advanceTimersByTimeAsync(30000);
    expect(account.loadSynced).toHaveBeenCalledTimes(1 + 3);
    change((r) => ({ ...r, sources: [{ kind: 'm3u', id: 'm', name: 'M', url: 'http://127.0.0.1/a.m3u' }], sourcesUpdated: Date.now() }));
    await vi.advanceTimersByTimeAsync(60000);
    expect(account.loadSynced).toHaveBeenCalledTimes(4 + 2);
    page.isHidden = true;
    await vi.advanceTimersByTimeAsync(60000);
    expect(account.loadSynced).toHaveBeenCalledTimes(6);
    sync.stop();
  });

  it('applies what another device changed at the next poll: favourites and progress too', async () => {
    const remote = remoteOf();
    const account = { loadSynced: vi.fn(async () => remote), pushSynced: vi.fn(async (d) => d) };
    const { sync, state } = harness(account);
    sync.start();
    await vi.advanceTimersByTimeAsync(0);
    const before = state.record;
    Object.assign(remote, {
      favorites: { 'u:http://127.0.0.1/a.m3u': ['u1'] },
      favoritesChanged: { 'u:http://127.0.0.1/a.m3u': { u1: Date.now() } },
      progress: { 'u:http://127.0.0.1/a.m3u:u2': { position: 60, duration: 100, updated: Date.now(), name: 'Film' } },
    });
    await vi.advanceTimersByTimeAsync(10000);
    expect(state.record.favorites).toEqual(remote.favorites);
    expect(state.record.progress).toEqual(remote.progress);
    // Unchanged: the same record, nothing to render or save.
    const now = state.record;
    await vi.advanceTimersByTimeAsync(10000);
    expect(state.record).toBe(now);
    expect(before).not.toBe(now);
    sync.stop();
  });
});

describe('UserDataSync: pushes', () => {
  const film = (position) => (r) => ({ ...r, progress: { ...r.progress, 'k:m1': { position, duration: 600, updated: Date.now(), name: 'Film' } } });

  async function started(account = okAccount()) {
    const h = harness(account);
    h.sync.start();
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(2000); // the push after the first pull
    account.pushSynced.mockClear();
    return { ...h, account };
  }

  it('pushes nothing before the first pull succeeded', async () => {
    const account = { loadSynced: vi.fn().mockRejectedValue(new Error('offline')), pushSynced: vi.fn() };
    const { sync, change, page } = harness(account);
    sync.start();
    await vi.advanceTimersByTimeAsync(0);
    change((r) => toggleFavorite(r, 'k', 'a', Date.now()));
    page.setHidden(true);
    await vi.advanceTimersByTimeAsync(10000);
    expect(account.pushSynced).not.toHaveBeenCalled();
    sync.stop();
  });

  it('pushes a favourite 2 s after the change', async () => {
    const { sync, change, account } = await started();
    change((r) => toggleFavorite(r, 'k', 'a', Date.now()));
    await vi.advanceTimersByTimeAsync(1999);
    expect(account.pushSynced).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(account.pushSynced).toHaveBeenCalledTimes(1);
    expect(account.pushSynced.mock.calls[0][0].favorites).toEqual({ k: ['a'] });
    sync.stop();
  });

  it('pushes the progress of a playing film at most once a minute, and within 2 s of closing the player', async () => {
    const { sync, change, account } = await started();
    sync.setPlayerOpen(true);
    for (let s = 0; s < 150; s += 5) {
      change(film(s));
      await vi.advanceTimersByTimeAsync(5000);
    }
    // 150 s of playing: the first report's push after 2 s, then one a minute.
    expect(account.pushSynced.mock.calls.length).toBeGreaterThanOrEqual(2);
    expect(account.pushSynced.mock.calls.length).toBeLessThanOrEqual(3);
    const pushes = account.pushSynced.mock.calls.length;
    change(film(151));
    sync.setPlayerOpen(false);
    await vi.advanceTimersByTimeAsync(2000);
    expect(account.pushSynced).toHaveBeenCalledTimes(pushes + 1);
    expect(account.pushSynced.mock.calls.at(-1)[0].progress['k:m1'].position).toBe(151);
    sync.stop();
  });

  it('pushes at once when the page is hidden', async () => {
    const { sync, change, account, page } = await started();
    change(film(10));
    page.setHidden(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(account.pushSynced).toHaveBeenCalledTimes(1);
    sync.stop();
  });

  it('sends the same data again at the next trigger after a failed push, and applies what the server stored', async () => {
    const account = okAccount();
    const { sync, change, state } = await started(account);
    account.pushSynced.mockRejectedValueOnce(new Error('Your synced data kept changing on another device.'));
    change((r) => toggleFavorite(r, 'k', 'a', Date.now()));
    await vi.advanceTimersByTimeAsync(2000);
    const other = { kind: 'm3u', id: 'from-b', name: 'B', url: 'http://127.0.0.1/b.m3u' };
    account.pushSynced.mockImplementationOnce(async (data) => ({ ...data, sources: [other], sourcesUpdated: Date.now() }));
    change(film(5));
    await vi.advanceTimersByTimeAsync(2000);
    expect(account.pushSynced).toHaveBeenCalledTimes(2);
    expect(account.pushSynced.mock.calls[1][0].favorites).toEqual({ k: ['a'] });
    expect(state.record.sources).toEqual([other]);
    expect(state.record.activeSourceId).toBe('from-b');
    sync.stop();
  });

  it('changes nothing once stopped', async () => {
    let release;
    const account = { loadSynced: vi.fn(() => new Promise((r) => (release = r))), pushSynced: vi.fn() };
    const { sync, state } = harness(account);
    sync.start();
    const before = state.record;
    sync.stop();
    release(remoteOf({ sources: [{ kind: 'm3u', id: 'x', name: 'X', url: 'http://127.0.0.1/x' }], sourcesUpdated: 5 }));
    await vi.advanceTimersByTimeAsync(60000);
    expect(state.record).toBe(before);
    expect(applySynced(before, remoteOf())).toBe(before);
  });
});
