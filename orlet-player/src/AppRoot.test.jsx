// @vitest-environment jsdom
import 'fake-indexeddb/auto';
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import AppRoot, { OFFLINE_TEXT, REGISTER_RETRY, REGISTER_WAIT } from './AppRoot.jsx';
import { SESSION_REJECTED, UNREACHABLE } from './account/accountService.js';
import AccountDialog from './linking/AccountDialog.jsx';
import { KEPT_CONFIRM, KEPT_RETRY } from './linking/WelcomeScreen.jsx';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const unreachable = () => Object.assign(new Error(UNREACHABLE), { unreachable: true });
const EMPTY_SYNCED = { favorites: {}, favoritesChanged: {}, progress: {}, progressCleared: 0, sources: [], sourcesUpdated: 0 };

// An account service whose answers the test decides; `signIn` plays the
// library's session change.
function fakeAccount({ stored = null, kept = null, register = async () => {}, verify = async () => 'valid' } = {}) {
  const listeners = new Set();
  const unreachableListeners = new Set();
  const account = {
    deviceKey: 'key-this',
    reason: undefined,
    kept,
    endReason: () => account.reason ?? (account.kept ? SESSION_REJECTED : undefined),
    keptSession: () => account.kept,
    forgetKeptSession: vi.fn(() => {
      account.kept = null;
    }),
    // What the server says to the kept session: "back" signs it in again.
    keptAnswer: 'refused',
    retryKeptSession: vi.fn(async () => {
      if (!account.kept) return 'none';
      if (account.keptAnswer === 'back') {
        const session = account.kept;
        account.kept = null;
        account.signIn(session);
      }
      return account.keptAnswer;
    }),
    // A rejection plays what the service does: the reason, then the
    // library's sign-out.
    verifySession: vi.fn(async () => {
      const outcome = await verify();
      if (outcome === 'rejected') {
        account.reason = SESSION_REJECTED;
        account.signIn(null, 'SIGNED_OUT');
      }
      return outcome;
    }),
    storedSession: () => stored,
    session: vi.fn(async () => stored),
    onChange: (cb) => {
      listeners.add(cb);
      return { unsubscribe: () => listeners.delete(cb) };
    },
    signIn(session, event = 'SIGNED_IN') {
      for (const cb of listeners) cb(session, event);
    },
    onUnreachable: (cb) => {
      unreachableListeners.add(cb);
      return { unsubscribe: () => unreachableListeners.delete(cb) };
    },
    // A call (of the page's, or the library's) that found no server.
    callFailed() {
      for (const cb of unreachableListeners) cb();
    },
    startDevice: vi.fn(async () => {
      account.reason = undefined;
      account.kept = null;
      account.signIn({ userId: 'u1' });
    }),
    signOut: vi.fn(async () => account.signIn(null, 'SIGNED_OUT')),
    registerDevice: vi.fn(register),
    loadSynced: vi.fn(async () => EMPTY_SYNCED),
    pushSynced: vi.fn(async (d) => d),
    notice: vi.fn(async () => undefined),
    closeNotice: vi.fn(),
    pairStart: vi.fn(() => new Promise(() => {})),
    pairPoll: vi.fn(),
    webKey: vi.fn(() => new Promise(() => {})),
    devices: vi.fn(async () => []),
  };
  return account;
}

let container;
let root;
beforeEach(() => {
  localStorage.clear();
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  vi.useRealTimers();
});

const mount = (account) => act(async () => root.render(<AppRoot environment={{ makeAccount: () => account }} />));
const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));
const $ = (selector) => container.querySelector(selector);

// Moves the fake clock through [seconds since the bar came up, device
// registrations by then] and checks each count.
async function expectRegistrations(account, table) {
  let at = 0;
  for (const [seconds, calls] of table) {
    await act(async () => vi.advanceTimersByTimeAsync(seconds * 1000 - at));
    at = seconds * 1000;
    expect(account.registerDevice, `${seconds} s`).toHaveBeenCalledTimes(calls);
  }
}
const button = (text) => [...container.querySelectorAll('button')].find((b) => b.textContent.trim() === text);

