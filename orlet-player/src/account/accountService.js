// The page's only client of the account server: sign-in by device, device
// linking by code, the device list, the web key, announcements, the online
// subtitle search and the synchronised user data. Every operation has fixed
// wording for its failures.
import { createClient, isAuthRetryableFetchError } from '@supabase/supabase-js';
import { chooseNotice, dismissNotice, readDismissed } from './notices.js';
import { randomUuid } from './randomUuid.js';
import { deepEqual, isSyncedSource, isValidSyncedSource, mergeSynced } from '../userdata/userData.js';

export const DEVICE_KEY = 'orlet.device.v1';
export const TERMS_VERSION = '2026-11-06';

export const UNREACHABLE = 'Could not reach the server. Check your internet connection.';
export const SERVER_ERROR = 'Server error. Please try again.';
export const START_FAILED = 'Could not start. Please try again.';
export const PAIR_SIGN_IN_FAILED = 'Could not sign in. Please get a new code.';
export const NOT_SIGNED_IN = 'Not signed in.';
export const NO_SYNCED_ROW = 'Could not read your synced data.';
export const KEPT_CHANGING = 'Your synced data kept changing on another device.';
export const SESSION_REJECTED = 'This device is no longer linked. Link it again or start afresh.';
export const NOT_ANSWERING =
  'The account server is not answering. Check your internet connection, or try again in a few minutes.';

// A screen waits at most this for the account server (a start, a code, the
// device list), as the playlist form does for a provider: a server that
// takes the connection and never answers does not hold it for good.
export const ANSWER_LIMIT = 30000;

// A session the server refused is kept under this key (beside the library's
// own session, in the same storage) and offered to the server again: a
// server that comes back on its own data takes this device back.
export const KEPT_SESSION = 'orlet.session.kept.v1';

// After an answer that refused this device's session, the session is asked
// about again at most this often.
export const CHECK_GAP = 5000;

// A caller waits at most this for an offer of the kept session, however
// slow the server: the offer itself goes on (see `offerKept`). The
// library's look-up of the user that ends an offer is given up after this.
export const KEPT_OFFER_LIMIT = 5000;

const SYNCED_COLUMNS = 'favorites, favorites_changed, progress, progress_cleared, sources, sources_updated, updated_at';
const PUSH_ATTEMPTS = 3;

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const numberOr0 = (v) => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? n : 0;
};

// A pairing code as people type it: "abc 123" is ABC123.
export const normalisePairingCode = (code) => String(code ?? '').replace(/\s+/g, '').toUpperCase();

function sessionView(session) {
  if (!session?.user?.id) return null;
  return { userId: session.user.id, email: session.user.email || undefined };
}

// A table or procedure call that never reached the server says so in the
// service's own words (the client library reports it as status 0).
function backendError(error, status) {
  if (status === 0) {
    const unreachable = new Error(UNREACHABLE);
    unreachable.unreachable = true;
    return unreachable;
  }
  return Object.assign(new Error(error?.message || SERVER_ERROR), { status });
}

function headerOf(init, name) {
  const headers = init?.headers;
  if (!headers) return undefined;
  if (typeof headers.get === 'function') return headers.get(name) ?? undefined;
  const wanted = name.toLowerCase();
  const entries = Array.isArray(headers) ? headers : Object.entries(headers);
  return entries.find(([key]) => key.toLowerCase() === wanted)?.[1];
}

// Whether an answer says that the session this request carried is not (or
// no longer) valid: 401 or 403 to a call made with a user's token (not the
// publishable key) on the tables, the functions or the user. Such an answer
// is only a reason to ask again (`verifySession`): the refresh decides.
export function refusesSession(url, init, status, anonKey) {
  if (status !== 401 && status !== 403) return false;
  const token = bearerOf(init);
  if (!token || token === anonKey) return false;
  const path = requestUrl(url)?.pathname ?? '';
  return /\/(rest|functions)\/v1\//.test(path) || /\/auth\/v1\/user$/.test(path);
}

function storedSessionView(text) {
  try {
    return sessionView(JSON.parse(text));
  } catch {
    return null;
  }
}

// The parsed address of a request (a URL, a string or a Request), or
// undefined when it is none.
function requestUrl(url) {
  try {
    return new URL(String(url?.url ?? url));
  } catch {
    return undefined;
  }
}

