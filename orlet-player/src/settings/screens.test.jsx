// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import AddPlaylistForm from './AddPlaylistForm.jsx';
import SettingsScreen from './SettingsScreen.jsx';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let container;
let root;
beforeEach(() => {
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

const render = (element) => act(async () => root.render(element));
const $ = (selector) => container.querySelector(selector);
const byText = (selector, text) => [...container.querySelectorAll(selector)].find((el) => el.textContent.trim() === text);

// Types into a field as React sees it.
function type(input, value) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  setter.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
}
const field = (label) => [...container.querySelectorAll('label')].find((l) => l.firstChild?.textContent === label).querySelector('input');
const submit = () => act(async () => $('form').dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));

describe('the playlist form', () => {
  it('hands over the Xtream account as typed, keeping every tab\'s text', async () => {
    const onAdd = vi.fn(async () => {});
    await render(<AddPlaylistForm onAdd={onAdd} />);
    expect(byText('button', 'Cancel')).toBeUndefined();
    await act(async () => type(field('Server address'), ' http://p.example:8080/ '));
    await act(async () => type(field('Username'), ' alice'));
    await act(async () => type(field('Password'), ' pw '));
    await act(async () => byText('button', 'M3U link').click());
    await act(async () => type(field('Playlist link (M3U)'), 'http://lists.example/a.m3u'));
    await act(async () => byText('button', 'Xtream Codes').click());
    expect(field('Server address').value).toBe(' http://p.example:8080/ ');
    await submit();
    expect(onAdd).toHaveBeenCalledTimes(1);
    expect(onAdd.mock.calls[0][0]).toMatchObject({ kind: 'xtream', name: 'My playlist', server: 'http://p.example:8080/', username: 'alice', password: ' pw ' });
  });

  it('shows the failure, clears busy, and lets the user submit again', async () => {
    let fail = 'Wrong username or password.';
    const onAdd = vi.fn(async () => {
      if (fail !== undefined) throw new Error(fail);
    });
    await render(<AddPlaylistForm onAdd={onAdd} onCancel={() => {}} />);
    await act(async () => byText('button', 'M3U link').click());
    await act(async () => type(field('Playlist link (M3U)'), 'http://lists.example/a.m3u'));
    await submit();
    expect($('.error').textContent).toBe('Wrong username or password.');
    expect(byText('button', 'Add playlist').disabled).toBe(false);
    fail = '';
    await submit();
    expect($('.error').textContent).toBe('Could not load this playlist.');
    fail = undefined;
    await submit();
    expect($('.error')).toBeNull();
    expect(onAdd.mock.calls.map((c) => c[0].kind)).toEqual(['m3u', 'm3u', 'm3u']);
    expect(byText('button', 'Cancel')).toBeDefined();
  });

  it.each([
    // tab, fields typed as [label, text], the field then asked for, its message
    ['Xtream Codes', [], 'Server address', 'Enter the server address.'],
    ['Xtream Codes', [['Server address', '   '], ['Password', 'pw']], 'Server address', 'Enter the server address.'],
    ['Xtream Codes', [['Server address', 'http://p.example'], ['Password', ' ']], 'Username', 'Enter the username.'],
    ['Xtream Codes', [['Server address', 'http://p.example'], ['Username', 'alice']], 'Password', 'Enter the password.'],
    ['M3U link', [['Server address', 'http://p.example']], 'Playlist link (M3U)', 'Enter the playlist link.'],
  ])('%s with %j: the page asks for %s itself, not the engine', async (tab, typed, asked, message) => {
    const onAdd = vi.fn(async () => {});
    await render(<AddPlaylistForm onAdd={onAdd} />);
    await act(async () => byText('button', tab).click());
    for (const [label, text] of typed) await act(async () => type(field(label), text));
    const form = $('form');
    const invalid = vi.fn();
    form.addEventListener('invalid', invalid, true);
    await act(async () => form.requestSubmit());
    expect(invalid).not.toHaveBeenCalled();
    expect(onAdd).not.toHaveBeenCalled();
    const input = field(asked);
    expect(document.activeElement).toBe(input);
    expect(input.getAttribute('aria-invalid')).toBe('true');
    const shown = document.getElementById(input.getAttribute('aria-describedby'));
    expect(shown.textContent).toBe(message);
    expect(shown.className).toBe('error field-error');
    expect(shown.getAttribute('role')).toBe('alert');
    expect(container.querySelectorAll('.error')).toHaveLength(1);
    // Typing into it takes the message away.
    await act(async () => type(input, 'x'));
    expect($('.error')).toBeNull();
    expect(input.hasAttribute('aria-invalid')).toBe(false);
    expect(input.hasAttribute('aria-describedby')).toBe(false);
  });

  it('an empty field after a failed load: its message replaces the failure; another tab takes it away', async () => {
    const onAdd = vi.fn(async () => {
      throw new Error('Wrong username or password.');
    });
    await render(<AddPlaylistForm onAdd={onAdd} />);
    await act(async () => type(field('Server address'), 'http://p.example'));
    await act(async () => type(field('Username'), 'alice'));
    await act(async () => type(field('Password'), 'pw'));
    await act(async () => $('form').requestSubmit());
    expect($('.error').textContent).toBe('Wrong username or password.');
    await act(async () => type(field('Password'), ''));
    await act(async () => $('form').requestSubmit());
    expect([...container.querySelectorAll('.error')].map((e) => e.textContent)).toEqual(['Enter the password.']);
    await act(async () => byText('button', 'M3U link').click());
    expect($('.error')).toBeNull();
    expect(field('Password').hasAttribute('aria-invalid')).toBe(false);
    expect(onAdd).toHaveBeenCalledTimes(1);
  });

  it('asks for a file on the file tab', async () => {
    const onAdd = vi.fn();
    await render(<AddPlaylistForm onAdd={onAdd} />);
    await act(async () => byText('button', 'M3U file').click());
    await submit();
    expect($('.error').textContent).toBe('Choose a .m3u file first.');
    expect(onAdd).not.toHaveBeenCalled();
    expect(field('Playlist file').getAttribute('accept')).toBe('.m3u,.m3u8,audio/x-mpegurl');
  });
});

