import { useCallback, useEffect, useRef, useState } from 'react';
import { placeFocus, restoreFocus } from '../navigation/SpatialNavigator.js';

// Runs one asynchronous action of a screen at a time: busy while it runs,
// its failure's message kept as the error (`fallback` when the failure has
// no message). Returns what the action gave, or nothing when it failed.
// The action gets a signal that `cancel` (the user going back) or the
// screen's end aborts: the wait ends at once, without a message.
export function useActionRunner() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(undefined);
  const mounted = useRef(true);
  const running = useRef(undefined);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      running.current?.abort();
    };
  }, []);

  const run = useCallback(async (action, fallback = 'Something went wrong.') => {
    const pressed = globalThis.document?.activeElement;
    const controller = new AbortController();
    running.current = controller;
    const cancelled = new Promise((_, reject) => {
      controller.signal.addEventListener('abort', () => reject(new Error('Cancelled.')), { once: true });
    });
    setBusy(true);
    setError(undefined);
    try {
      return await Promise.race([action(controller.signal), cancelled]);
    } catch (err) {
      if (mounted.current && !controller.signal.aborted) setError(err?.message || fallback);
      return undefined;
    } finally {
      if (running.current === controller) running.current = undefined;
      if (mounted.current) {
        setBusy(false);
        // A button disabled while busy lost the focus: it gets it back once
        // it is enabled again (else the screen's first focus).
        requestAnimationFrame(() => {
          const doc = globalThis.document;
          if (doc.activeElement && doc.activeElement !== doc.body) return;
          // An action that closed its screen (a playlist added) took the
          // pressed element away: the screen that follows places the focus.
          if (!mounted.current || (pressed && pressed !== doc.body && !pressed.isConnected)) return;
          if (pressed?.isConnected && !pressed.disabled) placeFocus(pressed);
          else restoreFocus();
        });
      }
    }
  }, []);

  const cancel = useCallback(() => running.current?.abort(), []);

  return { busy, error, run, setError, cancel };
}