describe('the root', () => {
  it('boots a device without a session to the welcome screen, and a started one to its first playlist', async () => {
    const account = fakeAccount();
    await mount(account);
    await settle();
    expect($('.foyer').dataset.door).toBe('welcome');
    await act(async () => button('Get started').click());
    await settle();
    expect(account.registerDevice).toHaveBeenCalledTimes(1);
    expect($('.onboarding .auth-card')).not.toBeNull();
    expect($('.problem-bar')).toBeNull();
  });

  it('shows a failed registration with "Try again", which registers again: a new sign-in on a card of its own, a session kept on this device in the bar over its page', async () => {
    for (const kept of [false, true]) {
      let fail = true;
      const account = fakeAccount({
        stored: { userId: 'u1' },
        register: async () => {
          if (fail) throw new Error('This device was removed from the account.');
        },
      });
      // A new sign-in: the session comes from the library, none was kept.
      if (!kept) account.storedSession = () => null;
      await mount(account);
      await settle();
      if (kept) {
        expect($('.problem-bar p').textContent).toBe('This device was removed from the account.');
        expect($('.auth-card')).not.toBeNull();
      } else {
        expect($('.onboarding .card .error').textContent).toBe('This device was removed from the account.');
        expect(document.activeElement).toBe(button('Try again'));
      }
      fail = false;
      await act(async () => button('Try again').click());
      await settle();
      expect(account.registerDevice).toHaveBeenCalledTimes(2);
      expect($('.auth-card')).not.toBeNull();
      expect($('.problem-bar')).toBeNull();
      act(() => root.unmount());
      root = createRoot(container);
    }
  });

  it('with the account server out of reach, a kept session opens its own data and says what is wrong', async () => {
    let reachable = false;
    const account = fakeAccount({
      stored: { userId: 'u1' },
      register: async () => {
        if (!reachable) throw unreachable();
      },
    });
    account.loadSynced.mockRejectedValue(unreachable());
    await mount(account);
    await settle();
    expect($('.problem-bar').textContent).toContain(OFFLINE_TEXT);
    expect($('.auth-card')).not.toBeNull();
    reachable = true;
    await act(async () => button('Try again').click());
    await settle();
    expect($('.problem-bar')).toBeNull();
  });

  it('a session the server refuses ends: at start or at registration, the welcome screen says why in one line, and a new start works', async () => {
    const refused = () => Object.assign(new Error('Invalid JWT'), { status: 401 });
    for (const how of ['check at start', 'registration']) {
      let valid = false;
      const account = fakeAccount({
        stored: { userId: 'u1' },
        verify: async () => (valid ? 'valid' : 'rejected'),
        register: async () => {
          if (!valid) throw refused();
        },
      });
      // Without a session kept in storage there is no check at start: the
      // session arrives from the library, and its registration is refused.
      if (how === 'registration') account.storedSession = () => null;
      await mount(account);
      await settle();
      expect(account.verifySession).toHaveBeenCalled();
      expect($('.foyer').dataset.door, how).toBe('welcome');
      expect($('.foyer-reason').textContent).toBe(SESSION_REJECTED);
      expect($('.error')).toBeNull();
      valid = true;
      await act(async () => button('Get started').click());
      await settle();
      expect($('.auth-card'), how).not.toBeNull();
      act(() => root.unmount());
      root = createRoot(container);
    }
  });

  it('a check that cannot reach the server keeps the kept session and its data; a sign-out asked here gives no reason', async () => {
    const account = fakeAccount({
      stored: { userId: 'u1' },
      verify: async () => 'unreachable',
      register: async () => {
        throw unreachable();
      },
    });
    await mount(account);
    await settle();
    expect($('.problem-bar').textContent).toContain(OFFLINE_TEXT);
    expect($('.foyer')).toBeNull();
    await act(async () => account.signOut());
    await settle();
    expect($('.foyer')).not.toBeNull();
    expect($('.foyer-reason')).toBeNull();
  });

  it('opens a session kept on this device at once while the server is slow, and says nothing of it; the bar comes only for a call that failed', async () => {
    vi.useFakeTimers();
    // The registration waits behind a refresh that the server answers 7 s
    // late (a server waking up).
    const account = fakeAccount({ stored: { userId: 'u1' }, register: () => new Promise((r) => setTimeout(r, 7000)) });
    await mount(account);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect($('.boot')).toBeNull();
    expect($('.auth-card')).not.toBeNull();
    let at = 0;
    for (const seconds of [1, REGISTER_WAIT / 1000, 7, 60]) {
      await act(async () => vi.advanceTimersByTimeAsync(seconds * 1000 - at));
      at = seconds * 1000;
      expect($('.problem-bar'), `${seconds} s`).toBeNull();
    }
    expect(account.registerDevice).toHaveBeenCalledTimes(1);
    await act(async () => account.callFailed());
    expect($('.problem-bar').textContent).toContain(OFFLINE_TEXT);
  });

  it('a new sign-in waits a moment for its registration, then opens without it, and says nothing while no call failed', async () => {
    vi.useFakeTimers();
    const account = fakeAccount({ stored: { userId: 'u1' }, register: () => new Promise(() => {}) });
    account.storedSession = () => null;
    await mount(account);
    await act(async () => vi.advanceTimersByTimeAsync(REGISTER_WAIT - 1));
    expect($('.boot .loading-mark')).not.toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect($('.auth-card')).not.toBeNull();
    expect($('.problem-bar')).toBeNull();
  });

  // A signed-in start while the account server is out of reach (fake
  // timers); `back()` brings it back.
  async function startOffline() {
    vi.useFakeTimers();
    const server = { reachable: false, back: () => (server.reachable = true) };
    server.account = fakeAccount({
      stored: { userId: 'u1' },
      register: async () => {
        if (!server.reachable) throw unreachable();
      },
    });
    await mount(server.account);
    return server;
  }

  it('tries again soon after the server went away, then less often: the bar goes within seconds of a short outage', async () => {
    const { account, back } = await startOffline();
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect($('.problem-bar').textContent).toContain(OFFLINE_TEXT);
    // [seconds since the bar came up, registrations by then]: the start's,
    // then after 5 s, 10 s more, and every 30 s.
    await expectRegistrations(account, [
      [4.9, 1],
      [5, 2],
      [14.9, 2],
      [15, 3],
      [44.9, 3],
      [45, 4],
      [75, 5],
    ]);
    expect($('.problem-bar')).not.toBeNull();
    back();
    await act(async () => vi.advanceTimersByTimeAsync(REGISTER_RETRY));
    expect($('.problem-bar')).toBeNull();
  });

  it('a call that finds the server out of reach under a running page brings the bar up, tried again after 5 s and 10 s more; it goes once the server answers', async () => {
    vi.useFakeTimers();
    const server = { reachable: true };
    const account = fakeAccount({
      stored: { userId: 'u1' },
      register: async () => {
        if (!server.reachable) throw unreachable();
      },
    });
    await mount(account);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect($('.auth-card')).not.toBeNull();
    expect($('.problem-bar')).toBeNull();
    expect(account.registerDevice).toHaveBeenCalledTimes(1);
    // The server goes away; the page's next call finds it gone.
    server.reachable = false;
    await act(async () => account.callFailed());
    expect($('.problem-bar').textContent).toContain(OFFLINE_TEXT);
    await expectRegistrations(account, [
      [4.9, 1],
      [5, 2],
      [15, 3],
    ]);
    expect($('.problem-bar')).not.toBeNull();
    server.reachable = true;
    await act(async () => vi.advanceTimersByTimeAsync(30000));
    expect($('.problem-bar')).toBeNull();
    // A second outage starts the tries from the beginning.
    server.reachable = false;
    await act(async () => account.callFailed());
    await act(async () => vi.advanceTimersByTimeAsync(5000));
    expect(account.registerDevice).toHaveBeenCalledTimes(5);
  });

  it('after a short outage (the server back 2 s after the bar came up) the bar is gone 5 s after it came up', async () => {
    const { back } = await startOffline();
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    expect($('.problem-bar').textContent).toContain(OFFLINE_TEXT);
    back();
    await act(async () => vi.advanceTimersByTimeAsync(2900));
    expect($('.problem-bar')).not.toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(100));
    expect($('.problem-bar')).toBeNull();
  });
});

