// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ANSWER_LIMIT, AccountService, NOT_ANSWERING } from '../account/accountService.js';
import { readPageGlobals } from '../pageGlobals.js';
import { makeMemoryStore } from '../storage/keyValueStore.js';
import { silentAccount } from '../../test/silentAccount.js';
import WelcomeScreen, { KEPT_CONFIRM, PORT_LINK_CONFIRM, PORT_START_CONFIRM } from './WelcomeScreen.jsx';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let container;
let root;
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  vi.useRealTimers();
});

function render(props, account = { startDevice: vi.fn(async () => {}) }) {
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
  act(() => root.render(<WelcomeScreen account={account} {...props} />));
  return container;
}

const dialog = () => document.querySelector('[role=alertdialog]');
const inDialog = (text) => [...dialog().querySelectorAll('button')].find((b) => b.textContent === text);
const actions = () => container.querySelectorAll('.foyer-actions button');

describe('WelcomeScreen and the usual port', () => {
  it('says in one line that another program holds the usual port, naming it when known', () => {
    const cases = [
      [
        '',
        'Another program holds port 47130, where your sign-in and playlists are saved: close it and restart Quorvellan.',
      ],
      [
        'python3',
        'Another program (python3) holds port 47130, where your sign-in and playlists are saved: close it and restart Quorvellan.',
      ],
      // Text, never markup.
      [
        '<img src=x onerror=alert(1)>',
        'Another program (<img src=x onerror=alert(1)>) holds port 47130, where your sign-in and playlists are saved: close it and restart Quorvellan.',
      ],
    ];
    for (const [holder, line] of cases) {
      const notice = render({ portTaken: 47130, portHolder: holder }).querySelector('.foyer-port');
      expect(notice?.getAttribute('role')).toBe('status');
      expect(notice.textContent).toBe(line);
      expect(notice.querySelector('img')).toBeNull();
      act(() => root.unmount());
      container.remove();
    }
    render({ portTaken: 0 });
  });

  it('asks before a new account or a link, with Cancel focused; Cancel leaves all as it was', async () => {
    const account = { startDevice: vi.fn(async () => {}) };
    render({ portTaken: 47130, portHolder: 'python3' }, account);
    expect(actions()[0].textContent).toBe('Get started');
    for (const [at, text, confirm] of [
      [0, PORT_START_CONFIRM, 'Start anyway'],
      [1, PORT_LINK_CONFIRM, 'Link anyway'],
    ]) {
      const pressed = actions()[at];
      pressed.focus();
      act(() => pressed.click());
      expect(dialog().querySelector('p').textContent).toBe(text);
      expect(document.activeElement.textContent).toBe('Cancel');
      expect(inDialog(confirm)).toBeDefined();
      act(() => inDialog('Cancel').click());
      expect(dialog()).toBeNull();
      expect(document.activeElement).toBe(pressed);
    }
    expect(account.startDevice).not.toHaveBeenCalled();
    expect(container.querySelector('.foyer').dataset.door).toBe('welcome');

    // Agreed: the start runs; and the linking card has the room to itself.
    act(() => actions()[0].click());
    await act(async () => inDialog('Start anyway').click());
    expect(account.startDevice).toHaveBeenCalledTimes(1);
    act(() => actions()[1].click());
    act(() => inDialog('Link anyway').click());
    expect(container.querySelector('.foyer[data-door="link"]')).not.toBeNull();
    expect(container.querySelector('.foyer-port')).toBeNull();
  });

  it('asks about the usual port and a kept session in one question', async () => {
    const account = { startDevice: vi.fn(async () => {}), keptSession: () => ({ userId: 'u1' }), retryKeptSession: vi.fn(async () => 'refused') };
    render({ portTaken: 47130 }, account);
    act(() => actions()[0].click());
    expect([...dialog().querySelectorAll('p')].map((p) => p.textContent)).toEqual([PORT_START_CONFIRM, KEPT_CONFIRM]);
    await act(async () => inDialog('Start anyway').click());
    expect(account.startDevice).toHaveBeenCalledTimes(1);
  });

  it('starts at once when nothing would be left behind', async () => {
    const account = { startDevice: vi.fn(async () => {}) };
    render({ portTaken: 0 }, account);
    expect(container.querySelector('.foyer-port')).toBeNull();
    await act(async () => actions()[0].click());
    expect(dialog()).toBeNull();
    expect(account.startDevice).toHaveBeenCalledTimes(1);
  });

  it('takes the port only as a whole number from the program, and its holder only as bounded plain text', () => {
    const long = 'x'.repeat(300);
    const cases = [
      [{ __BRELLOWIND_PORT_TAKEN__: 47130 }, 47130, ''],
      [{}, 0, ''],
      [{ __BRELLOWIND_PORT_TAKEN__: '47130' }, 0, ''],
      [{ __BRELLOWIND_PORT_TAKEN__: 1.5 }, 0, ''],
      [{ __BRELLOWIND_PORT_TAKEN__: 47130, __BRELLOWIND_PORT_HOLDER__: 'python3' }, 47130, 'python3'],
      [{ __BRELLOWIND_PORT_HOLDER__: 'python3' }, 0, ''],
      [{ __BRELLOWIND_PORT_TAKEN__: 47130, __BRELLOWIND_PORT_HOLDER__: 42 }, 47130, ''],
      [{ __BRELLOWIND_PORT_TAKEN__: 47130, __BRELLOWIND_PORT_HOLDER__: ' bad\u001b[2J\nname\u202e ' }, 47130, 'bad[2Jname'],
      [{ __BRELLOWIND_PORT_TAKEN__: 47130, __BRELLOWIND_PORT_HOLDER__: long }, 47130, 'x'.repeat(64)],
      [{ __BRELLOWIND_PORT_TAKEN__: 47130, __BRELLOWIND_PORT_HOLDER__: '😀'.repeat(70) }, 47130, '😀'.repeat(64)],
    ];
    for (const [scope, port, holder] of cases) {
      const globals = readPageGlobals(scope);
      expect([globals.portTaken, globals.portHolder]).toEqual([port, holder]);
    }
  });
});

