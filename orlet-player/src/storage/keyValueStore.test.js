import { describe, expect, it } from 'vitest';
import { makeKeyValueStore } from './keyValueStore.js';

describe('KeyValueStore', () => {
  it('reads, writes and removes through local storage', () => {
    const values = new Map();
    const storage = { getItem: (k) => values.get(k) ?? null, setItem: (k, v) => values.set(k, String(v)), removeItem: (k) => values.delete(k) };
    const kv = makeKeyValueStore(() => storage);
    expect(kv.get('a')).toBeUndefined();
    kv.set('a', 'text');
    expect(kv.get('a')).toBe('text');
    kv.remove('a');
    expect(kv.get('a')).toBeUndefined();
  });

  it.each([
    ['storage refused', () => { throw new DOMException('denied', 'SecurityError'); }],
    ['storage full or broken', () => ({ getItem() { throw new Error('x'); }, setItem() { throw new DOMException('full', 'QuotaExceededError'); }, removeItem() { throw new Error('x'); } })],
    ['no storage at all', () => undefined],
  ])('swallows every failure: %s', (_, storage) => {
    const kv = makeKeyValueStore(storage);
    expect(() => kv.set('a', 'b')).not.toThrow();
    expect(kv.get('a')).toBeUndefined();
    expect(() => kv.remove('a')).not.toThrow();
  });
});