// Whether a request is the library's look-up of the signed-in user.
const isUserLookup = (url) => /\/auth\/v1\/user$/.test(requestUrl(url)?.pathname ?? '');

// Whether a request is the library's refresh of a session.
function isRefresh(url) {
  const u = requestUrl(url);
  return Boolean(u) && /\/auth\/v1\/token$/.test(u.pathname) && u.searchParams.get('grant_type') === 'refresh_token';
}

function bearerOf(init) {
  return /^Bearer\s+(\S+)$/i.exec(String(headerOf(init, 'Authorization') ?? ''))?.[1];
}

// Whether a failed request was given up by its caller rather than failed
// on the way to the server.
const isAbort = (err) => err?.name === 'AbortError';

const cancelled = () => Object.assign(new Error('Cancelled.'), { name: 'AbortError' });

// Runs `work(signal)` for a screen that waits on it, no longer than
// `ANSWER_LIMIT` and no longer than `cancel` (a signal) lets it: then it
// fails at once (not answering, or cancelled), and `signal` ends the
// requests that are still open. The race, not the signal alone, bounds the
// wait: a call may wait behind the client library's lock without a request.
function bounded(work, cancel) {
  const controller = new AbortController();
  let stop;
  const ended = new Promise((_, reject) => {
    stop = (err) => {
      controller.abort();
      reject(err);
    };
  });
  const onCancel = () => stop(cancelled());
  if (cancel?.aborted) onCancel();
  else cancel?.addEventListener('abort', onCancel, { once: true });
  const timer = setTimeout(() => stop(Object.assign(new Error(NOT_ANSWERING), { notAnswering: true })), ANSWER_LIMIT);
  const running = Promise.resolve().then(() => work(controller.signal));
  return Promise.race([running, ended]).finally(() => {
    clearTimeout(timer);
    cancel?.removeEventListener('abort', onCancel);
  });
}

function verifiedHashOf(init) {
  try {
    return JSON.parse(String(init?.body ?? '')).token_hash;
  } catch {
    return undefined;
  }
}

const isVerify = (url) => /\/auth\/v1\/verify$/.test(requestUrl(url)?.pathname ?? '');

function refreshTokenOf(init) {
  try {
    const token = JSON.parse(String(init?.body ?? '')).refresh_token;
    return typeof token === 'string' && token ? token : undefined;
  } catch {
    return undefined;
  }
}

// The part of a session worth keeping once the server refused it: the
// refresh token (the only way back) and whose it was. No access token.
function keptRecord(session) {
  if (typeof session?.refresh_token !== 'string' || !session.refresh_token || !session.user?.id) return undefined;
  return { refresh_token: session.refresh_token, user: { id: session.user.id, email: session.user.email } };
}

