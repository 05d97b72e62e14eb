// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeMemoryStore } from '../storage/keyValueStore.js';
import NoticeBar from './NoticeBar.jsx';
import { chooseNotice, dismissNotice, readDismissed } from './notices.js';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

// The account service's notice side over a list of rows the test changes.
function noticeSource(rows) {
  const kv = makeMemoryStore();
  return {
    rows,
    notice: vi.fn(async function () {
      return chooseNotice(this.rows, readDismissed(kv), 'mac');
    }),
    closeNotice: (id) => dismissNotice(kv, id),
  };
}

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
  document.documentElement.classList.remove('tv');
  vi.useRealTimers();
});

const render = async (account, props = {}) => {
  await act(async () => root.render(<NoticeBar account={account} {...props} />));
};

describe('NoticeBar', () => {
  it('shows the message and its web link as text, outside the focus order', async () => {
    await render(noticeSource([{ id: 1, message: '<b>New</b> guide', link: 'https://127.0.0.1/news/' }]));
    const bar = container.querySelector('.notice-bar');
    expect(bar.getAttribute('role')).toBe('status');
    expect(bar.hasAttribute('data-no-initial-focus')).toBe(true);
    expect(bar.querySelector('.notice-dot').getAttribute('aria-hidden')).toBe('true');
    expect(bar.querySelector('p').textContent).toBe('<b>New</b> guide 127.0.0.1/news');
    expect(bar.querySelector('b')).toBeNull();
    const link = bar.querySelector('a.notice-link');
    expect([link.href, link.target, link.rel, link.tabIndex]).toEqual(['https://127.0.0.1/news/', '_blank', 'noreferrer', -1]);
    expect(bar.querySelector('button.small-btn').textContent).toBe('Close');
  });

  it.each([
    ['a script address', 'javascript:alert(1)'],
    ['a data address', 'data:text/html,hi'],
  ])('shows %s as no link at all', async (_, link) => {
    await render(noticeSource([{ id: 1, message: 'Hello', link }]));
    expect(container.querySelector('.notice-link')).toBeNull();
    expect(container.querySelector('p').textContent).toBe('Hello');
  });

  it('shows the link as bold text in television mode', async () => {
    document.documentElement.classList.add('tv');
    await render(noticeSource([{ id: 1, message: 'Hello', link: 'https://127.0.0.1/x' }]));
    expect(container.querySelector('a')).toBeNull();
    expect(container.querySelector('b.notice-link').textContent).toBe('127.0.0.1/x');
  });

  it('closes a notice, and the next fetch shows the next one', async () => {
    vi.useFakeTimers();
    const account = noticeSource([{ id: 7, message: 'seven' }, { id: 5, message: 'five' }]);
    await render(account, { pollEvery: 1000 });
    expect(container.querySelector('p').textContent).toBe('seven');
    await act(async () => container.querySelector('button').click());
    expect(container.querySelector('.notice-bar')).toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    expect(container.querySelector('p').textContent).toBe('five');
  });

  it('renders nothing without a notice or when asking fails, and does not ask while hidden', async () => {
    vi.useFakeTimers();
    const account = { notice: vi.fn().mockRejectedValueOnce(new Error('down')).mockResolvedValue(undefined), closeNotice() {} };
    await render(account, { pollEvery: 1000 });
    expect(container.innerHTML).toBe('');
    const hidden = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    await act(async () => vi.advanceTimersByTimeAsync(3000));
    expect(account.notice).toHaveBeenCalledTimes(1);
    hidden.mockRestore();
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    expect(account.notice).toHaveBeenCalledTimes(2);
    expect(container.innerHTML).toBe('');
  });
});
