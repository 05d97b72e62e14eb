// One run of the pairing-code cycle: get a code, poll it until a device or a
// browser uses it, and replace it by a new one when it expires. A device
// that is joining shows the code ("join"); a signed-in device shows one for a
// browser that adds playlists ("add").

export const RETRY_AFTER_ERROR = 8000;
export const POLL_EVERY = 3000;
export const NEW_CODE_AFTER_EXPIRY = 1500;
export const POLL_AGAIN_AFTER_FAILURE = 5000;

const realTimers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (t) => clearTimeout(t),
};

// Starts the cycle and returns the operation that ends it (and the requests
// it has open). `onState` receives {status, code, notAnswering}: status
// "loading", "waiting", "expired", "error" (`notAnswering` when the server
// took the request and gave no answer in time) or "added". `onAdded` runs when a browser used an "add" code. An
// "approved" code (join) signs this device in; the session change then
// replaces the screen, so the cycle only stops polling.
export function startPairing({ account, mode, onState, onAdded, timers = realTimers }) {
  let stopped = false;
  let timer;
  const ending = new AbortController();

  const later = (step, ms) => {
    timer = timers.setTimeout(() => {
      timer = undefined;
      if (!stopped) step();
    }, ms);
  };
  const show = (status, code, notAnswering = false) => {
    if (!stopped) onState({ status, code, notAnswering });
  };

  async function attempt() {
    show('loading', undefined);
    let reply;
    let failure;
    try {
      reply = await account.pairStart(mode, ending.signal);
    } catch (err) {
      reply = undefined;
      failure = err;
    }
    if (stopped) return;
    if (!reply?.code || !reply?.secret) {
      show('error', undefined, Boolean(failure?.notAnswering));
      later(attempt, RETRY_AFTER_ERROR);
      return;
    }
    show('waiting', reply.code);
    later(() => poll(reply.code, reply.secret), POLL_EVERY);
  }

  async function poll(code, secret) {
    let status;
    try {
      status = await account.pairPoll(code, secret, ending.signal);
    } catch {
      if (!stopped) later(() => poll(code, secret), POLL_AGAIN_AFTER_FAILURE);
      return;
    }
    if (stopped) return;
    if (status === 'expired') {
      show('expired', code);
      later(attempt, NEW_CODE_AFTER_EXPIRY);
    } else if (status === 'added') {
      show('added', code);
      onAdded?.();
    } else if (status !== 'approved') {
      later(() => poll(code, secret), POLL_EVERY);
    }
  }

  attempt();
  return () => {
    stopped = true;
    ending.abort();
    if (timer !== undefined) timers.clearTimeout(timer);
    timer = undefined;
  };
}
