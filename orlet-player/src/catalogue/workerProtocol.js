// The worker side of both loader protocols: a worker serves one request; each
// chunk it sends waits for the page's "next" before the next one goes out.
export function serveOneRequest(scope, job) {
  let started = false;
  let credits = 0;
  let waiting = null;
  const nextAck = () =>
    new Promise((resolve) => {
      if (credits > 0) {
        credits--;
        resolve();
      } else {
        waiting = resolve;
      }
    });
  scope.onmessage = (event) => {
    if (event.data === 'next') {
      if (waiting) {
        const go = waiting;
        waiting = null;
        go();
      } else {
        credits++;
      }
      return;
    }
    if (started) return;
    started = true;
    job(event.data, { post: (message) => scope.postMessage(message), nextAck });
  };
}
