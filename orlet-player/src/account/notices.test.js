import { describe, expect, it } from 'vitest';
import { makeMemoryStore } from '../storage/keyValueStore.js';
import { DISMISSED_KEY, chooseNotice, dismissNotice, noticeLink, noticeLinkText, readDismissed } from './notices.js';

const n = (id, platforms) => ({ id, message: `notice ${id}`, platforms });

describe('chooseNotice', () => {
  it.each([
    ['the newest not dismissed', [n(3), n(7), n(5)], [7], 'mac', 5],
    ['after dismissing 5 as well', [n(3), n(7), n(5)], [7, 5], 'mac', 3],
    ['a notice for phones only is not for the desktop', [n(9, ['android', 'ios']), n(2, [])], [], 'mac', 2],
    ['an empty platform list is for everyone', [n(4, [])], [], 'mac', 4],
    ['a listed platform', [n(4, ['mac'])], [], 'mac', 4],
    ['no platform configured counts as web', [n(4, ['web']), n(1, ['mac'])], [], undefined, 4],
    ['everything dismissed', [n(1)], [1], 'mac', undefined],
    ['no rows', null, [], 'mac', undefined],
  ])('%s', (_, rows, dismissed, platform, want) => {
    expect(chooseNotice(rows, dismissed, platform)?.id).toBe(want);
  });
});

describe('dismissed notices', () => {
  it.each([
    ['nothing stored', undefined, []],
    ['not JSON', '[1,', []],
    ['not a list', '{"1":1}', []],
    ['non-numbers ignored', '[1,"2",null,3]', [1, 3]],
  ])('read: %s', (_, stored, want) => {
    const kv = makeMemoryStore();
    if (stored !== undefined) kv.set(DISMISSED_KEY, stored);
    expect(readDismissed(kv)).toEqual(want);
  });

  it('keeps the 50 most recent, the last dismissed last, each once', () => {
    const kv = makeMemoryStore();
    for (let id = 1; id <= 51; id++) dismissNotice(kv, id);
    expect(readDismissed(kv)).toHaveLength(50);
    expect(readDismissed(kv)[0]).toBe(2);
    dismissNotice(kv, 10);
    const list = readDismissed(kv);
    expect(list.at(-1)).toBe(10);
    expect(list.filter((id) => id === 10)).toHaveLength(1);
  });
});

describe('notice links', () => {
  it.each([
    ['https://127.0.0.1/news/', 'https://127.0.0.1/news/', '127.0.0.1/news'],
    ['HTTP://127.0.0.1/a', 'HTTP://127.0.0.1/a', 'HTTP://127.0.0.1/a'],
    ['https://127.0.0.1//', 'https://127.0.0.1//', '127.0.0.1/'],
    ['javascript:alert(1)', undefined],
    ['data:text/html,<b>x</b>', undefined],
    ['/relative/path', undefined],
    ['https://', undefined],
    [42, undefined],
  ])('%j', (link, want, text) => {
    expect(noticeLink(link)).toBe(want);
    if (want) expect(noticeLinkText(want)).toBe(text);
  });
});
