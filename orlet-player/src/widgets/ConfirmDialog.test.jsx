// @vitest-environment jsdom
// The page's confirmation dialog: modal over another dialog, every key kept
// to itself, the back key cancels, and the focus starts on "Cancel".
import { act, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import ConfirmDialog from './ConfirmDialog.jsx';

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

const key = (init, target = document.activeElement ?? window) =>
  act(async () => target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })));
const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);

// A dialog that asks, over a page that listens for keys as the screens do.
function Scene({ onConfirm, onPageKey }) {
  const [open, setOpen] = useState(false);
  return (
    <div onKeyDown={onPageKey}>
      <div role="dialog" aria-modal="true">
        <button type="button" onClick={() => setOpen(true)}>
          Remove
        </button>
      </div>
      {open ? (
        <ConfirmDialog
          title="Remove “News”"
          text="Remove this playlist from Quorvellan on all your devices?"
          confirmLabel="Remove it"
          onConfirm={() => {
            setOpen(false);
            onConfirm();
          }}
          onCancel={() => setOpen(false)}
          extra={{ label: 'Show code and QR', onChoose: () => setOpen(false) }}
        />
      ) : null}
    </div>
  );
}

describe('the confirmation dialog', () => {
  it('keeps every key to itself, cancels on the back keys, and gives the focus back to what asked', async () => {
    const onConfirm = vi.fn();
    const onPageKey = vi.fn();
    const onWindowKey = vi.fn();
    window.addEventListener('keydown', onWindowKey);
    try {
      await act(async () => root.render(<Scene onConfirm={onConfirm} onPageKey={onPageKey} />));
      for (const [what, press] of [
        ['Escape', { key: 'Escape' }],
        ['Backspace', { key: 'Backspace' }],
        ['an LG back key', { key: 'Unidentified', keyCode: 461 }],
      ]) {
        const opener = button('Remove');
        opener.focus();
        await act(async () => opener.click());
        const card = document.querySelector('[role=alertdialog]');
        expect(card.getAttribute('aria-modal')).toBe('true');
        // Put after everything, so it lies over the dialog that asked.
        expect(document.body.lastElementChild.contains(card)).toBe(true);
        expect(card.querySelector('h2').textContent).toBe('Remove “News”');
        expect(document.activeElement).toBe(button('Cancel'));
        await key({ key: 'ArrowDown' });
        await key({ key: 'Enter' }, window);
        expect(onPageKey).not.toHaveBeenCalled();
        expect(onWindowKey).not.toHaveBeenCalled();
        await key(press);
        expect(document.querySelector('[role=alertdialog]'), what).toBeNull();
        expect(document.activeElement).toBe(opener);
      }
      expect(onConfirm).not.toHaveBeenCalled();
      expect(onWindowKey).not.toHaveBeenCalled();
      // After it closed, the page hears its keys again.
      await key({ key: 'Escape' });
      expect(onWindowKey).toHaveBeenCalledTimes(1);
    } finally {
      window.removeEventListener('keydown', onWindowKey);
    }
  });

  it('Tab stays inside; a key pressed while the focus is outside brings it back; the confirm button confirms', async () => {
    const onConfirm = vi.fn();
    await act(async () => root.render(<Scene onConfirm={onConfirm} onPageKey={() => {}} />));
    await act(async () => button('Remove').click());
    const inside = [button('Show code and QR'), button('Cancel'), button('Remove it')];
    const seen = [];
    for (let i = 0; i < 4; i++) {
      await key({ key: 'Tab' });
      seen.push(document.activeElement);
    }
    expect(seen).toEqual([inside[2], inside[0], inside[1], inside[2]]);
    button('Remove').focus();
    await key({ key: 'Enter' });
    expect(document.activeElement).toBe(button('Cancel'));
    expect(onConfirm).not.toHaveBeenCalled();
    await act(async () => button('Remove it').click());
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(document.querySelector('[role=alertdialog]')).toBeNull();
  });
});
