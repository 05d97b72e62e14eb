// The page's side of the catalogue worker: run one request in a worker and
// collect its chunks; when no worker can run, do the same work on the page.
import { readPart } from './catalogueCache.js';
import { absoluteHelper } from './helperRoute.js';
import { createLibraryWorker } from './workerFiles.js';

const CACHED_READ_LIMIT = 20000;

// `options` lets tests hand in a worker factory and a helper value.
export function runLibraryWorker(request, onBytes, fallback, options = {}) {
  const { createWorker = createLibraryWorker, helper = absoluteHelper() } = options;
  let worker;
  try {
    worker = createWorker();
  } catch {
    return fallback();
  }
  return new Promise((resolve, reject) => {
    const items = [];
    let settled = false;
    worker.onmessage = (event) => {
      if (settled) return;
      const reply = event.data;
      if (!('ok' in reply) && 'bytes' in reply) {
        onBytes?.(reply.bytes);
        return;
      }
      if (reply.items) {
        for (const item of reply.items) items.push(item);
        setTimeout(() => worker.postMessage('next'), 0);
        return;
      }
      settled = true;
      worker.terminate();
      if (reply.ok) {
        const { categories, epgUrl, saved, at, bytes, none } = reply;
        resolve({ categories, items, epgUrl, saved, at, bytes, none });
      } else {
        reject(new Error(reply.error));
      }
    };
    worker.onerror = (event) => {
      if (settled) return;
      settled = true;
      worker.terminate();
      event.preventDefault?.();
      Promise.resolve()
        .then(fallback)
        .then(resolve, reject);
    };
    worker.postMessage({ ...request, helper: helper || '' });
  });
}

export function loadInWorker(request, onBytes, fallback, save = true, options) {
  return runLibraryWorker({ ...request, save }, onBytes, fallback, options);
}

async function readOnPage(sourceId, part) {
  const record = await readPart(sourceId, part);
  if (!record) return { categories: [], items: [], none: true };
  return { categories: record.categories, items: record.items, saved: true, at: record.at, bytes: record.bytes };
}

// A cached part, or nothing. A read slower than 20 s counts as a miss; the
// worker then runs to its end unattended.
export async function readCachedPart(sourceId, part, options) {
  const reading = runLibraryWorker(
    { kind: 'cached', sourceId, part },
    undefined,
    () => readOnPage(sourceId, part),
    options,
  ).catch(() => undefined);
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(undefined), CACHED_READ_LIMIT);
  });
  const result = await Promise.race([reading, late]);
  clearTimeout(timer);
  if (!result || result.none) return undefined;
  return { categories: result.categories, items: result.items, at: result.at ?? 0, bytes: result.bytes };
}