describe('a session the server refused, kept on this device', () => {
  it('is offered again at start before the welcome screen shows; taken back, the page opens on its account', async () => {
    const account = fakeAccount({ kept: { userId: 'u1' } });
    account.keptAnswer = 'back';
    await mount(account);
    await settle();
    expect(account.retryKeptSession).toHaveBeenCalledTimes(1);
    expect($('.foyer')).toBeNull();
    expect(account.registerDevice).toHaveBeenCalledTimes(1);
    expect($('.auth-card')).not.toBeNull();
  });

  it('is offered again while the welcome screen says why; "Get started" and linking ask first, and "Cancel" keeps it', async () => {
    vi.useFakeTimers();
    const account = fakeAccount({ kept: { userId: 'u1' } });
    await mount(account);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect($('.foyer-reason').textContent).toBe(SESSION_REJECTED);
    expect(account.retryKeptSession).toHaveBeenCalledTimes(1);
    await act(async () => vi.advanceTimersByTimeAsync(KEPT_RETRY * 2));
    expect(account.retryKeptSession).toHaveBeenCalledTimes(3);

    const dialog = () => document.querySelector('[role=alertdialog]');
    const inDialog = (text) => [...dialog().querySelectorAll('button')].find((b) => b.textContent === text);
    for (const [label, after] of [
      ['Get started', () => expect(account.startDevice).not.toHaveBeenCalled()],
      ['I use Quorvellan on another device', () => expect($('.foyer').dataset.door).toBe('welcome')],
    ]) {
      const pressed = button(label);
      pressed.focus();
      await act(async () => pressed.click());
      expect(dialog().querySelector('p').textContent).toBe(KEPT_CONFIRM);
      expect(document.activeElement.textContent).toBe('Cancel');
      await act(async () => inDialog('Cancel').click());
      expect(dialog()).toBeNull();
      expect(document.activeElement).toBe(pressed);
      after();
    }
    expect(account.kept).not.toBeNull();

    // Linking after the question: the code screen. The user chose: the kept
    // session is forgotten, no longer offered, and back on the first screen
    // starting no longer asks.
    await act(async () => button('I use Quorvellan on another device').click());
    expect(account.forgetKeptSession).not.toHaveBeenCalled();
    await act(async () => inDialog('Start afresh').click());
    expect(account.forgetKeptSession).toHaveBeenCalledTimes(1);
    expect($('.foyer').dataset.door).toBe('link');
    await act(async () => vi.advanceTimersByTimeAsync(KEPT_RETRY * 2));
    expect(account.retryKeptSession).toHaveBeenCalledTimes(3);
    await act(async () => button('Back').click());
    await act(async () => button('Get started').click());
    expect(dialog()).toBeNull();
    expect(account.startDevice).toHaveBeenCalledTimes(1);
  });

  it('is forgotten once the user confirms starting afresh, before the start runs, even when the start then fails', async () => {
    vi.useFakeTimers();
    const account = fakeAccount({ kept: { userId: 'u1' } });
    // The kept session as the start begins.
    let keptAtStart;
    account.startDevice.mockImplementation(async () => {
      keptAtStart = account.kept;
      throw unreachable();
    });
    await mount(account);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    const dialog = () => document.querySelector('[role=alertdialog]');
    const inDialog = (text) => [...dialog().querySelectorAll('button')].find((b) => b.textContent === text);
    await act(async () => button('Get started').click());
    await act(async () => inDialog('Start afresh').click());
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(account.startDevice).toHaveBeenCalledTimes(1);
    expect(keptAtStart).toBeNull();
    expect($('.foyer .error').textContent).toBe(UNREACHABLE);
    const offered = account.retryKeptSession.mock.calls.length;
    await act(async () => vi.advanceTimersByTimeAsync(KEPT_RETRY * 2));
    expect(account.retryKeptSession).toHaveBeenCalledTimes(offered);
    await act(async () => button('Get started').click());
    expect(dialog()).toBeNull();
    expect(account.startDevice).toHaveBeenCalledTimes(2);
  });

  it('comes back by itself when the server takes it while the welcome screen shows', async () => {
    vi.useFakeTimers();
    const account = fakeAccount({ kept: { userId: 'u1' } });
    await mount(account);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect($('.foyer')).not.toBeNull();
    account.keptAnswer = 'back';
    await act(async () => vi.advanceTimersByTimeAsync(KEPT_RETRY));
    expect($('.foyer')).toBeNull();
    expect($('.auth-card')).not.toBeNull();
  });
});

