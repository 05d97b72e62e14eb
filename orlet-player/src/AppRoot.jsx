import { useCallback, useEffect, useRef, useState } from 'react';
import { backendConfig } from './account/backendConfig.js';
import { displayEmail } from './account/deviceIdentity.js';
import { makeAccountService } from './account/pageAccount.js';
import WelcomeScreen from './linking/WelcomeScreen.jsx';
import { focusOnMount, startSpatialNavigation } from './navigation/SpatialNavigator.js';
import AppShell from './shell/AppShell.jsx';
import LoadingMark from './widgets/LoadingMark.jsx';
import Wordmark from './widgets/Wordmark.jsx';

// How long a new sign-in waits for this device's registration before the
// page opens without it (a session kept on this device opens at once); then,
// while the server is out of reach, when it tries again: soon at first, as
// most outages are short (a server restarting), then every
// `REGISTER_RETRY`.
export const REGISTER_WAIT = 6000;
export const REGISTER_RETRY = 30000;
export const REGISTER_RETRIES = [5000, 10000, REGISTER_RETRY];
// How long a start waits for a session the server refused earlier to be
// taken back before it shows the welcome screen.
export const KEPT_WAIT = 3000;
export const OFFLINE_TEXT =
  "Can't reach the account server. Your playlists on this device still work; syncing resumes when it's back.";

