import { describe, expect, it } from 'vitest';
import { SIGN_OUT_CONFIRM } from './backLadder.js';
import { MAYBE_ONLY_DEVICE_TEXT, ONLY_DEVICE_TEXT, SIGN_OUT_EMAIL_CONFIRM, holdsNothing, signOutQuestion } from './questions.js';

const record = (extra = {}) => ({ sources: [], favorites: {}, progress: {}, ...extra });

describe('leaving the account on this device', () => {
  it.each([
    ['an e-mail account', ['a@b.c', 0, false], SIGN_OUT_EMAIL_CONFIRM, false],
    ['another device linked', [undefined, 1, false], SIGN_OUT_CONFIRM, false],
    ['the only device', [undefined, 0, false], ONLY_DEVICE_TEXT, true],
    ['a device list that could not be read', [undefined, undefined, false], MAYBE_ONLY_DEVICE_TEXT, true],
    ['the only device of an account that holds nothing', [undefined, 0, true], SIGN_OUT_CONFIRM, false],
    ['an unread device list of an account that holds nothing', [undefined, undefined, true], SIGN_OUT_CONFIRM, false],
  ])('%s', (_, args, text, addDevice) => {
    const q = signOutQuestion(...args);
    expect([q.text, Boolean(q.addDevice)]).toEqual([text, addDevice]);
  });

  it.each([
    ['nothing', record(), true],
    ['a key without favourites', record({ favorites: { 'u:a': [] } }), true],
    ['a playlist', record({ sources: [{ kind: 'm3u', id: '1', name: 'A', url: 'http://127.0.0.1/a' }] }), false],
    ['a favourite', record({ favorites: { 'u:a': ['7'] } }), false],
    ['watch progress', record({ progress: { 'u:a:7': { position: 3, duration: 9, updated: 1, name: 'F' } } }), false],
  ])('an account with %s holds nothing: %s', (_, r, nothing) => {
    expect(holdsNothing(r)).toBe(nothing);
  });
});