describe('the account dialog', () => {
  const devices = [
    { id: 1, device_key: 'key-this', name: 'Linux · Quorvellan app', platform: 'mac', last_seen: '2026-03-05T10:00:00Z' },
    { id: 2, device_key: 'key-tv', name: 'LG TV · Browser', platform: 'web', last_seen: '2026-03-04T10:00:00Z' },
    { id: 3, device_key: 'key-web', name: 'Chrome', platform: 'manage', last_seen: '2026-03-03T10:00:00Z' },
  ];

  it('counts devices without browsers, tags them, and offers no removal of this device', async () => {
    const account = { ...fakeAccount(), devices: vi.fn(async () => devices), pairApprove: vi.fn(async () => 'LG TV · Browser') };
    await act(async () => root.render(<AccountDialog account={account} onClose={() => {}} />));
    await settle();
    expect($('h3').textContent).toBe('Devices (2)');
    const rows = [...container.querySelectorAll('.devices li')];
    expect(rows[0].textContent).toContain('this device');
    expect(rows[0].querySelector('button')).toBeNull();
    expect(rows[2].textContent).toContain('browser');
    expect(rows[1].textContent).toContain('last used 4 Mar 2026');
    expect($('.account-card > p.small').textContent).toBe('No email or password: your devices are linked with a code.');
    expect(button('Unlink this device')).toBeDefined();

    const input = $('.code-input');
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    await act(async () => {
      setter.call(input, 'abc123xyz');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(input.value).toBe('ABC123XY');
    await act(async () => $('form').dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
    await settle();
    expect(account.pairApprove).toHaveBeenCalledWith('ABC123XY', expect.any(AbortSignal));
    expect($('.success').textContent).toBe('Done: LG TV · Browser is linked and gets your playlists.');
    expect(input.value).toBe('');
  });
});
