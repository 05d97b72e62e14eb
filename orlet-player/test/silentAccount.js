// The page's own account service before a server that takes every request
// and never answers (a stalled server or proxy): each request ends only
// when its caller gives it up. `requests`: each one's path and whether it
// ended.
import { AccountService } from '../src/account/accountService.js';
import { makeMemoryStore } from '../src/storage/keyValueStore.js';

export function silentAccount() {
  const requests = [];
  const fetch = (input, init) =>
    new Promise((_, reject) => {
      const request = { path: new URL(String(input?.url ?? input)).pathname, ended: false };
      requests.push(request);
      const end = () => {
        request.ended = true;
        reject(Object.assign(new Error('aborted'), { name: 'AbortError' }));
      };
      if (init?.signal?.aborted) end();
      else init?.signal?.addEventListener('abort', end, { once: true });
    });
  const account = new AccountService({
    url: 'http://127.0.0.1:9',
    anonKey: 'test-publishable-key',
    kv: makeMemoryStore(),
    deviceName: 'Linux · Quorvellan app',
    platform: 'mac',
    hardwareId: async () => undefined,
    fetch,
  });
  return { account, requests };
}
