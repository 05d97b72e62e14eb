// @vitest-environment jsdom
// The account dialog's add-a-device form: it asks for an empty code itself,
// the list catches up with the device just linked, and the back key and a
// new "Add a device" treat the code field as a user expects.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { mountRoot } from '../../test/mountRoot.jsx';
import { silentAccount } from '../../test/silentAccount.js';
import { ANSWER_LIMIT, NOT_ANSWERING } from '../account/accountService.js';
import { startSpatialNavigation } from '../navigation/SpatialNavigator.js';
import AccountDialog, { DEVICES_FAILED, NEW_DEVICE_EVERY, NEW_DEVICE_READS } from './AccountDialog.jsx';

const view = mountRoot();

function type(input, value) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  setter.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

describe('adding a device', () => {
  it('an empty code: the page\'s message under the field, the focus in it, nothing sent; a typed code goes', async () => {
    const account = { deviceKey: 'k1', devices: vi.fn(async () => []), pairApprove: vi.fn(async () => 'Living room TV') };
    await act(async () => view.root.render(<AccountDialog account={account} onClose={() => {}} />));
    const form = view.$('form.add-device');
    const input = view.$('.code-input');
    const invalid = vi.fn();
    form.addEventListener('invalid', invalid, true);
    for (const typed of ['', '  ']) {
      await act(async () => type(input, typed));
      await act(async () => form.requestSubmit());
      expect(invalid).not.toHaveBeenCalled();
      expect(account.pairApprove).not.toHaveBeenCalled();
      expect(document.activeElement).toBe(input);
      expect(input.getAttribute('aria-invalid')).toBe('true');
      const shown = document.getElementById(input.getAttribute('aria-describedby'));
      expect(shown.textContent).toBe('Type the code shown on the new device.');
      expect(shown.getAttribute('role')).toBe('alert');
    }
    await act(async () => type(input, 'abc123'));
    expect(view.$('.error')).toBeNull();
    await act(async () => form.requestSubmit());
    expect(account.pairApprove).toHaveBeenCalledWith('ABC123', expect.any(AbortSignal));
    expect(view.$('.success').textContent).toBe('Done: Living room TV is linked and gets your playlists.');
    expect(input.hasAttribute('aria-invalid')).toBe(false);
  });
});

describe('the account dialog before an account server that never answers', () => {
  afterEach(() => vi.useRealTimers());

  it('the list and a typed code wait no longer than the limit: then it says so, and "Add" is usable again; closed, its requests end', async () => {
    vi.useFakeTimers();
    const { account, requests } = silentAccount();
    await act(async () => view.root.render(<AccountDialog account={account} onClose={() => {}} />));
    await act(async () => type(view.$('.code-input'), 'abc123'));
    await act(async () => view.$('form.add-device').requestSubmit());
    await act(async () => vi.advanceTimersByTimeAsync(0));
    const add = () => view.$('form.add-device button');
    expect([view.$('h3').textContent, add().textContent, add().disabled]).toEqual(['Devices (…)', 'Checking…', true]);
    await act(async () => vi.advanceTimersByTimeAsync(ANSWER_LIMIT - 1));
    expect(add().textContent).toBe('Checking…');
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(view.$('.devices-failed p').textContent).toBe(DEVICES_FAILED);
    expect(view.$('.account-card > .error').textContent).toBe(NOT_ANSWERING);
    expect([add().textContent, add().disabled]).toEqual(['Add', false]);
    expect(requests.every((r) => r.ended)).toBe(true);

    await act(async () => view.$('form.add-device').requestSubmit());
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(add().textContent).toBe('Checking…');
    expect(requests.some((r) => !r.ended)).toBe(true);
    await act(async () => view.root.render(null));
    expect(requests.every((r) => r.ended)).toBe(true);
  });
});

const device = (id, name) => ({ id, device_key: `key-${id}`, name, platform: 'web', last_seen: '2026-03-05T10:00:00Z' });
const key = (el, init) => act(async () => el.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })));

