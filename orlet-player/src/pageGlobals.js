// The globals that the shell sets before any module runs, read once when the
// page loads. Other shells set some of them; the desktop program sets only
// __BRELLOWIND_HELPER__, when it knows one __QUOR_DEVICE_ID__, and, when
// another program held its usual port, __BRELLOWIND_PORT_TAKEN__ (that port)
// and, when it could tell, __BRELLOWIND_PORT_HOLDER__ (that program's name).

// A program's name as shown: another program chose it, so only its
// printable characters (no controls, no direction overrides), and not many.
const HOLDER_MAX = 64;
function holderName(value) {
  if (typeof value !== 'string') return '';
  // eslint-disable-next-line no-control-regex
  return [...value.replace(/[\u0000-\u001f\u007f-\u009f\u200e\u200f\u2028-\u202e\u2066-\u2069]/g, '')].slice(0, HOLDER_MAX).join('').trim();
}

export function readPageGlobals(scope) {
  const g = scope ?? {};
  return Object.freeze({
    helper: typeof g.__BRELLOWIND_HELPER__ === 'string' ? g.__BRELLOWIND_HELPER__ : '',
    deviceId: typeof g.__QUOR_DEVICE_ID__ === 'string' ? g.__QUOR_DEVICE_ID__ : '',
    portTaken: Number.isInteger(g.__BRELLOWIND_PORT_TAKEN__) ? g.__BRELLOWIND_PORT_TAKEN__ : 0,
    portHolder: Number.isInteger(g.__BRELLOWIND_PORT_TAKEN__) ? holderName(g.__BRELLOWIND_PORT_HOLDER__) : '',
    remux: g.__BRELLOWIND_REMUX__,
    noWarm: g.__BRELLOWIND_NO_WARM__,
    screen: g.BrellowindScreen,
  });
}

export const pageGlobals = readPageGlobals(typeof window === 'undefined' ? undefined : window);
