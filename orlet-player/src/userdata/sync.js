// Synchronisation of the user's record with the account's row: the first
// pull (retried until it succeeds), the poll, and the pushes that follow the
// user's changes. Overlaps are safe because every change carries its time and
// the row is written only over the version that was read.
import { applySynced, syncedOf } from './userData.js';

export const PUSH_DELAY = 2000;
export const PLAYING_PUSH_GAP = 60000;
export const PULL_RETRIES = [5000, 15000, 60000];
export const PULL_RETRY_LATER = 300000;
export const POLL_WITH_PLAYLIST = 30000;
export const POLL_WITHOUT_PLAYLIST = 10000;

const SYNCED_FIELDS = ['favorites', 'favoritesChanged', 'progress', 'progressCleared', 'sources', 'sourcesUpdated'];

export const realClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (t) => clearTimeout(t),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (t) => clearInterval(t),
};

// The page's visibility and its "online" event.
export const realPage = {
  hidden: () => globalThis.document?.visibilityState === 'hidden',
  onVisibility(fn) {
    const doc = globalThis.document;
    if (!doc) return () => {};
    doc.addEventListener('visibilitychange', fn);
    return () => doc.removeEventListener('visibilitychange', fn);
  },
  onOnline(fn) {
    const win = globalThis.window;
    if (!win) return () => {};
    win.addEventListener('online', fn);
    return () => win.removeEventListener('online', fn);
  },
};

export const pullRetryDelay = (failures) => PULL_RETRIES[failures - 1] ?? PULL_RETRY_LATER;

export function createPushState() {
  return { due: 0, last: 0, timer: undefined, sent: undefined, run: undefined };
}

// An earlier push is never postponed: a pending timer that is due no later
// than the new one stays.
export function schedulePush(state, delay, clock = realClock) {
  const due = clock.now() + delay;
  if (state.timer !== undefined && state.due <= due) return;
  if (state.timer !== undefined) clock.clearTimeout(state.timer);
  state.due = due;
  state.timer = clock.setTimeout(() => {
    state.timer = undefined;
    state.run?.();
  }, delay);
}

// While a video plays its progress goes out at most once a minute.
export function progressPushDelay(state, playerOpen, clock = realClock) {
  return playerOpen ? Math.max(PUSH_DELAY, state.last + PLAYING_PUSH_GAP - clock.now()) : PUSH_DELAY;
}

// Sends the payload unless it is what was sent last. A failed push forgets
// the payload, so the next trigger sends the same data again.
export async function runPush(state, payload, push, clock = realClock) {
  if (state.timer !== undefined) clock.clearTimeout(state.timer);
  state.timer = undefined;
  if (!payload) return;
  if (state.sent && SYNCED_FIELDS.every((f) => payload[f] === state.sent[f])) return;
  state.sent = payload;
  state.last = clock.now();
  try {
    await push(payload);
  } catch {
    if (state.sent === payload) state.sent = undefined;
  }
}

// One per signed-in shell. `getRecord` gives the current record; `setRecord`
// takes an update function; `onFlags` hears of the synced and first-pull-done
// flags.
export class UserDataSync {
  constructor({ account, getRecord, setRecord, onFlags = () => {}, clock = realClock, page = realPage }) {
    Object.assign(this, { account, getRecord, setRecord, onFlags, clock, page });
    this.synced = false;
    this.firstPullDone = false;
    this.pulling = false;
    this.failures = 0;
    this.retryTimer = undefined;
    this.pollTimer = undefined;
    this.pollEvery = undefined;
    this.playerOpen = false;
    this.stopped = true;
    this.push = createPushState();
    this.push.run = () => this.pushNow();
    this.offs = [];
  }

  start() {
    this.stopped = false;
    this.synced = false;
    this.offs.push(
      this.page.onOnline(() => this.pullAgain()),
      this.page.onVisibility(() => {
        if (this.page.hidden()) this.pushNow();
        else this.pullAgain();
      }),
    );
    this.pull();
  }

