// The page's side of the guide worker. There is no main-thread fall-back: a
// guide that cannot be read leaves the screens without one.
import { absoluteHelper } from './helperRoute.js';
import { createGuideWorker } from './workerFiles.js';

const DAY = 86400000;
export const GUIDE_FAILED = 'The TV guide could not be read.';

// `options` lets tests hand in a worker factory, a helper value and a clock.
export function loadGuide(address, signal, options = {}) {
  const { createWorker = createGuideWorker, helper = absoluteHelper(), now = Date.now } = options;
  return new Promise((resolve, reject) => {
    const worker = createWorker();
    const guide = new Map();
    let settled = false;
    const finish = () => {
      settled = true;
      worker.terminate();
      signal?.removeEventListener('abort', onAbort);
    };
    const onAbort = () => {
      if (settled) return;
      finish();
      reject(signal.reason ?? new Error('aborted'));
    };
    if (signal?.aborted) {
      onAbort();
      return;
    }
    signal?.addEventListener('abort', onAbort);
    worker.onmessage = (event) => {
      if (settled) return;
      const reply = event.data;
      if (reply.entries) {
        for (const [channel, programmes] of reply.entries) guide.set(channel, programmes);
        setTimeout(() => worker.postMessage('next'), 0);
        return;
      }
      finish();
      if (reply.ok) resolve(guide);
      else reject(new Error(reply.error));
    };
    worker.onerror = (event) => {
      if (settled) return;
      finish();
      reject(new Error(event.message || GUIDE_FAILED));
    };
    const t = now();
    worker.postMessage({ url: address, helper: helper || '', from: t - DAY, to: t + 2 * DAY });
  });
}
