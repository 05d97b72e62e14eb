// The catalogue worker's work: one request per worker. It loads one Xtream
// part or a whole M3U playlist (or reads one cached part), saves it, and hands
// the items over in chunks, each acknowledged by the page with "next".
import { readPart, splitByType, writePart, PARTS } from './catalogueCache.js';
import { routeThroughHelper } from './helperRoute.js';
import { loadSource } from './loadSource.js';
import { timedFetch } from './timedFetch.js';
import { XtreamClient } from './xtream.js';

export const CHUNK = 4000;
const PROGRESS_GAP = 200;

function errorText(err) {
  return err instanceof Error ? err.message : String(err);
}

async function sendChunks(items, post, nextAck) {
  for (let i = 0; i < items.length; i += CHUNK) {
    post({ items: items.slice(i, i + CHUNK) });
    await nextAck();
  }
}

async function readCached(request, post, nextAck) {
  const record = await readPart(request.sourceId, request.part);
  if (!record) {
    post({ ok: true, categories: [], saved: true, none: true });
    return;
  }
  await sendChunks(record.items ?? [], post, nextAck);
  post({ ok: true, categories: record.categories ?? [], saved: true, at: record.at, bytes: record.bytes });
}

async function load(request, post, nextAck, now) {
  const fetcher = (address) => timedFetch(routeThroughHelper(request.helper, address));
  let bytes;
  let lastPost = -Infinity;
  const onBytes = (count) => {
    bytes = count;
    const t = now();
    if (t - lastPost >= PROGRESS_GAP) {
      lastPost = t;
      post({ bytes: count });
    }
  };

  const { source } = request;
  let library;
  if (request.kind === 'xtream') {
    const client = new XtreamClient(source, fetcher, request.liveExt);
    if (request.liveExt) client.liveExt = request.liveExt;
    library = await client.loadPart(request.part, onBytes);
  } else if (request.kind === 'm3u') {
    ({ library } = await loadSource(source, fetcher, 'ts', onBytes, request.helper));
  } else {
    throw new Error(`Unknown catalogue request ${request.kind}`);
  }

  // `saved` reports what reached the cache: when a write is dropped the page
  // writes the part itself.
  let saved = false;
  if (request.save) {
    const at = now();
    if (request.kind === 'xtream') {
      saved = await writePart(source.id, request.part, {
        categories: library.categories,
        items: library.items,
        at,
        bytes,
      });
    } else {
      const parts = splitByType(library);
      const writes = await Promise.all(PARTS.map((p) => writePart(source.id, p, { ...parts[p], at, bytes })));
      saved = writes.every(Boolean);
    }
  }
  await sendChunks(library.items, post, nextAck);
  post({ ok: true, categories: library.categories, epgUrl: library.epgUrl, saved });
}

export async function runLibraryJob(request, { post, nextAck, now = Date.now }) {
  try {
    if (request?.kind === 'cached') await readCached(request, post, nextAck);
    else await load(request ?? {}, post, nextAck, now);
  } catch (err) {
    post({ ok: false, error: errorText(err) });
  }
}