describe('the device list after a code is approved', () => {
  afterEach(() => vi.useRealTimers());

  // The new device registers `registersAfter` reads after the approval
  // (never, with Infinity); the reads before the first successful one after
  // the approval fail while `unreachable` is set.
  async function approveWith(registersAfter, { unreachable = false } = {}) {
    vi.useFakeTimers();
    const mine = device(1, 'This laptop');
    let readsSinceApproval = -1;
    const account = {
      deviceKey: 'key-1',
      devices: vi.fn(async () => {
        if (readsSinceApproval >= 0) readsSinceApproval += 1;
        if (unreachable && readsSinceApproval < 1) throw new Error('Could not reach the server.');
        return readsSinceApproval > registersAfter ? [mine, device(2, 'Living room TV')] : [mine];
      }),
      pairApprove: vi.fn(async () => {
        readsSinceApproval = 0;
        return 'Living room TV';
      }),
    };
    await act(async () => view.root.render(<AccountDialog account={account} onClose={() => {}} />));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(view.$('h3').textContent).toBe(unreachable ? 'Devices' : 'Devices (1)');
    await act(async () => type(view.$('.code-input'), 'abc123'));
    await act(async () => view.$('form.add-device').requestSubmit());
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(view.$('.success').textContent).toBe('Done: Living room TV is linked and gets your playlists.');
    return account;
  }

  it('is read again until the new device is in it, then no more', async () => {
    const account = await approveWith(3);
    await act(async () => vi.advanceTimersByTimeAsync(2 * NEW_DEVICE_EVERY));
    expect(view.$('h3').textContent).toBe('Devices (1)');
    await act(async () => vi.advanceTimersByTimeAsync(NEW_DEVICE_EVERY));
    expect(view.$('h3').textContent).toBe('Devices (2)');
    expect(view.texts('.device-name')).toEqual(['This laptop', 'Living room TV']);
    const reads = account.devices.mock.calls.length;
    await act(async () => vi.advanceTimersByTimeAsync(10 * NEW_DEVICE_EVERY));
    expect(account.devices).toHaveBeenCalledTimes(reads);
  });

  it('is read on until the new device is in it when no list could be read before the code', async () => {
    const account = await approveWith(3, { unreachable: true });
    expect(view.$('h3').textContent).toBe('Devices (1)');
    await act(async () => vi.advanceTimersByTimeAsync(3 * NEW_DEVICE_EVERY));
    expect(view.$('h3').textContent).toBe('Devices (2)');
    expect(view.all('.devices-failed')).toEqual([]);
    // Without the list from before, the reads go on for the whole while.
    const reads = account.devices.mock.calls.length;
    await act(async () => vi.advanceTimersByTimeAsync(3 * NEW_DEVICE_READS * NEW_DEVICE_EVERY));
    expect(account.devices.mock.calls.length - reads).toBe(NEW_DEVICE_READS - 4);
  });

  it('stops reading after a while when the device never registers', async () => {
    const account = await approveWith(Infinity);
    const before = account.devices.mock.calls.length;
    await act(async () => vi.advanceTimersByTimeAsync(3 * NEW_DEVICE_READS * NEW_DEVICE_EVERY));
    expect(account.devices.mock.calls.length - before).toBe(NEW_DEVICE_READS - 1);
    expect(view.$('h3').textContent).toBe('Devices (1)');
  });
});

describe('a list that cannot be read', () => {
  it('says so with "Try again" instead of a count, keeps saying so while reads fail, and shows the list once one works', async () => {
    let reachable = false;
    const account = {
      deviceKey: 'key-1',
      devices: vi.fn(async () => {
        if (!reachable) throw new Error('Could not reach the server. Check your internet connection.');
        return [device(1, 'This laptop'), device(2, 'Living room TV')];
      }),
    };
    await act(async () => view.root.render(<AccountDialog account={account} onClose={() => {}} />));
    const tryAgain = () => view.all('.devices-failed button').find((b) => b.textContent === 'Try again');
    const shown = () => ({ heading: view.$('h3').textContent, failed: view.$('.devices-failed p')?.textContent ?? null, rows: view.all('.devices li').length });
    expect(shown()).toEqual({ heading: 'Devices', failed: DEVICES_FAILED, rows: 0 });
    expect(view.$('.devices-failed').getAttribute('role')).toBe('alert');
    await act(async () => tryAgain().click());
    expect(account.devices).toHaveBeenCalledTimes(2);
    expect(shown()).toEqual({ heading: 'Devices', failed: DEVICES_FAILED, rows: 0 });
    reachable = true;
    await act(async () => tryAgain().click());
    expect(shown()).toEqual({ heading: 'Devices (2)', failed: null, rows: 2 });
  });
});

describe('the code field', () => {
  const account = () => ({
    deviceKey: 'key-1',
    devices: vi.fn(async () => [device(1, 'This laptop')]),
    pairApprove: vi.fn(async () => {
      throw new Error('That code is not valid.');
    }),
  });
  const button = (text) => view.all('button').find((b) => b.textContent.trim() === text);

  it('back leaves it for Close, past "Unlink this device", and goes no further', async () => {
    const stop = startSpatialNavigation();
    const seen = vi.fn();
    window.addEventListener('keydown', seen);
    try {
      await act(async () => view.root.render(<AccountDialog account={account()} onSignOut={() => {}} onClose={() => {}} toAddDevice={1} />));
      expect(document.activeElement).toBe(view.$('.code-input'));
      for (const init of [{ key: 'Escape' }, { key: 'Unidentified', keyCode: 10009 }]) {
        view.$('.code-input').focus();
        await key(view.$('.code-input'), init);
        expect(document.activeElement, init.key).toBe(button('Close'));
      }
      expect(seen).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener('keydown', seen);
      stop();
    }
  });

  it('"Add a device" again clears what an earlier try said', async () => {
    for (const [typed, said] of [
      ['', 'Type the code shown on the new device.'],
      ['abc123', 'That code is not valid.'],
    ]) {
      const a = account();
      const dialog = (n) => <AccountDialog account={a} onSignOut={() => {}} onClose={() => {}} toAddDevice={n} />;
      await act(async () => view.root.render(dialog(1)));
      await act(async () => type(view.$('.code-input'), typed));
      await act(async () => view.$('form.add-device').requestSubmit());
      expect(view.texts('.error')).toEqual([said]);
      button('Close').focus();
      await act(async () => view.root.render(dialog(2)));
      expect(view.all('.error'), said).toEqual([]);
      expect(view.$('.code-input').hasAttribute('aria-invalid')).toBe(false);
      expect(document.activeElement).toBe(view.$('.code-input'));
      await act(async () => view.root.render(null));
    }
  });
});
