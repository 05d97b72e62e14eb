// The globals that the shell sets before any module runs, read once when the
// page loads. Other shells set some of them; the desktop program sets only
// __BRELLOWIND_HELPER__, when it knows one __QUOR_DEVICE_ID__, and, when
// another program held its usual port, __BRELLOWIND_PORT_TAKEN__ (that port).
export function readPageGlobals(scope) {
  const g = scope ?? {};
  return Object.freeze({
    helper: typeof g.__BRELLOWIND_HELPER__ === 'string' ? g.__BRELLOWIND_HELPER__ : '',
    deviceId: typeof g.__QUOR_DEVICE_ID__ === 'string' ? g.__QUOR_DEVICE_ID__ : '',
    portTaken: Number.isInteger(g.__BRELLOWIND_PORT_TAKEN__) ? g.__BRELLOWIND_PORT_TAKEN__ : 0,
    remux: g.__BRELLOWIND_REMUX__,
    noWarm: g.__BRELLOWIND_NO_WARM__,
    screen: g.BrellowindScreen,
  });
}

export const pageGlobals = readPageGlobals(typeof window === 'undefined' ? undefined : window);
