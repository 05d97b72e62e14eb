import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startPairing } from './pairingCycle.js';

// An account whose pairing answers come from the given lists, in order.
function pairingAccount({ starts, polls }) {
  let code = 0;
  return {
    pairStart: vi.fn(async () => {
      const next = starts.shift() ?? 'ok';
      if (next === 'fail') throw new Error('Could not reach the server. Check your internet connection.');
      code += 1;
      return { code: `CODE0${code}`, secret: `s${code}` };
    }),
    pairPoll: vi.fn(async () => {
      const next = polls.shift() ?? 'waiting';
      if (next === 'fail') throw new Error('Server error. Please try again.');
      return next;
    }),
  };
}

let states;
beforeEach(() => {
  vi.useFakeTimers();
  states = [];
});
afterEach(() => vi.useRealTimers());

const run = (account, mode = 'join', onAdded) =>
  startPairing({ account, mode, onState: (s) => states.push(`${s.status}${s.code ? ` ${s.code}` : ''}`), onAdded });

describe('the pairing cycle', () => {
  it('polls every 3 s and replaces an expired code 1.5 s later, without any action', async () => {
    const account = pairingAccount({ starts: [], polls: ['waiting', 'expired'] });
    run(account);
    await vi.advanceTimersByTimeAsync(0);
    expect(states).toEqual(['loading', 'waiting CODE01']);
    await vi.advanceTimersByTimeAsync(2999);
    expect(account.pairPoll).toHaveBeenCalledTimes(0);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(states.at(-1)).toBe('expired CODE01');
    await vi.advanceTimersByTimeAsync(1500);
    expect(states.slice(-2)).toEqual(['loading', 'waiting CODE02']);
    expect(account.pairPoll.mock.calls).toEqual([
      ['CODE01', 's1', expect.any(AbortSignal)],
      ['CODE01', 's1', expect.any(AbortSignal)],
    ]);
  });

  it('a code that cannot be had shows the error and tries again after 8 s; a failed poll after 5 s', async () => {
    const account = pairingAccount({ starts: ['fail'], polls: ['fail', 'waiting'] });
    run(account);
    await vi.advanceTimersByTimeAsync(0);
    expect(states).toEqual(['loading', 'error']);
    await vi.advanceTimersByTimeAsync(7999);
    expect(account.pairStart).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(states.at(-1)).toBe('waiting CODE01');
    await vi.advanceTimersByTimeAsync(3000); // the poll fails
    await vi.advanceTimersByTimeAsync(4999);
    expect(account.pairPoll).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(account.pairPoll).toHaveBeenCalledTimes(2);
  });

  it('an "add" code used by a browser reports it and stops; "approved" stops quietly', async () => {
    const onAdded = vi.fn();
    const added = pairingAccount({ starts: [], polls: ['added'] });
    run(added, 'add', onAdded);
    await vi.advanceTimersByTimeAsync(3000);
    expect(added.pairStart).toHaveBeenCalledWith('add', expect.any(AbortSignal));
    expect(states.at(-1)).toBe('added CODE01');
    expect(onAdded).toHaveBeenCalledTimes(1);

    const approved = pairingAccount({ starts: [], polls: ['approved'] });
    run(approved);
    await vi.advanceTimersByTimeAsync(60000);
    expect(approved.pairPoll).toHaveBeenCalledTimes(1);
  });

  it('a server that took the request and gave no answer in time is told apart; the end of the screen ends the request under way', async () => {
    const seen = [];
    const signals = [];
    const account = {
      pairStart: vi.fn(async (mode, signal) => {
        signals.push(signal);
        if (signals.length === 1) throw Object.assign(new Error('not answering'), { notAnswering: true });
        return new Promise(() => {});
      }),
      pairPoll: vi.fn(),
    };
    const stop = startPairing({ account, mode: 'join', onState: (s) => seen.push(s) });
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.at(-1)).toEqual({ status: 'error', code: undefined, notAnswering: true });
    await vi.advanceTimersByTimeAsync(8000);
    expect(seen.at(-1)).toEqual({ status: 'loading', code: undefined, notAnswering: false });
    expect(signals[1].aborted).toBe(false);
    stop();
    expect(signals[1].aborted).toBe(true);
  });

  it('ends with its screen: no timer and no state afterwards', async () => {
    const account = pairingAccount({ starts: [], polls: [] });
    const stop = run(account);
    await vi.advanceTimersByTimeAsync(0);
    stop();
    const seen = states.length;
    await vi.advanceTimersByTimeAsync(60000);
    expect(account.pairPoll).not.toHaveBeenCalled();
    expect(states).toHaveLength(seen);
  });
});
