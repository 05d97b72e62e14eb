// The questions the page asks before something cannot be undone: what each
// says and what its buttons read. Plain data for the confirmation dialog.
import { SIGN_OUT_CONFIRM } from './backLadder.js';

const PRODUCT = 'Quorvellan';

export const ONLY_DEVICE_TEXT =
  "This is the only device linked to this account. Once it is unlinked, the account's playlists, favourites and watch history can no longer be reached, from here or from anywhere else. Link another device first to keep them.";
export const MAYBE_ONLY_DEVICE_TEXT =
  "If this is the only device linked to this account, its playlists, favourites and watch history can no longer be reached once it is unlinked. Link another device first to keep them.";
export const SIGN_OUT_EMAIL_CONFIRM = `Sign out of this account on this device? Your playlists stay in the account; ${PRODUCT} here starts afresh.`;
export const SHOW_CODE = 'Show code and QR';
// How long the question waits for the device list before it assumes the worst.
export const DEVICES_WAIT = 3000;

// The other devices of the account (browsers linked on the management page
// do not count: they cannot bring a device back), or none when unknown.
export function otherDeviceCount(devices, deviceKey) {
  if (!Array.isArray(devices)) return undefined;
  return devices.filter((d) => d.platform !== 'manage' && d.device_key !== deviceKey).length;
}

// Leaving the account on this device. `others`: the number of other devices,
// or none when the list could not be read.
export function signOutQuestion(email, others) {
  if (email) return { title: 'Sign out', text: SIGN_OUT_EMAIL_CONFIRM, confirmLabel: 'Sign out' };
  if (others > 0) return { title: 'Unlink this device', text: SIGN_OUT_CONFIRM, confirmLabel: 'Unlink' };
  return {
    title: 'Unlink this device',
    text: others === 0 ? ONLY_DEVICE_TEXT : MAYBE_ONLY_DEVICE_TEXT,
    confirmLabel: 'Unlink anyway',
    showCode: true,
  };
}

export function removePlaylistQuestion(source, text) {
  return { title: `Remove “${String(source.name ?? '')}”`, text, confirmLabel: 'Remove' };
}
