// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NETWORK_TEXT } from './libraryLoading.js';
import { useLibraryLoading } from './useLibraryLoading.js';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let container;
let root;
beforeEach(() => {
  container = document.createElement('div');
  root = createRoot(container);
});
afterEach(() => act(() => root.unmount()));

// Stand-ins for the cache and the worker: nothing cached, and a provider
// that cannot be reached until `online` is set.
function offlineProvider() {
  const state = { online: false, loads: 0 };
  state.deps = {
    readCachedPart: async () => undefined,
    readMeta: async () => undefined,
    writeMeta: () => {},
    writePart: () => {},
    loadGuide: () => new Promise(() => {}),
    loadInWorker: async () => {
      state.loads++;
      if (!state.online) throw new TypeError('Failed to fetch');
      return { categories: [], items: [{ id: 'u1', type: 'live' }], saved: true };
    },
  };
  return state;
}

describe('useLibraryLoading', () => {
  it('retries by itself when the network comes back or the page is shown again, only while an error is shown', async () => {
    const provider = offlineProvider();
    const source = { kind: 'm3u', id: 'm', name: 'M', url: 'http://127.0.0.1:9/list.m3u' };
    let hook;
    function Probe({ src }) {
      hook = useLibraryLoading(src, { deps: provider.deps });
      return null;
    }
    await act(async () => root.render(<Probe src={source} />));
    expect(hook.error).toBe(NETWORK_TEXT);
    expect(provider.loads).toBe(1);

    await act(async () => document.dispatchEvent(new Event('visibilitychange')));
    expect(provider.loads).toBe(2);

    provider.online = true;
    await act(async () => window.dispatchEvent(new Event('online')));
    expect(provider.loads).toBe(3);
    expect(hook.error).toBeUndefined();
    expect(hook.loaded.library.byPart.live).toHaveLength(1);

    // Shown without error: coming back does not reload.
    await act(async () => window.dispatchEvent(new Event('online')));
    expect(provider.loads).toBe(3);

    // The same playlist saved again (a new object, a new name) keeps its job.
    await act(async () => root.render(<Probe src={{ ...source, name: 'Renamed' }} />));
    expect(provider.loads).toBe(3);
    await act(async () => root.render(<Probe src={{ ...source, url: 'http://127.0.0.1:9/other.m3u' }} />));
    expect(provider.loads).toBe(4);
  });

  it("never gives the former playlist's library for another one, not even in the render before its job starts", async () => {
    const provider = offlineProvider();
    provider.online = true;
    const first = { kind: 'm3u', id: 'a', name: 'A', url: 'http://127.0.0.1:9/a.m3u' };
    const second = { ...first, id: 'b', name: 'B', url: 'http://127.0.0.1:9/b.m3u' };
    const seen = [];
    function Probe({ src }) {
      const { loaded } = useLibraryLoading(src, { deps: provider.deps });
      seen.push([src.id, Boolean(loaded)]);
      return null;
    }
    await act(async () => root.render(<Probe src={first} />));
    expect(seen.at(-1)).toEqual(['a', true]);
    seen.length = 0;
    await act(async () => root.render(<Probe src={second} />));
    expect(seen[0]).toEqual(['b', false]);
    expect(seen.at(-1)).toEqual(['b', true]);
  });

  it('clears everything without a playlist', async () => {
    let hook;
    function Probe() {
      hook = useLibraryLoading(undefined, { deps: offlineProvider().deps });
      return null;
    }
    await act(async () => root.render(<Probe />));
    expect([hook.loaded, hook.error, hook.progress, hook.guide.size]).toEqual([undefined, undefined, undefined, 0]);
  });
});
