// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { readPageGlobals } from '../pageGlobals.js';
import WelcomeScreen from './WelcomeScreen.jsx';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let container;
let root;
afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

function render(props) {
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
  act(() => root.render(<WelcomeScreen account={{ startDevice: async () => {} }} {...props} />));
  return container;
}

describe('WelcomeScreen and the usual port', () => {
  it('says in one line that another program holds the usual port', () => {
    const notice = render({ portTaken: 47130 }).querySelector('.foyer-port');
    expect(notice?.getAttribute('role')).toBe('status');
    expect(notice.textContent).toBe(
      'Another program holds port 47130, where your sign-in and playlists are saved: close it and restart Quorvellan.',
    );
    // The start stays possible, below the notice; the linking card has the
    // room to itself.
    expect(container.querySelector('.foyer-actions button')?.textContent).toBe('Get started');
    act(() => container.querySelectorAll('.foyer-actions button')[1].click());
    expect(container.querySelector('.foyer[data-door="link"]')).not.toBeNull();
    expect(container.querySelector('.foyer-port')).toBeNull();
  });

  it('says nothing when the program runs on its port', () => {
    expect(render({ portTaken: 0 }).querySelector('.foyer-port')).toBeNull();
  });

  it('takes the port only as a whole number from the program', () => {
    const cases = [
      [{ __BRELLOWIND_PORT_TAKEN__: 47130 }, 47130],
      [{}, 0],
      [{ __BRELLOWIND_PORT_TAKEN__: '47130' }, 0],
      [{ __BRELLOWIND_PORT_TAKEN__: 1.5 }, 0],
    ];
    for (const [scope, port] of cases) expect(readPageGlobals(scope).portTaken).toBe(port);
  });
});