describe('settings', () => {
  const sources = [
    { kind: 'xtream', id: 'a', name: 'Home', server: 'https://p.example:8080', username: 'alice', password: 'pw' },
    { kind: 'm3u', id: 'b', name: '<script>window.__evil=1</script>', url: 'http://q.example/get.php?username=alice&password=s3cret' },
    { kind: 'm3u-file', id: 'c', name: 'kids.m3u' },
  ];
  const props = (over) => ({
    sources,
    activeId: 'a',
    expires: Date.now() + 1.2 * 86400000,
    maxConnections: 1,
    email: undefined,
    onUse: vi.fn(),
    onRemove: vi.fn(),
    onAdd: vi.fn(),
    onAccount: vi.fn(),
    onManage: vi.fn(),
    onClearHistory: vi.fn(),
    onSignOut: vi.fn(),
    ...over,
  });

  it('describes each playlist, the terms of the one in use, and hides credentials', async () => {
    const p = props();
    await render(<SettingsScreen {...p} />);
    const cards = [...container.querySelectorAll('.profile')];
    expect(cards.map((c) => c.className)).toEqual(['profile glass active', 'profile glass', 'profile glass']);
    expect(cards[0].querySelector('.small.muted').textContent).toBe('Xtream Codes · p.example:8080');
    expect(cards[0].textContent).toContain('1 screen at once');
    expect(cards[0].querySelector('.days b').textContent).toBe('2');
    expect(cards[1].querySelector('h3').textContent).toBe('<script>window.__evil=1</script>');
    expect(container.textContent).not.toContain('s3cret');
    expect(cards[2].textContent).toContain('M3U · File on this device');
    expect(cards[1].textContent).not.toContain('days left');
    expect(cards[1].querySelector('.btn.ghost').textContent).toBe('Use');
    await act(async () => cards[1].querySelector('.btn.ghost').click());
    expect(p.onUse).toHaveBeenCalledWith('b');
    await act(async () => cards[2].querySelector('[aria-label="Remove kids.m3u"]').click());
    expect(p.onRemove).toHaveBeenCalledWith('c');
    expect(byText('.list-item .grow', 'Unlink this device')).toBeDefined();
  });

  it('two screens; a signed-in e-mail account signs out', async () => {
    await render(<SettingsScreen {...props({ maxConnections: 2, email: 'ann@example.com' })} />);
    expect($('.profile.active').textContent).toContain('2 screens at once');
    expect(byText('.list-item .grow', 'Sign out')).toBeDefined();
    expect($('[data-focus-id="settings-account"]').textContent).toContain('ann@example.com');
  });
});
