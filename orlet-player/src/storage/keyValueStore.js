// The page's small persistent values (user data, device key, dismissed
// notices, player settings, the backend client's session) over local storage.
// Storage can be missing, full or refused (private modes, quotas): every
// failure is swallowed, a read then gives nothing and a write is lost.
// `storage` is read on each use: merely touching localStorage throws where
// the browser refuses storage.
export function makeKeyValueStore(storage = () => globalThis.localStorage) {
  return {
    get(key) {
      try {
        const value = storage().getItem(key);
        return value === null ? undefined : value;
      } catch {
        return undefined;
      }
    },
    set(key, text) {
      try {
        storage().setItem(key, text);
      } catch {
        // lost: the next change writes again
      }
    },
    remove(key) {
      try {
        storage().removeItem(key);
      } catch {
        // nothing to do
      }
    },
  };
}

// A store that keeps values in memory only, for places without local storage.
export function makeMemoryStore() {
  const values = new Map();
  return {
    get: (key) => values.get(key),
    set: (key, text) => void values.set(key, String(text)),
    remove: (key) => void values.delete(key),
  };
}
