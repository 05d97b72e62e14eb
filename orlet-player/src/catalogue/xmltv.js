// XMLTV programme guides: the programme entries only, read with a linear scan
// so that a file with unclosed tags cannot make the search quadratic.

const OPEN = '<programme';
const CLOSE = '</programme>';
const TIME = /^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})?\s*(?:([+-])(\d{2})(\d{2}))?/;
const CDATA = /<!\[CDATA\[([\s\S]*?)\]\]>/g;
const WORD_CHAR = /\w/;

// Milliseconds since 1970, or NaN when the text is no XMLTV time.
export function parseXmltvTime(text) {
  const m = TIME.exec(String(text).trim());
  if (!m) return NaN;
  const utc = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], m[6] ? +m[6] : 0);
  const offset = m[7] ? (m[7] === '-' ? -1 : 1) * (+m[8] * 60 + +m[9]) : 0;
  return utc - offset * 60000;
}

// CDATA unwrapped, then the named entities, "&amp;" last so that an escaped
// entity decodes one level only. Numeric references stay as they are.
export function decodeXmlText(text) {
  return text
    .replace(CDATA, '$1')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'")
    .replace(/&amp;/g, '&');
}

// XML allows either quote around a value and blanks around the "=".
const attributePattern = (name) => new RegExp(`(?:^|\\s)${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)')`);
const ATTRIBUTES = {
  channel: attributePattern('channel'),
  start: attributePattern('start'),
  stop: attributePattern('stop'),
};

function attribute(attrs, name) {
  const m = ATTRIBUTES[name].exec(attrs);
  return m ? (m[1] ?? m[2]) : undefined;
}

// A programme without a stop time runs until the channel's next programme
// begins; the channel's last one has no known end and is dropped. `list` is
// sorted by start.
function endOpenProgrammes(list) {
  if (!list.some((p) => p.stop === undefined)) return list;
  let sameStart; // the start of the programmes being walked
  let nextStart; // the first later start
  const kept = [];
  for (let i = list.length - 1; i >= 0; i--) {
    const p = list[i];
    if (sameStart === undefined || p.start < sameStart) {
      nextStart = sameStart;
      sameStart = p.start;
    }
    if (p.stop === undefined) {
      if (nextStart === undefined) continue;
      p.stop = nextStart;
    }
    kept.push(p);
  }
  return kept.reverse();
}

// The content of the first element `name` in `body`, or undefined: the first
// opening tag decides, because no later one can find a ">" or a closing tag
// that the first one did not find.
function firstElement(body, name) {
  const open = `<${name}`;
  const close = `</${name}>`;
  for (let from = 0; ; ) {
    const at = body.indexOf(open, from);
    if (at < 0) return undefined;
    const afterName = at + open.length;
    if (afterName < body.length && WORD_CHAR.test(body[afterName])) {
      from = at + 1;
      continue;
    }
    const tagEnd = body.indexOf('>', afterName);
    if (tagEnd < 0) return undefined;
    const end = body.indexOf(close, tagEnd + 1);
    return end < 0 ? undefined : body.slice(tagEnd + 1, end);
  }
}

export function parseXmltv(text) {
  const guide = new Map();
  let from = 0;
  for (;;) {
    const at = text.indexOf(OPEN, from);
    if (at < 0) break;
    const afterName = at + OPEN.length;
    if (afterName < text.length && WORD_CHAR.test(text[afterName])) {
      from = at + 1;
      continue;
    }
    const tagEnd = text.indexOf('>', afterName);
    if (tagEnd < 0) break;
    const close = text.indexOf(CLOSE, tagEnd + 1);
    if (close < 0) break; // no later entry can be complete either
    from = close + CLOSE.length;
    const attrs = text.slice(afterName, tagEnd);
    const channel = attribute(attrs, 'channel');
    if (!channel) continue;
    const start = parseXmltvTime(attribute(attrs, 'start') ?? '');
    const stopText = attribute(attrs, 'stop');
    const stop = stopText === undefined ? undefined : parseXmltvTime(stopText);
    if (Number.isNaN(start) || Number.isNaN(stop)) continue;
    const body = text.slice(tagEnd + 1, close);
    const title = firstElement(body, 'title');
    const desc = firstElement(body, 'desc');
    const programme = { channel, start, stop, title: title !== undefined ? decodeXmlText(title).trim() : '' };
    const d = desc !== undefined ? decodeXmlText(desc).trim() : '';
    if (d) programme.desc = d;
    const list = guide.get(channel);
    if (list) list.push(programme);
    else guide.set(channel, [programme]);
  }
  for (const [channel, list] of guide) {
    list.sort((a, b) => a.start - b.start);
    const ended = endOpenProgrammes(list);
    if (ended.length) guide.set(channel, ended);
    else guide.delete(channel);
  }
  return guide;
}

export async function downloadGuide(address, fetcher) {
  const response = await fetcher(address);
  if (!response.ok) throw new Error(`Could not download the TV guide (${response.status}).`);
  let text;
  if (/\.gz(\?|$)/.test(address) && typeof DecompressionStream === 'function' && response.body) {
    text = await new Response(response.body.pipeThrough(new DecompressionStream('gzip'))).text();
  } else {
    text = await response.text();
  }
  return parseXmltv(text);
}
