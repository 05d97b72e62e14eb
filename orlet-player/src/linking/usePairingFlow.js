import { useCallback, useEffect, useRef, useState } from 'react';
import { startPairing } from './pairingCycle.js';

// The pairing cycle of one screen: a new run whenever the account service,
// the mode or the attempt changes; `again` starts a new attempt (a new code)
// at once. The run ends when the screen goes.
export function usePairingFlow(account, mode, onAdded) {
  const [state, setState] = useState({ status: 'loading', code: undefined, notAnswering: false });
  const [attempt, setAttempt] = useState(0);
  const added = useRef(onAdded);
  added.current = onAdded;

  useEffect(
    () =>
      startPairing({
        account,
        mode,
        onState: setState,
        onAdded: () => added.current?.(),
      }),
    [account, mode, attempt],
  );

  const again = useCallback(() => setAttempt((n) => n + 1), []);
  return { code: state.code, status: state.status, notAnswering: state.notAnswering, again };
}