export class AccountService {
  // cfg: url, anonKey, kv, deviceName, platform, hardwareId (async, may give
  // none), and optionally fetch (the client library's transport).
  constructor(cfg) {
    this.cfg = cfg;
    const { kv } = cfg;
    const transport = cfg.fetch ?? ((...args) => globalThis.fetch(...args));
    this.transport = transport;
    // Every answer passes here: one that refuses the session makes the
    // service ask the server whether this device is still signed in; a
    // refused refresh keeps the session aside before the library drops it;
    // a request that cannot reach the server at all is told to whoever
    // waits for that (`registerDevice`, `onUnreachable`).
    const watched = async (input, init) => {
      // The library's look-up of the user with the session an offer just
      // got back is bounded; no other request is.
      const offer = this.keptOffer;
      if (offer && isUserLookup(input) && bearerOf(init) === offer.accessToken) init = { ...init, signal: offer.signal };
      // So is the library's verification of a start's or a code's sign-in,
      // by its own caller: a start given up never signs in later.
      const verifying = isVerify(input) && this.verifying.get(verifiedHashOf(init));
      if (verifying) init = { ...init, signal: verifying };
      let response;
      try {
        response = await transport(input, init);
      } catch (err) {
        if (!isAbort(err)) for (const notify of [...this.unreachableWaiters]) notify();
        throw err;
      }
      if (isRefresh(input) && !response.ok && ![502, 503, 504].includes(response.status)) this.keepRefused(init);
      if (refusesSession(input, init, response.status, cfg.anonKey)) this.checkSoon();
      return response;
    };
    this.unreachableWaiters = new Set();
    this.retryingKept = undefined;
    this.keptOffer = undefined;
    this.verifying = new Map();
    this.signingOut = false;
    this.rejected = false;
    this.checking = undefined;
    this.lastCheck = -Infinity;
    this.sb = createClient(cfg.url, cfg.anonKey, {
      auth: {
        persistSession: true,
        autoRefreshToken: true,
        detectSessionInUrl: false,
        storage: {
          getItem: (key) => kv.get(key) ?? null,
          setItem: (key, value) => kv.set(key, value),
          removeItem: (key) => kv.remove(key),
        },
      },
      global: { fetch: watched },
    });
    // A sign-out that this page did not ask for is the library ending a
    // session the server refused (a refresh token it no longer knows).
    this.sb.auth.onAuthStateChange((event) => {
      if (event === 'SIGNED_OUT' && !this.signingOut) this.rejected = true;
      else if (event === 'SIGNED_IN') this.rejected = false;
    });
    this.storageKey = this.sb.auth.storageKey;
    let key = kv.get(DEVICE_KEY);
    if (!key) {
      key = randomUuid();
      kv.set(DEVICE_KEY, key);
    }
    this.deviceKey = key;
    this.webKeyRequest = undefined;
  }

  async session() {
    const { data } = await this.sb.auth.getSession();
    return sessionView(data?.session);
  }

  // The session kept in local storage, read without waiting for the client
  // library: an expired one cannot be refreshed while the server is out of
  // reach, yet it still says whose data this device holds. When the server
  // refuses it later, the library drops it and reports the sign-out.
  storedSession() {
    const text = this.cfg.kv.get(this.sb.auth.storageKey);
    return text === undefined ? null : storedSessionView(text);
  }

  // The callback receives the new session or none, and the library's event
  // name ("INITIAL_SESSION", "SIGNED_IN", "TOKEN_REFRESHED", …).
  onChange(callback) {
    const { data } = this.sb.auth.onAuthStateChange((event, session) => callback(sessionView(session), event));
    return { unsubscribe: () => data.subscription.unsubscribe() };
  }

  async hardwareId() {
    try {
      return (await this.cfg.hardwareId?.()) ?? undefined;
    } catch {
      return undefined;
    }
  }

  // A server function: its own error text for a refusal, fixed texts for
  // everything else; bounded (`bounded`), `cancel` giving it up earlier.
  call(name, body, cancel) {
    return bounded((signal) => this.invoke(name, body, signal), cancel);
  }

  async invoke(name, body, signal) {
    // The library makes a new functions client for each use: this one's
    // requests carry the call's signal.
    const functions = this.sb.functions;
    const send = functions.fetch;
    functions.fetch = (input, init) => send(input, { ...init, signal });
    let result;
    try {
      result = await functions.invoke(name, { body });
    } catch {
      throw new Error(UNREACHABLE);
    }
    const { data, error } = result;
    if (!error) return data;
    if (error.name === 'FunctionsHttpError' && error.context) {
      let text;
      try {
        const reply = await error.context.json();
        text = typeof reply?.error === 'string' && reply.error ? reply.error : undefined;
      } catch {
        text = undefined;
      }
      throw new Error(text ?? SERVER_ERROR);
    }
    throw new Error(UNREACHABLE);
  }

  // Signs in with a start's or a code's token. An offer of the kept session
  // that is taking the device back at this moment is given up and ends
  // first, so that this sign-in is the one saved.
  async verify(tokenHash, failure, signal) {
    const offer = this.keptOffer;
    if (offer) {
      offer.abort();
      await offer.done;
    }
    if (signal?.aborted) throw cancelled();
    if (typeof tokenHash === 'string' && signal) this.verifying.set(tokenHash, signal);
    try {
      const { data, error } = await this.sb.auth.verifyOtp({ token_hash: tokenHash, type: 'email' });
      if (error || !data?.session) throw new Error(failure);
    } catch {
      throw new Error(failure);
    } finally {
      if (this.verifying.get(tokenHash) === signal) this.verifying.delete(tokenHash);
    }
    // This device now belongs to the account it started or joined.
    this.forgetKeptSession();
  }