describe('WelcomeScreen before an account server that never answers', () => {
  const back = () => act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));

  it('"Starting…" ends: at the limit with the message and the button usable again; at once by back, without a message', async () => {
    vi.useFakeTimers();
    const { account, requests } = silentAccount();
    render({ portTaken: 0 }, account);
    const startButton = () => actions()[0];
    await act(async () => startButton().click());
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect([startButton().textContent, startButton().disabled]).toEqual(['Starting…', true]);
    expect(requests.map((r) => r.path)).toEqual(['/functions/v1/device']);
    await act(async () => vi.advanceTimersByTimeAsync(ANSWER_LIMIT - 1));
    expect(startButton().textContent).toBe('Starting…');
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect([startButton().textContent, startButton().disabled]).toEqual(['Get started', false]);
    expect(container.querySelector('.foyer .error').textContent).toBe(NOT_ANSWERING);
    expect(requests.every((r) => r.ended)).toBe(true);

    // Again, and back: the wait ends at once, the request with it.
    await act(async () => startButton().click());
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(startButton().textContent).toBe('Starting…');
    expect(container.querySelector('.foyer .error')).toBeNull();
    await back();
    expect([startButton().textContent, startButton().disabled]).toEqual(['Get started', false]);
    expect(container.querySelector('.foyer .error')).toBeNull();
    expect(container.querySelector('.foyer').dataset.door).toBe('welcome');
    expect(requests.map((r) => r.ended)).toEqual([true, true]);
  });

  it('linking by code: "Getting a code…" ends at the limit with the message; back leaves, ending the request', async () => {
    vi.useFakeTimers();
    const { account, requests } = silentAccount();
    render({ portTaken: 0 }, account);
    await act(async () => actions()[1].click());
    await act(async () => vi.advanceTimersByTimeAsync(0));
    const card = () => container.querySelector('.foyer-card');
    expect(card().textContent).toContain('Getting a code…');
    await act(async () => vi.advanceTimersByTimeAsync(ANSWER_LIMIT));
    expect(card().querySelector('.error').textContent).toBe(NOT_ANSWERING);
    expect(requests.every((r) => r.ended)).toBe(true);
    // The cycle asks for a code again later; back meanwhile ends that wait.
    await act(async () => vi.advanceTimersByTimeAsync(10000));
    expect(card().textContent).toContain('Getting a code…');
    expect(requests.at(-1).ended).toBe(false);
    await back();
    expect(container.querySelector('.foyer').dataset.door).toBe('welcome');
    expect(requests.every((r) => r.ended)).toBe(true);
  });

  it('confirming "Start afresh" forgets the kept session before the start runs', async () => {
    const kv = makeMemoryStore();
    kv.set('orlet.session.kept.v1', JSON.stringify({ refresh_token: 'r', user: { id: 'u1' } }));
    let keptAtStart;
    const account = new AccountService({ url: 'http://127.0.0.1:9', anonKey: 'k', kv, deviceName: 'd', platform: 'mac', fetch: () => new Promise(() => {}) });
    account.startDevice = vi.fn(async () => {
      keptAtStart = account.keptSession();
    });
    account.retryKeptSession = vi.fn(async () => 'refused');
    render({ portTaken: 0 }, account);
    act(() => actions()[0].click());
    expect(dialog().querySelector('p').textContent).toBe(KEPT_CONFIRM);
    expect(account.keptSession()).not.toBeNull();
    await act(async () => inDialog('Start afresh').click());
    expect(account.startDevice).toHaveBeenCalledTimes(1);
    expect(keptAtStart).toBeNull();
  });
});
