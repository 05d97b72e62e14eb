import { useCallback, useEffect, useRef, useState } from 'react';

// Runs one asynchronous action of a screen at a time: busy while it runs,
// its failure's message kept as the error (`fallback` when the failure has
// no message). Returns what the action gave, or nothing when it failed.
export function useActionRunner() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(undefined);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const run = useCallback(async (action, fallback = 'Something went wrong.') => {
    setBusy(true);
    setError(undefined);
    try {
      return await action();
    } catch (err) {
      if (mounted.current) setError(err?.message || fallback);
      return undefined;
    } finally {
      if (mounted.current) setBusy(false);
    }
  }, []);

  return { busy, error, run, setError };
}
