// Where the account server and the maker's pages are: build configuration
// (Vite environment variables, e.g. in orlet-player/.env.local), defaulting to
// the local account server that scripts/run starts.
const env = import.meta.env ?? {};

function setting(name, fallback) {
  const value = env[name];
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : fallback;
}

export const LOCAL_BACKEND = 'http://127.0.0.1:54321';

export const backendConfig = Object.freeze({
  // The account server's address and its publishable (public) client key.
  url: setting('VITE_BACKEND_URL', LOCAL_BACKEND),
  anonKey: setting('VITE_BACKEND_KEY', 'quorvellan-local-publishable-key'),
  // The terms and privacy pages, written as shown to the user.
  termsUrl: setting('VITE_TERMS_URL', '127.0.0.1:54321/terms'),
  privacyUrl: setting('VITE_PRIVACY_URL', '127.0.0.1:54321/privacy'),
  // The web-management page without its scheme; links to it are https.
  manageAddress: setting('VITE_MANAGE_ADDRESS', '127.0.0.1:54321/manage'),
  // The domain of the generated e-mail addresses of device accounts.
  devicesDomain: setting('VITE_DEVICES_DOMAIN', 'devices.quorvellan.invalid'),
});

// The management page's link that carries a pairing code.
export function manageLink(code, config = backendConfig) {
  return `https://${config.manageAddress}/?code=${encodeURIComponent(code)}`;
}
