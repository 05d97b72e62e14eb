// @vitest-environment jsdom
import { StrictMode, act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeMemoryStore } from '../storage/keyValueStore.js';
import { USER_KEY, defaultUserData, syncedOf, toggleFavorite } from './userData.js';
import { useUserData } from './useUserData.js';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let container;
let root;
beforeEach(() => {
  vi.useFakeTimers();
  container = document.createElement('div');
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  vi.useRealTimers();
});

describe('useUserData', () => {
  it('loads for the user, applies the first pull, saves every change and pushes it once (also in strict mode)', async () => {
    const store = makeMemoryStore();
    store.set(USER_KEY, JSON.stringify({ ...defaultUserData('someone-else'), sourcesUpdated: 9 }));
    const playlist = { kind: 'm3u', id: 'p1', name: 'P', url: 'http://127.0.0.1:9/p.m3u' };
    const account = {
      loadSynced: vi.fn(async () => ({ ...syncedOf(defaultUserData('u1')), sources: [playlist], sourcesUpdated: 5 })),
      pushSynced: vi.fn(async (data) => data),
    };
    let hook;
    function Probe() {
      hook = useUserData(account, 'u1', store);
      return null;
    }
    await act(async () => root.render(<StrictMode><Probe /></StrictMode>));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(hook.record.owner).toBe('u1');
    expect(hook.record.sources).toEqual([playlist]);
    expect(hook.record.activeSourceId).toBe('p1');
    expect(hook.synced).toBe(true);
    expect(hook.firstPullDone).toBe(true);
    expect(JSON.parse(store.get(USER_KEY))).toMatchObject({ owner: 'u1', activeSourceId: 'p1' });

    await act(async () => vi.advanceTimersByTimeAsync(2000));
    account.pushSynced.mockClear();
    await act(async () => hook.update((r) => toggleFavorite(r, 'u:http://127.0.0.1:9/p.m3u', 'u123', Date.now())));
    expect(JSON.parse(store.get(USER_KEY)).favorites).toEqual({ 'u:http://127.0.0.1:9/p.m3u': ['u123'] });
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    expect(account.pushSynced).toHaveBeenCalledTimes(1);
    expect(account.pushSynced.mock.calls[0][0].favorites).toEqual({ 'u:http://127.0.0.1:9/p.m3u': ['u123'] });
  });
});
