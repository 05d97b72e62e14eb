import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NOT_ANSWERING, timedFetch } from './timedFetch.js';

// A fetch under the test's control: `answer` settles the request, `piece`
// and `finish` feed the body; an abort fails the request and the body as a
// browser does.
function fakeFetch() {
  const state = { signal: null, cancelled: null };
  let answer;
  let failRequest;
  let body;
  state.fetch = vi.fn((url, { signal }) => {
    state.url = url;
    state.signal = signal;
    const stream = new ReadableStream({
      start(c) {
        body = c;
      },
      cancel(reason) {
        state.cancelled = reason ?? 'cancelled';
      },
    });
    signal.addEventListener('abort', () => {
      const err = new DOMException('The operation was aborted.', 'AbortError');
      failRequest?.(err);
      try {
        body.error(err);
      } catch {
        // already closed
      }
    });
    return new Promise((resolve, reject) => {
      failRequest = reject;
      answer = (init = { status: 200, statusText: 'OK', headers: { 'X-Test': 'yes' } }) => resolve(new Response(stream, init));
    });
  });
  state.answer = (init) => answer(init);
  state.fail = (err) => failRequest(err);
  state.piece = (text) => body.enqueue(new TextEncoder().encode(text));
  state.finish = () => body.close();
  return state;
}

describe('timedFetch', () => {
  let net;
  beforeEach(() => {
    vi.useFakeTimers();
    net = fakeFetch();
    vi.stubGlobal('fetch', net.fetch);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('gives up with the message when no answer comes within 30 s', async () => {
    const pending = timedFetch('http://p.tv/list');
    const failed = expect(pending).rejects.toThrow(NOT_ANSWERING);
    await vi.advanceTimersByTimeAsync(29999);
    expect(net.signal.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await failed;
    expect(net.signal.aborted).toBe(true);
  });

  it('passes the browser error on when the request fails by itself', async () => {
    const pending = timedFetch('http://p.tv/list');
    net.fail(new TypeError('Failed to fetch'));
    await expect(pending).rejects.toThrow('Failed to fetch');
    await vi.advanceTimersByTimeAsync(60000);
    expect(net.signal.aborted).toBe(false);
  });

  it('keeps status, status text and headers, and reads the body through', async () => {
    const pending = timedFetch('http://p.tv/list');
    await vi.advanceTimersByTimeAsync(29000);
    net.answer({ status: 404, statusText: 'Not Found', headers: { 'X-Test': 'yes' } });
    const response = await pending;
    expect([response.status, response.statusText, response.headers.get('x-test')]).toEqual([404, 'Not Found', 'yes']);
    net.piece('a');
    net.piece('b');
    net.finish();
    expect(await response.text()).toBe('ab');
  });

  it('allows any total time while each piece comes within 45 s', async () => {
    const pending = timedFetch('http://p.tv/list');
    net.answer();
    const text = (await pending).text();
    for (const piece of ['one ', 'two ', 'three']) {
      await vi.advanceTimersByTimeAsync(44999);
      net.piece(piece);
    }
    await vi.advanceTimersByTimeAsync(44999);
    net.finish();
    expect(await text).toBe('one two three');
    expect(net.signal.aborted).toBe(false);
  });

  it('fails a read with the message after 45 s without a piece, and aborts the request', async () => {
    const pending = timedFetch('http://p.tv/list');
    net.answer();
    const reader = (await pending).body.getReader();
    net.piece('first');
    expect(new TextDecoder().decode((await reader.read()).value)).toBe('first');
    const stalled = expect(reader.read()).rejects.toThrow(NOT_ANSWERING);
    await vi.advanceTimersByTimeAsync(45000);
    await stalled;
    expect(net.signal.aborted).toBe(true);
  });

  it('runs no timer while nobody reads', async () => {
    const pending = timedFetch('http://p.tv/list');
    net.answer();
    const response = await pending;
    await vi.advanceTimersByTimeAsync(600000);
    expect(net.signal.aborted).toBe(false);
    net.piece('late but fine');
    net.finish();
    expect(await response.text()).toBe('late but fine');
  });

  it('honours other limits, and cancelling the body cancels the received one', async () => {
    const pending = timedFetch('http://p.tv/list', 1000, 2000);
    await vi.advanceTimersByTimeAsync(999);
    net.answer();
    const response = await pending;
    await response.body.cancel('enough');
    expect(net.cancelled).toBe('enough');
  });

  it("turns the helper's own 502 for an unreachable provider into the provider message, and relays a provider's 502", async () => {
    const helperText = 'Could not reach the server: Could not connect to server';
    const cases = [
      // [body, content-length, what the caller gets]
      [helperText, helperText.length, NOT_ANSWERING],
      ['<html>Bad gateway at the provider</html>', 40, 502],
      ['Could not reach the server: said the provider', 50000, 502],
    ];
    for (const [body, length, expected] of cases) {
      vi.stubGlobal('fetch', vi.fn(async () => new Response(body, { status: 502, headers: { 'Content-Length': String(length) } })));
      const pending = timedFetch('http://127.0.0.1:9/list');
      if (expected === NOT_ANSWERING) {
        await expect(pending).rejects.toThrow(NOT_ANSWERING);
      } else {
        const response = await pending;
        expect(response.status).toBe(502);
        expect(await response.text()).toBe(body);
      }
    }
  });

  it('returns an answer without a body unchanged', async () => {
    const bare = new Response(null, { status: 204 });
    vi.stubGlobal('fetch', vi.fn(async () => bare));
    expect(await timedFetch('http://p.tv/none')).toBe(bare);
  });
});
