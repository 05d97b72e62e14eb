// The page's one account service, configured from the build configuration,
// the page globals, the user agent and local storage.
import { AccountService } from './accountService.js';
import { backendConfig } from './backendConfig.js';
import { deviceNameOf, hardwareIdOf, platformOf } from './deviceIdentity.js';
import { makeKeyValueStore } from '../storage/keyValueStore.js';

export function makeAccountService(scope = globalThis, config = backendConfig) {
  const userAgent = scope.navigator?.userAgent ?? '';
  return new AccountService({
    url: config.url,
    anonKey: config.anonKey,
    kv: makeKeyValueStore(() => scope.localStorage),
    deviceName: deviceNameOf(scope, userAgent),
    platform: platformOf(scope, userAgent),
    hardwareId: () => hardwareIdOf(scope),
  });
}
