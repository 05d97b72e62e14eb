// WebVTT text that arrives in pieces while a conversion writes it: complete
// blocks become cues, the rest waits for the next piece, and a cue delivered
// again (a later stream of the same film repeats them) is taken once.

// "h:m:s.f" or "m:s.f": each field multiplies the running value by 60 and
// adds itself. NaN when a field is no number.
export function readCueTime(text) {
  const fields = text.split(':');
  let value = 0;
  for (const field of fields) {
    if (!/^\s*[+-]?(\d+\.?\d*|\.\d+)\s*$/.test(field)) return NaN;
    value = value * 60 + Number(field);
  }
  return value;
}

const side = (text) => {
  const trimmed = text.trim();
  const blank = trimmed.search(/\s/);
  return blank < 0 ? trimmed : trimmed.slice(0, blank);
};

// One block: its cue, or null (a header, a note, a bad time, no text).
export function parseCueBlock(block) {
  const lines = block.split('\n');
  const at = lines.findIndex((l) => l.includes('-->'));
  if (at < 0) return null;
  const [left, right = ''] = lines[at].split('-->');
  const start = readCueTime(side(left));
  const end = readCueTime(side(right));
  const text = lines.slice(at + 1).join('\n');
  if (Number.isNaN(start) || Number.isNaN(end) || text === '') return null;
  return { start, end, text };
}

export function makeCueReader() {
  let unfinished = '';
  const seen = new Set();
  return {
    // The new cues of `text`, in order.
    push(text) {
      const pieces = (unfinished + text).replace(/\r\n/g, '\n').split(/\n{2,}/);
      unfinished = pieces.pop();
      const cues = [];
      for (const block of pieces) {
        const cue = parseCueBlock(block);
        if (!cue) continue;
        const key = `${cue.start}|${cue.text}`;
        if (seen.has(key)) continue;
        seen.add(key);
        cues.push(cue);
      }
      return cues;
    },
    // The side file is complete: its last cue has no blank line after it
    // (a writer puts that before the next cue), so what waits is a block.
    finish() {
      const rest = unfinished;
      unfinished = '';
      return rest.trim() ? this.push(`${rest}\n\n`) : [];
    },
    // A new session of the same choice: its text starts afresh, the cues
    // already shown stay known.
    restart() {
      unfinished = '';
    },
    clear() {
      unfinished = '';
      seen.clear();
    },
  };
}
