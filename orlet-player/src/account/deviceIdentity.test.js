import { describe, expect, it } from 'vitest';
import { deviceNameOf, displayEmail, hardwareIdOf, platformOf } from './deviceIdentity.js';

const HELPER = { __BRELLOWIND_HELPER__: '/proxy/0123' };
const WEBOS_APP = { PalmSystem: {} };
const UA = {
  linuxChrome: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36',
  windowsEdge: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0',
  webkitGtk: 'Mozilla/5.0 (X11; Ubuntu; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15',
  iphoneFirefox: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) FxiOS/120.0 Mobile/15E148 Safari/605.1.15',
  androidChrome: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36',
  macSafari: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15',
  tizen: 'Mozilla/5.0 (SMART-TV; Linux; Tizen 6.5) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/4.0 TV Safari/537.36',
  webos: 'Mozilla/5.0 (Web0S; Linux/SmartTV) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/79.0 Safari/537.36',
  hbbtv: 'Mozilla/5.0 (Linux armv7l) HbbTV/1.2.1 SmartTV',
  odd: 'curl/8.0',
};

describe('device name and platform', () => {
  it.each([
    ['this program on Linux', HELPER, UA.webkitGtk, 'Linux · Quorvellan app', 'mac'],
    ['this program in Chromium on Linux', HELPER, UA.linuxChrome, 'Linux · Quorvellan app', 'mac'],
    ['this program on Windows', HELPER, UA.windowsEdge, 'Windows · Quorvellan app', 'mac'],
    ['a helper page on Android', HELPER, UA.androidChrome, 'Android · Quorvellan app', 'android'],
    ['a helper page on an iPhone', HELPER, UA.iphoneFirefox, 'iPhone · Quorvellan app', 'ios'],
    ['Edge on Windows', {}, UA.windowsEdge, 'Windows · Edge', 'web'],
    ['Chrome on Android (not Linux)', {}, UA.androidChrome, 'Android · Chrome', 'web'],
    ['Firefox on an iPhone (not Mac)', {}, UA.iphoneFirefox, 'iPhone · Firefox', 'web'],
    ['Safari on a Mac', {}, UA.macSafari, 'Mac · Safari', 'web'],
    ['an unknown agent', {}, UA.odd, 'Web · Browser', 'web'],
    ['the webOS app', WEBOS_APP, UA.webos, 'LG TV · Quorvellan app', 'webos'],
    ['a webOS browser', {}, UA.webos, 'LG TV · Browser', 'web'],
    ['a Tizen browser', {}, UA.tizen, 'Samsung TV · Browser', 'web'],
    ['another smart TV', {}, UA.hbbtv, 'Smart TV · Browser', 'web'],
  ])('%s', (_, scope, ua, name, platform) => {
    expect(deviceNameOf(scope, ua)).toBe(name);
    expect(platformOf(scope, ua)).toBe(platform);
  });
});

describe('hardware id', () => {
  // A webOS service bridge stand-in that answers the device-id request.
  const bridge = (answer) =>
    function PalmServiceBridge() {
      this.call = (address, params) => {
        this.asked = [address, JSON.parse(params)];
        if (answer !== undefined) setTimeout(() => this.onservicecallback(answer));
      };
    };

  it.each([
    ['the injected machine id', { __QUOR_DEVICE_ID__: 'abc123' }, 'app:abc123'],
    ['an empty injected id', { __QUOR_DEVICE_ID__: '' }, undefined],
    ['nothing', {}, undefined],
    ['the LG TV id', { PalmSystem: {}, PalmServiceBridge: bridge(JSON.stringify({ idList: [{ idType: 'X', idValue: 'no' }, { idType: 'LGUDID', idValue: 'tv-1' }] })) }, 'lg:tv-1'],
    ['an LG answer without the id', { PalmSystem: {}, PalmServiceBridge: bridge('{"idList":[]}') }, undefined],
    ['an unreadable LG answer', { PalmSystem: {}, PalmServiceBridge: bridge('<html>') }, undefined],
    ['no LG answer within the wait', { PalmSystem: {}, PalmServiceBridge: bridge(undefined) }, undefined],
    ['a bridge outside the webOS app', { PalmServiceBridge: bridge('{"idList":[{"idType":"LGUDID","idValue":"x"}]}') }, undefined],
  ])('%s', async (_, scope, want) => {
    expect(await hardwareIdOf(scope, 50)).toBe(want);
  });
});

describe('displayEmail', () => {
  it.each([
    ['ann@other.test', 'devices.test', 'ann@other.test'],
    ['d-1@devices.test', 'devices.test', undefined],
    ['d-1@DEVICES.Test', 'devices.test', undefined],
    ['d-1@sub.devices.test', 'devices.test', 'd-1@sub.devices.test'],
    ['', 'devices.test', undefined],
    [undefined, 'devices.test', undefined],
  ])('%j', (email, domain, want) => {
    expect(displayEmail(email, domain)).toBe(want);
  });
});
