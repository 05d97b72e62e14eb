// The questions the page asks before something cannot be undone: what each
// says and what its buttons read. Plain data for the confirmation dialog.
import { SIGN_OUT_CONFIRM } from './backLadder.js';

const PRODUCT = 'Quorvellan';

export const ONLY_DEVICE_TEXT =
  "This is the only device linked to this account. Once it is unlinked, the account's playlists, favourites and watch history can no longer be reached, from here or from anywhere else. Link another device first to keep them.";
export const MAYBE_ONLY_DEVICE_TEXT =
  "If this is the only device linked to this account, its playlists, favourites and watch history can no longer be reached once it is unlinked. Link another device first to keep them.";
export const SIGN_OUT_EMAIL_CONFIRM = `Sign out of this account on this device? Your playlists stay in the account; ${PRODUCT} here starts afresh.`;
// The way to keep the account: link another device first, by the code it
// shows, typed into the account dialog's "Add a device".
export const ADD_DEVICE = 'Add a device';
// How long the question waits for the device list before it assumes the worst.
export const DEVICES_WAIT = 3000;

// The other devices of the account (browsers linked on the management page
// do not count: they cannot bring a device back), or none when unknown.
export function otherDeviceCount(devices, deviceKey) {
  if (!Array.isArray(devices)) return undefined;
  return devices.filter((d) => d.platform !== 'manage' && d.device_key !== deviceKey).length;
}

// Whether the account holds nothing that could be lost: no playlist, no
// favourite, no watch progress (as this device knows after a pull).
export function holdsNothing(record) {
  return (
    record.sources.length === 0 &&
    Object.keys(record.progress).length === 0 &&
    Object.values(record.favorites).every((ids) => !Array.isArray(ids) || ids.length === 0)
  );
}

// Leaving the account on this device. `others`: the number of other devices,
// or none when the list could not be read; `empty`: the account is known to
// hold nothing (then nothing can be lost, and the question is the plain one).
export function signOutQuestion(email, others, empty = false) {
  if (email) return { title: 'Sign out', text: SIGN_OUT_EMAIL_CONFIRM, confirmLabel: 'Sign out' };
  if (others > 0 || empty) return { title: 'Unlink this device', text: SIGN_OUT_CONFIRM, confirmLabel: 'Unlink' };
  return {
    title: 'Unlink this device',
    text: others === 0 ? ONLY_DEVICE_TEXT : MAYBE_ONLY_DEVICE_TEXT,
    confirmLabel: 'Unlink anyway',
    addDevice: true,
  };
}

export function removePlaylistQuestion(source, text) {
  return { title: `Remove “${String(source.name ?? '')}”`, text, confirmLabel: 'Remove' };
}