// The root component: the account service (made once), the session, this
// device's registration, then the welcome screen or the signed-in shell.
// `environment.makeAccount` replaces the page's own account service.
export default function AppRoot({ environment }) {
  const [account] = useState(() => environment?.makeAccount?.() ?? makeAccountService());
  useEffect(() => startSpatialNavigation(), []);

  // A session kept on this device counts at once: while the server is out
  // of reach it cannot be refreshed, yet the user's data is here.
  const [session, setSession] = useState(() => account.storedSession() ?? undefined);
  // Whose data this device held at start: that user's page opens at once,
  // while the server is asked (it may be slow to wake, or out of reach).
  const [keptUser] = useState(() => account.storedSession()?.userId);
  // Why the last session ended, when the server ended it (the welcome
  // screen says so).
  const [endReason, setEndReason] = useState(undefined);
  const endSession = useCallback(() => {
    setEndReason(account.endReason?.());
    setSession(null);
  }, [account]);
  // Whether the check of the session kept from an earlier start still waits
  // for an answer of the server (it goes on in the background).
  const checkPending = useRef(false);
  const check = useCallback(() => {
    if (!account.verifySession) return;
    checkPending.current = true;
    account.verifySession().then(
      (outcome) => {
        checkPending.current = outcome === 'unreachable';
        if (outcome === 'rejected') endSession();
      },
      () => {},
    );
  }, [account, endSession]);
  useEffect(() => {
    let live = true;
    // A session kept from an earlier start is asked about at once: a device
    // removed elsewhere, or a server that no longer knows it, ends it here
    // instead of failing call after call. Out of reach, it stays, and the
    // page opens on what it holds without waiting for the answer.
    if (account.storedSession()) check();
    const settle = (found) => live && setSession((current) => (current === undefined ? found : current));
    account.session().then(
      async (found) => {
        // A session the server refused earlier is offered again before the
        // welcome screen shows: a server back on its own data takes it.
        if (!found && account.keptSession?.()) {
          await Promise.race([account.retryKeptSession(), new Promise((r) => setTimeout(r, KEPT_WAIT))]);
          found = await account.session().catch(() => null);
          if (!found && live) setEndReason(account.endReason?.());
        }
        settle(found);
      },
      () => settle(null),
    );
    const subscription = account.onChange((changed, event) => {
      if (event === 'INITIAL_SESSION') return;
      if (changed === null) endSession();
      else setSession(changed);
    });
    return () => {
      live = false;
      subscription.unsubscribe();
    };
  }, [account, endSession, check]);

  const userId = session === undefined ? undefined : (session?.userId ?? null);
  const [boot, setBoot] = useState('loading');
  const [error, setError] = useState(undefined);
  const [problem, setProblem] = useState(undefined);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    if (userId === undefined) return undefined;
    setProblem(undefined);
    if (userId === null) {
      setBoot('signed-out');
      return undefined;
    }
    let live = true;
    let shown = userId === keptUser && attempt === 0;
    setBoot(shown ? 'ready' : 'loading');
    setError(undefined);
    // A server that does not answer soon does not hold the page up. Only a
    // call that failed says that the server is out of reach: a slow one
    // says nothing.
    const slow = setTimeout(() => {
      if (!live) return;
      shown = true;
      setBoot('ready');
    }, REGISTER_WAIT);
    account.registerDevice().then(
      () => {
        clearTimeout(slow);
        if (!live) return;
        setProblem(undefined);
        setBoot('ready');
      },
      async (err) => {
        clearTimeout(slow);
        if (!live) return;
        // A refusal of the session itself: the server decides by a refresh.
        if ((err?.status === 401 || err?.status === 403) && account.verifySession) {
          const outcome = await account.verifySession().catch(() => 'unreachable');
          if (!live) return;
          if (outcome === 'rejected') {
            endSession();
            return;
          }
        }
        if (err?.unreachable || shown) {
          setProblem(err?.unreachable ? OFFLINE_TEXT : err?.message || OFFLINE_TEXT);
          setBoot('ready');
        } else {
          setError(err?.message || 'Something went wrong.');
          setBoot('error');
        }
      },
    );
    return () => {
      live = false;
      clearTimeout(slow);
    };
  }, [account, userId, attempt, endSession, keptUser]);

  // Signed in, any call that cannot reach the server (a sync, a refresh,
  // the device list) brings the bar up, with the same tries as at start; an
  // answer of any kind does not.
  useEffect(() => {
    if (!userId || boot !== 'ready' || !account.onUnreachable) return undefined;
    const subscription = account.onUnreachable(() => setProblem(OFFLINE_TEXT));
    return () => subscription.unsubscribe();
  }, [account, userId, boot]);

  // While the server is out of reach the page tries again in the background:
  // now and then, when the network or the page comes back, or on request.
  const retrying = useRef(false);
  const registerAgain = useCallback(() => {
    if (retrying.current) return;
    retrying.current = true;
    account.registerDevice().then(
      () => {
        retrying.current = false;
        setProblem(undefined);
        // The server is back: the check that could not reach it goes on.
        if (checkPending.current) check();
      },
      (err) => {
        retrying.current = false;
        setProblem(err?.unreachable ? OFFLINE_TEXT : err?.message || OFFLINE_TEXT);
      },
    );
  }, [account, check]);
  // The tries made since the bar came up (a new outage starts soon again).
  const retries = useRef(0);
  useEffect(() => {
    if (!problem) retries.current = 0;
    if (!problem || boot !== 'ready') return undefined;
    const visible = () => globalThis.document?.visibilityState !== 'hidden';
    let timer;
    const later = () => {
      const wait = REGISTER_RETRIES[Math.min(retries.current, REGISTER_RETRIES.length - 1)];
      timer = setTimeout(() => {
        retries.current += 1;
        if (visible()) registerAgain();
        later();
      }, wait);
    };
    later();
    const onOnline = () => visible() && registerAgain();
    const onVisibility = () => visible() && registerAgain();
    globalThis.addEventListener?.('online', onOnline);
    globalThis.document?.addEventListener('visibilitychange', onVisibility);
    return () => {
      clearTimeout(timer);
      globalThis.removeEventListener?.('online', onOnline);
      globalThis.document?.removeEventListener('visibilitychange', onVisibility);
    };
  }, [problem, boot, registerAgain]);

  if (boot === 'signed-out') return <WelcomeScreen account={account} reason={endReason} />;
  if (boot === 'error') {
    return (
      <div className="onboarding">
        <Wordmark size={30} />
        <div className="card glass">
          <p className="error">{error}</p>
          <div className="row end">
            <button type="button" className="btn primary" onClick={() => setAttempt((n) => n + 1)} ref={focusOnMount}>
              Try again
            </button>
          </div>
        </div>
      </div>
    );
  }
  if (boot === 'ready' && userId) {
    return (
      <AppShell
        key={userId}
        account={account}
        email={displayEmail(session?.email, backendConfig.devicesDomain)}
        userId={userId}
        problem={problem}
        onRetryProblem={registerAgain}
      />
    );
  }
  return (
    <div className="boot">
      <LoadingMark />
    </div>
  );
}
