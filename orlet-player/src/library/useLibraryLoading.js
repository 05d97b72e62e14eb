// The shell's side of library loading: one job per active playlist and
// retry; a replaced or unmounted job changes no state. While an error is
// shown, the page coming back into view or the network coming back retries.
import { useCallback, useEffect, useRef, useState } from 'react';
import { startLibraryLoad } from './libraryLoading.js';

// `options.takeHandOver` and `options.deps` are handed to the job.
export function useLibraryLoading(source, options = {}) {
  const key = sourceKey(source);
  // { key, value }: the library with the playlist it belongs to.
  const [loadedFor, setLoadedFor] = useState(undefined);
  const [error, setError] = useState(undefined);
  const [progress, setProgress] = useState(undefined);
  const [guide, setGuide] = useState(() => new Map());
  const [attempt, setAttempt] = useState(0);
  const optionsRef = useRef(options);
  optionsRef.current = options;

  const retry = useCallback(() => setAttempt((n) => n + 1), []);

  useEffect(() => {
    if (!source) {
      setLoadedFor(undefined);
      setError(undefined);
      setProgress(undefined);
      setGuide(new Map());
      return undefined;
    }
    const { takeHandOver, deps } = optionsRef.current;
    return startLibraryLoad(
      source,
      { loaded: (value) => setLoadedFor(value === undefined ? undefined : { key, value }), error: setError, progress: setProgress, guide: setGuide },
      { takeHandOver, deps },
    );
    // A job belongs to one playlist (by its content) and one attempt.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, attempt]);

  useEffect(() => {
    if (!error) return undefined;
    const doc = globalThis.document;
    const visible = () => doc?.visibilityState !== 'hidden';
    const onVisibility = () => visible() && retry();
    const onOnline = () => visible() && retry();
    doc?.addEventListener('visibilitychange', onVisibility);
    globalThis.addEventListener?.('online', onOnline);
    return () => {
      doc?.removeEventListener('visibilitychange', onVisibility);
      globalThis.removeEventListener?.('online', onOnline);
    };
  }, [error, retry]);

  // The library of the playlist shown before is not this one's, also in the
  // render before its job starts: the screen would take it for loaded (and
  // place the first focus while only the loading mark follows).
  const loaded = loadedFor?.key === key ? loadedFor.value : undefined;
  return { loaded, error, progress, guide, retry };
}

// A playlist's loading depends on what it is, not on the object that holds
// it: a record saved again with the same playlist keeps the running job.
function sourceKey(source) {
  if (!source) return '';
  const { text: _text, name: _name, ...rest } = source;
  return JSON.stringify(rest, Object.keys(rest).sort());
}