  // `cancel`: a signal that gives the start up (the user went back).
  startDevice(cancel) {
    return bounded(async (signal) => {
      const reply = await this.call(
        'device',
        { action: 'start', hardwareId: await this.hardwareId(), terms: TERMS_VERSION },
        signal,
      );
      await this.verify(reply?.tokenHash, START_FAILED, signal);
    }, cancel);
  }

  // This device leaves; the account's other devices stay signed in.
  async signOut() {
    this.signingOut = true;
    this.rejected = false;
    this.forgetKeptSession();
    try {
      await this.signOutLocally();
    } finally {
      this.signingOut = false;
    }
  }

  async signOutLocally() {
    try {
      const { error } = await this.sb.auth.signOut({ scope: 'local' });
      if (!error) return;
    } catch {
      // tried once more below
    }
    try {
      await this.sb.auth.signOut({ scope: 'local' });
    } catch {
      // never shown
    }
  }

  // The reason the last session ended, when the server ended it: the text
  // the welcome screen shows. None after a sign-out asked here.
  endReason() {
    return this.rejected || this.keptSession() ? SESSION_REJECTED : undefined;
  }

  // The session kept aside after the server refused it (its user id and
  // e-mail), or none.
  keptSession() {
    const text = this.cfg.kv.get(KEPT_SESSION);
    return text === undefined ? null : storedSessionView(text);
  }

  // Also when the user confirms starting afresh or linking: an offer still
  // under way then does not take the device back to the old account.
  forgetKeptSession() {
    this.cfg.kv.remove(KEPT_SESSION);
    this.keptOffer?.abort();
  }

  // The library is about to drop the session whose refresh was refused:
  // keep it, when it is the one stored (a kept one tried again is not).
  keepRefused(init) {
    const sent = refreshTokenOf(init);
    let stored;
    try {
      stored = JSON.parse(this.cfg.kv.get(this.storageKey) ?? 'null');
    } catch {
      stored = undefined;
    }
    const record = keptRecord(stored);
    if (record && record.refresh_token === sent) this.cfg.kv.set(KEPT_SESSION, JSON.stringify(record));
  }

