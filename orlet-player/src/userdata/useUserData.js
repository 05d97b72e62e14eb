// The signed-in shell's record and its synchronisation: loaded for the user
// when the shell mounts, saved after every change, pulled, polled and pushed.
import { useCallback, useEffect, useRef, useState } from 'react';
import { UserDataSync } from './sync.js';
import { loadUserData, saveUserData } from './userData.js';

// `options.clock` and `options.page` replace the timers and the page events
// (tests).
export function useUserData(account, userId, store, options = {}) {
  const [record, setRecordState] = useState(() => loadUserData(store, userId));
  const [flags, setFlags] = useState({ synced: false, firstPullDone: false });
  const current = useRef(record);
  const saved = useRef(record);
  const syncRef = useRef(undefined);

  const update = useCallback((change) => {
    setRecordState((previous) => (typeof change === 'function' ? change(previous) : change));
  }, []);

  useEffect(() => {
    const sync = new UserDataSync({
      account,
      getRecord: () => current.current,
      setRecord: update,
      onFlags: setFlags,
      clock: options.clock,
      page: options.page,
    });
    syncRef.current = sync;
    sync.start();
    return () => {
      sync.stop();
      if (syncRef.current === sync) syncRef.current = undefined;
    };
    // The clock and page are fixed for the shell's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [account, userId, update]);

  useEffect(() => {
    const previous = saved.current;
    current.current = record;
    if (previous === record) return;
    saved.current = record;
    saveUserData(store, record);
    syncRef.current?.recordChanged(previous, record);
  }, [record, store]);

  const setPlayerOpen = useCallback((open) => syncRef.current?.setPlayerOpen(open), []);
  const pullNow = useCallback(() => syncRef.current?.pullNow(), []);

  return { record, update, synced: flags.synced, firstPullDone: flags.firstPullDone, setPlayerOpen, pullNow };
}