  stop() {
    this.stopped = true;
    for (const off of this.offs) off();
    this.offs = [];
    this.clock.clearTimeout(this.retryTimer);
    this.clock.clearInterval(this.pollTimer);
    if (this.push.timer !== undefined) this.clock.clearTimeout(this.push.timer);
    this.push.timer = undefined;
    this.retryTimer = this.pollTimer = undefined;
  }

  setFlags(change) {
    Object.assign(this, change);
    this.onFlags({ synced: this.synced, firstPullDone: this.firstPullDone });
  }

  apply(remote) {
    this.setRecord((current) => applySynced(current, remote));
  }

  async pull() {
    if (this.stopped || this.pulling || this.synced) return;
    this.pulling = true;
    let remote;
    try {
      remote = await this.account.loadSynced();
    } catch {
      this.pulling = false;
      if (this.stopped) return;
      this.failures++;
      this.retryTimer = this.clock.setTimeout(() => {
        this.retryTimer = undefined;
        this.pull();
      }, pullRetryDelay(this.failures));
      this.pullEnded();
      return;
    }
    this.pulling = false;
    if (this.stopped) return;
    this.apply(remote);
    this.setFlags({ synced: true });
    schedulePush(this.push, PUSH_DELAY, this.clock);
    schedulePush(this.push, progressPushDelay(this.push, this.playerOpen, this.clock), this.clock);
    this.pullEnded();
  }

  pullEnded() {
    if (!this.firstPullDone) {
      this.setFlags({ firstPullDone: true });
      this.pollFor(this.getRecord());
    }
  }

  // While no pull has succeeded, the network or the page coming back pulls
  // at once.
  pullAgain() {
    if (this.stopped || this.synced) return;
    this.clock.clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
    this.pull();
  }

  // After a browser added playlists: read and apply once, whatever changed.
  async pullNow() {
    try {
      const remote = await this.account.loadSynced();
      if (!this.stopped) this.apply(remote);
    } catch {
      // the poll picks it up
    }
  }

  pollFor(record) {
    if (this.stopped || !this.firstPullDone) return;
    const every = record.sources.length > 0 ? POLL_WITH_PLAYLIST : POLL_WITHOUT_PLAYLIST;
    if (every === this.pollEvery && this.pollTimer !== undefined) return;
    this.clock.clearInterval(this.pollTimer);
    this.pollEvery = every;
    this.pollTimer = this.clock.setInterval(() => this.poll(), every);
  }

  // Another device's favourites, progress and playlists arrive here; the
  // merge leaves the record itself when nothing changed.
  async poll() {
    if (this.page.hidden()) return;
    try {
      const remote = await this.account.loadSynced();
      if (!this.stopped) this.apply(remote);
    } catch {
      // the next tick tries again
    }
  }

  pushNow() {
    const payload = this.synced ? syncedOf(this.getRecord()) : undefined;
    return runPush(
      this.push,
      payload,
      async (data) => {
        const stored = await this.account.pushSynced(data);
        if (!this.stopped) this.apply(stored);
      },
      this.clock,
    );
  }

  // Called after every change of the record.
  recordChanged(previous, next) {
    if (this.stopped) return;
    if ((previous.sources.length > 0) !== (next.sources.length > 0)) this.pollFor(next);
    if (!this.synced) return;
    if (previous.favorites !== next.favorites || previous.sources !== next.sources) {
      schedulePush(this.push, PUSH_DELAY, this.clock);
    }
    if (previous.progress !== next.progress) {
      schedulePush(this.push, progressPushDelay(this.push, this.playerOpen, this.clock), this.clock);
    }
  }

  setPlayerOpen(open) {
    if (open === this.playerOpen) return;
    this.playerOpen = open;
    if (this.synced && !this.stopped) {
      schedulePush(this.push, progressPushDelay(this.push, open, this.clock), this.clock);
    }
  }
}
