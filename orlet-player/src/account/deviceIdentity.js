// Who this device is in the account's device list: its name and platform,
// read from the page globals and the user agent, and its hardware id.

const isWebOsApp = (scope) => scope?.PalmSystem !== null && typeof scope?.PalmSystem === 'object';
const hasHelper = (scope) => scope?.__BRELLOWIND_HELPER__ !== undefined;

const SYSTEMS = ['Android', 'iPad', 'iPhone', 'Mac', 'Windows', 'Linux'];
const BROWSERS = [
  ['Edge', /Edg\//],
  ['Chrome', /(?:Chrome|CriOS)\//],
  ['Firefox', /(?:Firefox|FxiOS)\//],
  ['Safari', /Safari\//],
];

export function deviceNameOf(scope, userAgent) {
  const ua = String(userAgent ?? '');
  if (isWebOsApp(scope)) return 'LG TV · Quorvellan app';
  if (/Web0S|webOS|NetCast/.test(ua)) return 'LG TV · Browser';
  if (ua.includes('Tizen')) return 'Samsung TV · Browser';
  if (/SmartTV|SMART-TV/.test(ua)) return 'Smart TV · Browser';
  const system = SYSTEMS.find((s) => ua.includes(s)) ?? 'Web';
  if (hasHelper(scope)) return `${system} · Quorvellan app`;
  const browser = BROWSERS.find(([, pattern]) => pattern.test(ua))?.[0] ?? 'Browser';
  return `${system} · ${browser}`;
}

// The desktop program reports "mac" on every system: the account side knows
// the product's desktop build by that name.
export function platformOf(scope, userAgent) {
  const ua = String(userAgent ?? '');
  if (isWebOsApp(scope)) return 'webos';
  if (!hasHelper(scope)) return 'web';
  if (ua.includes('Android')) return 'android';
  if (ua.includes('iPhone') || ua.includes('iPad')) return 'ios';
  return 'mac';
}

const LGUDID_WAIT = 3000;
const DEVICE_ID_SERVICE = 'luna://com.webos.service.sm/deviceid/getIDs';

// The LG TV's own device id through the webOS service bridge; none when the
// service does not answer in time or answers something else.
function askLgudid(scope, wait) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (value) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      resolve(value);
    };
    const timer = setTimeout(() => finish(undefined), wait);
    try {
      const bridge = new scope.PalmServiceBridge();
      bridge.onservicecallback = (message) => {
        try {
          const reply = typeof message === 'string' ? JSON.parse(message) : message;
          const entry = Array.isArray(reply?.idList) ? reply.idList.find((e) => e?.idType === 'LGUDID') : undefined;
          finish(typeof entry?.idValue === 'string' && entry.idValue ? entry.idValue : undefined);
        } catch {
          finish(undefined);
        }
      };
      bridge.call(DEVICE_ID_SERVICE, JSON.stringify({ idType: ['LGUDID'] }));
    } catch {
      finish(undefined);
    }
  });
}

// "app:" and the machine id the desktop helper injected; on an LG TV "lg:"
// and its LGUDID; else none. Never fails.
export async function hardwareIdOf(scope, wait = LGUDID_WAIT) {
  const injected = scope?.__QUOR_DEVICE_ID__;
  if (typeof injected === 'string' && injected !== '') return `app:${injected}`;
  if (isWebOsApp(scope) && typeof scope.PalmServiceBridge === 'function') {
    const id = await askLgudid(scope, wait);
    return id === undefined ? undefined : `lg:${id}`;
  }
  return undefined;
}

// Accounts started on a device carry a generated address in the devices
// domain: there is no e-mail address to show for them.
export function displayEmail(email, devicesDomain) {
  if (typeof email !== 'string' || email === '') return undefined;
  if (devicesDomain && email.toLowerCase().endsWith(`@${String(devicesDomain).toLowerCase()}`)) return undefined;
  return email;
}
