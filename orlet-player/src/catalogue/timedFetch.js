// Every provider request gives up when the provider stops answering: no
// answer within the response limit, or no new piece of the body within the
// chunk limit while someone reads it.
export const NOT_ANSWERING =
  'Your provider is not answering. Check your internet connection, or try again in a few minutes.';

// The helper answers 502 with this text of its own when it could not reach
// the provider at all; a provider's own 502 is relayed with the provider's
// body. Such an answer means the provider does not answer.
const HELPER_UNREACHABLE = 'Could not reach the server: ';
const HELPER_TEXT_LIMIT = 4096;

// Whether `response` is the helper's own answer for a provider it could not
// reach. Reads a copy of a short body only, so the response stays readable.
export async function helperCouldNotReach(response) {
  if (response?.status !== 502) return false;
  const length = Number(response.headers?.get?.('content-length'));
  if (!(length > 0 && length <= HELPER_TEXT_LIMIT)) return false;
  try {
    return (await response.clone().text()).startsWith(HELPER_UNREACHABLE);
  } catch {
    return false;
  }
}

export async function timedFetch(address, responseLimit = 30000, chunkLimit = 45000) {
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, responseLimit);
  let response;
  try {
    response = await fetch(address, { signal: controller.signal });
  } catch (err) {
    clearTimeout(timer);
    if (timedOut || controller.signal.aborted) throw new Error(NOT_ANSWERING);
    throw err;
  }
  const unreachable = await helperCouldNotReach(response);
  clearTimeout(timer);
  if (unreachable) {
    response.body?.cancel().catch(() => {});
    throw new Error(NOT_ANSWERING);
  }
  if (!response.body) return response;

  const reader = response.body.getReader();
  const body = new ReadableStream({
    async pull(out) {
      let pieceTimer;
      const stalled = new Promise((_, fail) => {
        pieceTimer = setTimeout(() => {
          controller.abort();
          fail(new Error(NOT_ANSWERING));
        }, chunkLimit);
      });
      let piece;
      try {
        piece = await Promise.race([reader.read(), stalled]);
      } catch (err) {
        if (controller.signal.aborted) throw new Error(NOT_ANSWERING);
        throw err;
      } finally {
        clearTimeout(pieceTimer);
      }
      if (piece.done) out.close();
      else out.enqueue(piece.value);
    },
    cancel(reason) {
      return reader.cancel(reason);
    },
  }, { highWaterMark: 0 }); // pull only when the caller reads
  return new Response(body, {
    status: response.status,
    statusText: response.statusText,
    headers: response.headers,
  });
}
