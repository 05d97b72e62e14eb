// The guide worker's work: download and parse one XMLTV guide and hand over
// each channel's programmes inside the time window, in chunks acknowledged by
// the page with "next".
import { routeThroughHelper } from './helperRoute.js';
import { downloadGuide } from './xmltv.js';

export const GUIDE_CHUNK = 1500;

export function guideWindow(guide, from, to) {
  const pairs = [];
  for (const [channel, programmes] of guide) {
    const kept = programmes.filter((p) => p.stop > from && p.start < to);
    if (kept.length) pairs.push([channel, kept]);
  }
  return pairs;
}

export async function runGuideJob(request, { post, nextAck, fetcher = (a) => fetch(a) }) {
  try {
    const { url, helper, from, to } = request;
    const guide = await downloadGuide(url, (address) => fetcher(routeThroughHelper(helper, address)));
    const pairs = guideWindow(guide, from, to);
    for (let i = 0; i < pairs.length; i += GUIDE_CHUNK) {
      post({ entries: pairs.slice(i, i + GUIDE_CHUNK) });
      await nextAck();
    }
    post({ ok: true });
  } catch (err) {
    post({ ok: false, error: err instanceof Error ? err.message : String(err) });
  }
}
