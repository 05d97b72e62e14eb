// @vitest-environment jsdom
// The account dialog's add-a-device form asks for an empty code itself.
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { mountRoot } from '../../test/mountRoot.jsx';
import AccountDialog from './AccountDialog.jsx';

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
    expect(account.pairApprove).toHaveBeenCalledWith('ABC123');
    expect(view.$('.success').textContent).toBe('Done: Living room TV is linked and gets your playlists.');
    expect(input.hasAttribute('aria-invalid')).toBe(false);
  });
});
