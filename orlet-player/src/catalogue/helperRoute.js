// Provider addresses go through the helper's stream proxy so the page can read
// answers it could not reach across origins. Pictures are loaded directly.

// The helper value: the proxy prefix the desktop program injects; inside the
// webOS application nothing (it reaches providers itself); elsewhere the
// hosted web site's own proxy.
export function helperValueOf(scope) {
  const g = scope ?? {};
  if (typeof g.__BRELLOWIND_HELPER__ === 'string') return g.__BRELLOWIND_HELPER__;
  if (g.PalmSystem !== null && typeof g.PalmSystem === 'object') return '';
  return '/proxy';
}

export const pageHelper = helperValueOf(typeof window === 'undefined' ? undefined : window);

const WEB_ADDRESS = /^https?:\/\//i;

// `helper`, "?url=" and the address as a URI component, for http and https
// addresses when there is a helper; anything else unchanged.
export function routeThroughHelper(helper, address) {
  if (!helper || !WEB_ADDRESS.test(address)) return address;
  return `${helper}?url=${encodeURIComponent(address)}`;
}

export function viaHelper(address) {
  return routeThroughHelper(pageHelper, address);
}

// Workers run at another base address, so they receive the helper value made
// absolute against the page's address (or the empty text).
export function absoluteHelper(helper = pageHelper, base = globalThis.location?.href) {
  if (!helper) return '';
  return new URL(helper, base).href;
}