  // Offers the kept session to the server once, past the library (whose
  // refresh retries for half a minute while holding its lock, and drops a
  // refused session): "none", "unreachable", "refused" (kept for the next
  // try) or "back" (the library holds the session again and reports it).
  // One offer at a time (the server turns the refresh token over once); a
  // caller waits no longer than the time limit for it and hears
  // "unreachable" then, while the offer goes on: a late "back" is reported
  // by the library as a sign-in.
  retryKeptSession() {
    if (!this.retryingKept) {
      this.retryingKept = this.offerKept().finally(() => {
        this.retryingKept = undefined;
      });
    }
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve('unreachable'), KEPT_OFFER_LIMIT);
    });
    return Promise.race([this.retryingKept, late]).finally(() => clearTimeout(timer));
  }

  // The refresh is never given up by time: once the server has turned the
  // token over, its answer holds the only token that still works (the old
  // one is refused for good soon after), so it is kept whenever it comes.
  async offerKept() {
    const kept = this.cfg.kv.get(KEPT_SESSION);
    let token;
    try {
      token = JSON.parse(kept ?? 'null')?.refresh_token;
    } catch {
      token = undefined;
    }
    if (typeof token !== 'string' || !token) return 'none';
    let response;
    try {
      response = await this.transport(`${this.cfg.url.replace(/\/+$/, '')}/auth/v1/token?grant_type=refresh_token`, {
        method: 'POST',
        headers: {
          apikey: this.cfg.anonKey,
          Authorization: `Bearer ${this.cfg.anonKey}`,
          'Content-Type': 'application/json;charset=UTF-8',
        },
        body: JSON.stringify({ refresh_token: token }),
      });
    } catch {
      return 'unreachable';
    }
    if (response.status >= 500) return 'unreachable';
    if (!response.ok) return 'refused';
    let session;
    try {
      session = await response.json();
    } catch {
      return 'unreachable';
    }
    const record = keptRecord(session);
    if (!record || typeof session.access_token !== 'string') return 'refused';
    // The old refresh token is used up: the new one is kept until the
    // library holds it. A start or sign-out meanwhile has the last word.
    if (this.cfg.kv.get(KEPT_SESSION) !== kept) return 'none';
    this.cfg.kv.set(KEPT_SESSION, JSON.stringify(record));
    // The library looks the user up while it holds its lock: a server that
    // does not answer that is given up, the new token staying kept; so is a
    // look-up under way when the user starts afresh or links.
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), KEPT_OFFER_LIMIT);
    let settled;
    this.keptOffer = {
      accessToken: session.access_token,
      signal: controller.signal,
      abort: () => controller.abort(),
      done: new Promise((resolve) => {
        settled = resolve;
      }),
    };
    try {
      const { error } = await this.sb.auth.setSession({
        access_token: session.access_token,
        refresh_token: session.refresh_token,
      });
      if (error) return error.status >= 400 && error.status < 500 ? 'refused' : 'unreachable';
    } catch {
      return 'unreachable';
    } finally {
      clearTimeout(timer);
      this.keptOffer = undefined;
      settled();
    }
    this.forgetKeptSession();
    return 'back';
  }

  // Asks the server whether this device's session still holds, by a
  // refresh: "valid", "unreachable" (kept as it is: the page goes on with
  // what it holds), or "rejected" (the server no longer knows the session:
  // it ends here too, and the library reports the sign-out).
  verifySession() {
    if (this.checking) return this.checking;
    this.checking = (async () => {
      let outcome;
      try {
        const { data, error } = await this.sb.auth.refreshSession();
        if (!error && data?.session) outcome = 'valid';
        else if (isAuthRetryableFetchError(error) || (error?.status ?? 0) >= 500) outcome = 'unreachable';
        else outcome = 'rejected';
      } catch {
        outcome = 'unreachable';
      }
      this.lastCheck = Date.now();
      if (outcome === 'rejected') {
        this.rejected = true;
        await this.signOutLocally();
      }
      this.checking = undefined;
      return outcome;
    })();
    return this.checking;
  }

  checkSoon() {
    if (this.checking || this.signingOut || Date.now() - this.lastCheck < CHECK_GAP) return;
    this.verifySession().catch(() => {});
  }

  // The callback hears of every request that could not reach the server
  // (not of an answer, whatever its status).
  onUnreachable(callback) {
    const notify = () => callback();
    this.unreachableWaiters.add(notify);
    return { unsubscribe: () => this.unreachableWaiters.delete(notify) };
  }

  // Fails as unreachable as soon as any request finds the server out of
  // reach: the call itself may wait behind the library's lock while the
  // library retries a refresh for half a minute. Bounded (`bounded`), so
  // that a server that never answers does not stop the tries again.
  registerDevice() {
    return bounded(async (signal) => {
      let notify;
      const unreachable = new Promise((resolve, reject) => {
        notify = () => reject(backendError(undefined, 0));
      });
      this.unreachableWaiters.add(notify);
      try {
        const call = this.sb
          .rpc('register_device', {
            p_device_key: this.deviceKey,
            p_name: this.cfg.deviceName,
            p_platform: this.cfg.platform,
          })
          .abortSignal(signal);
        const { error, status } = await Promise.race([call, unreachable]);
        if (error) throw backendError(error, status);
      } finally {
        this.unreachableWaiters.delete(notify);
      }
    });
  }

  async notice() {
    try {
      const { data, error } = await this.sb
        .from('notices')
        .select('id, message, link, platforms')
        .order('id', { ascending: false })
        .limit(20);
      if (error) return undefined;
      return chooseNotice(data, readDismissed(this.cfg.kv), this.cfg.platform);
    } catch {
      return undefined;
    }
  }

  closeNotice(id) {
    dismissNotice(this.cfg.kv, id);
  }

  // The calls below are bounded (`bounded`); `cancel` gives one up earlier.
  devices(cancel) {
    return bounded(async (signal) => {
      const { data, error, status } = await this.sb
        .from('devices')
        .select('id, device_key, name, platform, last_seen')
        .order('last_seen', { ascending: false })
        .abortSignal(signal);
      if (error) throw backendError(error, status);
      return data ?? [];
    }, cancel);
  }

  removeDevice(id, cancel) {
    return bounded(async (signal) => {
      const { error, status } = await this.sb.from('devices').delete().eq('id', id).abortSignal(signal);
      if (error) throw backendError(error, status);
    }, cancel);
  }

  async pairStart(mode = 'join', cancel) {
    const body = { action: 'start', mode, deviceName: this.cfg.deviceName };
    if (mode === 'join') body.hardwareId = await this.hardwareId();
    return this.call('pair', body, cancel);
  }

  pairPoll(code, secret, cancel) {
    return bounded(async (signal) => {
      const reply = await this.call('pair', { action: 'poll', code, secret }, signal);
      if (reply?.status === 'approved') {
        await this.verify(reply.tokenHash, PAIR_SIGN_IN_FAILED, signal);
        return 'approved';
      }
      return reply?.status;
    }, cancel);
  }

  async pairApprove(code, cancel) {
    const reply = await this.call('pair', { action: 'approve', code: normalisePairingCode(code) }, cancel);
    return reply?.deviceName;
  }

  // One web-key request at a time: a reset and a plain read never race.
  webKey(reset = false) {
    const previous = this.webKeyRequest ?? Promise.resolve();
    const request = previous
      .catch(() => undefined)
      .then(() => this.call('manage', { action: 'key', deviceKey: this.deviceKey, reset }));
    this.webKeyRequest = request;
    return request;
  }

  async findSubtitles(query, languages) {
    const reply = await this.call('subtitles', { action: 'search', ...query, languages });
    return Array.isArray(reply?.results) ? reply.results : [];
  }

  async subtitleText(id) {
    const reply = await this.call('subtitles', { action: 'download', id });
    return reply?.text;
  }

  // "Loading your playlists…" waits on the first of these reads: bounded
  // like every call a screen waits on, so a stalled server ends in a failed
  // pull, which is tried again later.
  async loadSynced(cancel) {
    return (await bounded((signal) => this.readSynced(signal), cancel)).remote;
  }

  async readSynced(signal) {
    const { data: auth } = await this.sb.auth.getSession();
    const userId = auth?.session?.user?.id;
    if (!userId) throw new Error(NOT_SIGNED_IN);
    let read = this.sb.from('user_data').select(SYNCED_COLUMNS).eq('user_id', userId);
    if (signal) read = read.abortSignal(signal);
    const { data, error } = await read.maybeSingle();
    if (error) throw backendError(error);
    if (!data) throw new Error(NO_SYNCED_ROW);
    return {
      userId,
      version: data.updated_at,
      remote: {
        favorites: isPlainObject(data.favorites) ? data.favorites : {},
        favoritesChanged: isPlainObject(data.favorites_changed) ? data.favorites_changed : {},
        progress: isPlainObject(data.progress) ? data.progress : {},
        progressCleared: numberOr0(data.progress_cleared),
        sources: Array.isArray(data.sources) ? data.sources.filter(isValidSyncedSource) : [],
        sourcesUpdated: numberOr0(data.sources_updated),
      },
    };
  }

  // Writes the merge of the local data and the stored row, only over the row
  // version that was read: a device that wrote in between is merged in by the
  // next attempt instead of being overwritten.
  async pushSynced(local) {
    for (let attempt = 1; attempt <= PUSH_ATTEMPTS; attempt++) {
      const { userId, version, remote } = await this.readSynced();
      const merged = mergeSynced(local, remote);
      const stored = { ...merged, sources: merged.sources.filter(isSyncedSource) };
      if (deepEqual(stored, remote)) return remote;
      const { data, error } = await this.sb
        .from('user_data')
        .update({
          favorites: stored.favorites,
          favorites_changed: stored.favoritesChanged,
          progress: stored.progress,
          progress_cleared: stored.progressCleared,
          sources: stored.sources,
          sources_updated: stored.sourcesUpdated,
          updated_at: new Date().toISOString(),
        })
        .eq('user_id', userId)
        .eq('updated_at', version)
        .select('user_id');
      if (error) throw backendError(error);
      if (Array.isArray(data) && data.length > 0) return merged;
    }
    throw new Error(KEPT_CHANGING);
  }
}
