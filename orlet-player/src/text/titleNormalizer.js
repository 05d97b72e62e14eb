// Display forms of provider names. Providers write for old set-top boxes:
// shouted capitals, country and quality tags, emoji and box-drawing bars,
// years glued to titles. The catalogue keeps the raw names; screens call these
// whenever they show one.

const BAR_LOOKALIKES = /[\u2503\u2502\uFF5C]/g;
// Other and modifier symbols, private use and format characters, bullets,
// variation selectors and the keycap mark.
const SYMBOL_RUN = /[\p{So}\p{Sk}\p{Co}\p{Cf}\u2022\u2023\u2043\u2219\uFE0E\uFE0F\u20E3]+/gu;
const JOINERS = new Set(['\u200C', '\u200D']);
const BLANK_RUN = /\s+/g;
const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;
const KEEP_LEADING = /^[#$&'"\u2018\u201C][\p{L}\p{N}]/u;
const LEADING_JUNK = /^[^\p{L}\p{N}[(|+]+/u;
// Combining marks stay too: cutting a trailing vowel sign would change the
// word in scripts that write vowels as marks.
// Tried only where a run of junk begins, so that a long run inside the text
// costs its length once rather than once per character.
const TRAILING_JUNK = /(?<![^\p{L}\p{N}\p{M}.!?)\]+'\u2019])[^\p{L}\p{N}\p{M}.!?)\]+'\u2019]+$/u;
const WORD = /[\p{L}\p{N}\p{M}]+/gu;

const QUALITY = 'HD|FHD|UHD|SD|4K|8K|HEVC|H264|H\\.264|H265|H\\.265|HDR|(?:25|30|50|60) ?FPS';
const QUALITY_WORD = new RegExp(`^(?:${QUALITY})$`, 'i');
// The separator run is tried only where it begins (see TRAILING_JUNK).
const TRAILING_QUALITY = new RegExp(
  `(?:(?<![\\s\\-\u2013\u2014|_/])[\\s\\-\u2013\u2014|_/]+[[(]?|[[(])(${QUALITY})[\\])]?$`,
  'i',
);

const TAG = new RegExp(
  '^(?:' +
    [
      '\\[[^\\]]{1,12}\\]',
      '\\([A-Za-z]{2,4}\\)',
      '\\|[^|]{1,8}\\|',
      '[A-Z0-9+]{2,4}\\s*\\|',
      '(?:[A-Z]{2}|VIP|HD|FHD|UHD|SD|4K|8K)\\s*(?::|\\s[-\u2013\u2014]\\s)',
      'VIP\\s',
    ].join('|') +
    ')\\s*',
  'u',
);
const TAG_PUNCTUATION = /[[\]()|:\-\u2013\u2014\s]+/g;

const FIXED_CASINGS = new Map(
  [
    'FIFA', 'UEFA', 'CAF', 'AFC', 'UFC', 'NBA', 'NFL', 'NHL', 'MLB', 'WWE', 'PGA', 'ATP', 'WTA',
    'NASCAR', 'EPL', 'PPV', 'VIP', 'VOD', 'TV', 'HD', 'FHD', 'UHD', 'SD', 'HDR', 'HEVC', 'BBC',
    'ITV', 'CNN', 'ESPN', 'HBO', 'MBC', 'RMC', 'TNT', 'AMC', 'NBC', 'CBS', 'ABC', 'MTV', 'DAZN',
    'AXN', 'IFC', 'RAI', 'ARD', 'ORF', 'OSN', 'SIC', 'TVI', 'LCI', 'ATV', 'TVE', 'RTVE', 'ERT',
    'RTE', 'OCS', 'SAT', 'KSA', 'UAE', 'USA', 'UK', 'WC', 'AD',
  ]
    .map((w) => [w, w])
    .concat([
      ['BEIN', 'beIN'],
      ['MOTOGP', 'MotoGP'],
    ]),
);
const SMALL_WORDS = new Set([
  'of', 'the', 'and', 'at', 'by', 'for', 'in', 'on', 'or', 'to', 'vs', 'de', 'del', 'des', 'du',
  'la', 'le', 'les', 'et', 'en', 'au', 'aux',
]);
const TITLES_OF_ADDRESS = new Set(['MR', 'MRS', 'MS', 'DR', 'ST', 'JR', 'SR']);
const VOWEL =
  /[AEIOUY\u00C0-\u00C6\u00C8-\u00CF\u00D2-\u00D6\u00D8-\u00DD\u0100\u0102\u0104\u0112\u0114\u0116\u0118\u011A\u0128\u012A\u012C\u012E\u0130\u014C\u014E\u0150\u0152\u0168\u016A\u016C\u016E\u0170\u0172\u0178\u0391\u0395\u0397\u0399\u039F\u03A5\u03A9\u0386\u0388\u0389\u038A\u038C\u038E\u038F\u0410\u0415\u0401\u0418\u041E\u0423\u042B\u042D\u042E\u042F\u0406\u0407\u0404]/u;
const CONTRACTION_TAILS = new Set(['S', 'T', 'D', 'M', 'LL', 'RE', 'VE']);
const ROMAN = /^(?=[XIV])X{0,3}(?:IX|IV|V?I{0,3})$/;
const ORDINAL = /^(\p{N}+)(ST|ND|RD|TH)$/u;
const SMALL_LETTER = /\p{Ll}/u;
const CAPITAL = /\p{Lu}/u;
const DIGIT = /\p{N}/u;
const ALL_DIGITS = /^\p{N}+$/u;
const APOSTROPHES = new Set(["'", '\u2019']);
const SEPARATED_YEAR = /(?:[-\u2013\u2014|]\s*[[(]?|[[(])((?:19|20)\d\d)[\])]?$/;
const PLAIN_YEAR = /\s((?:19|20)\d\d)$/;
const ARABIC = /^\p{Script=Arabic}/u;
const GREEK = /\p{Script=Greek}/u;
const MARKS = /\p{M}/gu;

const codePoints = (text) => Array.from(text);

function dropLeadingJunk(text) {
  return KEEP_LEADING.test(text) ? text : text.replace(LEADING_JUNK, '');
}

function clean(text) {
  return dropLeadingJunk(
    text
      .replace(BAR_LOOKALIKES, '|')
      .replace(SYMBOL_RUN, (run) => (JOINERS.has(run) ? run : ' '))
      .replace(BLANK_RUN, ' '),
  );
}

const dropTrailingJunk = (text) => text.replace(TRAILING_JUNK, '');
const qualityText = (text) => text.toUpperCase().replace(' ', '');

// The name with up to three leading tags and up to two trailing quality
// words taken off.
function splitTags(text, qualityInFront, trailingQuality) {
  let name = clean(text);
  let tag;
  let quality;
  for (let round = 0; round < 3; round++) {
    const m = TAG.exec(name);
    if (!m) break;
    const rest = dropLeadingJunk(name.slice(m[0].length));
    if (!LETTER_OR_DIGIT.test(rest)) break;
    const found = m[0].replace(TAG_PUNCTUATION, ' ').trim().toUpperCase();
    if (qualityInFront && QUALITY_WORD.test(found)) {
      if (quality === undefined) quality = qualityText(found);
    } else if (tag === undefined) {
      tag = found;
    } else {
      break; // a second plain tag stays in the name
    }
    name = rest;
  }
  name = dropTrailingJunk(name);
  if (trailingQuality) {
    let trailing;
    for (let round = 0; round < 2; round++) {
      const m = TRAILING_QUALITY.exec(name);
      if (!m) break;
      const before = name.slice(0, m.index);
      if (!LETTER_OR_DIGIT.test(before)) break;
      trailing = qualityText(m[1]);
      name = dropTrailingJunk(before);
    }
    if (quality === undefined) quality = trailing;
  }
  return { name, tag: tag || undefined, quality };
}

function shouts(text) {
  let capitals = 0;
  let small = 0;
  for (const ch of text) {
    const c = ch.codePointAt(0);
    if (c >= 65 && c <= 90) capitals++;
    else if (c >= 97 && c <= 122) small++;
    else if (c >= 0xc0) {
      if (CAPITAL.test(ch)) capitals++;
      else if (SMALL_LETTER.test(ch)) small++;
    }
  }
  const counted = capitals + small;
  return counted >= 4 && capitals >= 0.7 * counted;
}

// The character that ends at index `end` (exclusive), a whole code point.
function charBefore(text, end) {
  const c = text.charCodeAt(end - 1);
  if (c >= 0xdc00 && c <= 0xdfff && end >= 2) return text.slice(end - 2, end);
  return text.charAt(end - 1);
}

// A word right after an apostrophe that follows another word: "T" in DON'T.
function isContractionTail(words, i, text) {
  if (i === 0) return false;
  const at = words[i].index;
  if (!APOSTROPHES.has(text.charAt(at - 1))) return false;
  const prev = words[i - 1];
  if (prev.index + prev[0].length !== at - 1) return false;
  const prevLength = codePoints(prev[0]).length;
  return prevLength >= 2 || (prevLength === 1 && CONTRACTION_TAILS.has(words[i][0].toUpperCase()));
}

function isMidSentence(words, i, text) {
  if (i === 0) return false;
  let k = words[i].index;
  if (k === 0 || !/\s/.test(text.charAt(k - 1))) return false;
  while (k > 0 && /\s/.test(text.charAt(k - 1))) k--;
  if (k === 0) return false;
  return /[\p{L}\p{N},&]/u.test(charBefore(text, k));
}

function smartCase(text) {
  if (!shouts(text)) return text;
  const turkish = text.includes('\u0130');
  const lower = (s) => (turkish ? s.replace(/I/g, '\u0131').replace(/\u0130/g, 'i') : s).toLowerCase();
  const words = [...text.matchAll(WORD)];
  // Letters and digits occur only inside words: from this word on, none
  // follows a word's end.
  let lastWithLetter = words.length;
  while (lastWithLetter > 0 && !LETTER_OR_DIGIT.test(words[lastWithLetter - 1][0])) lastWithLetter--;
  lastWithLetter--;
  let out = '';
  let pos = 0;
  words.forEach((m, i) => {
    const word = m[0];
    out += text.slice(pos, m.index);
    pos = m.index + word.length;
    out += caseWord(word, i);
  });
  return out + text.slice(pos);

  function caseWord(word, i) {
    const hasSmall = SMALL_LETTER.test(word);
    if (!hasSmall && isContractionTail(words, i, text)) return lower(word);
    let mid = isMidSentence(words, i, text);
    if (i >= lastWithLetter) {
      mid = false;
      if (
        codePoints(word).length === 2 &&
        !DIGIT.test(word) &&
        i > 0 &&
        ALL_DIGITS.test(words[i - 1][0])
      ) {
        return word; // a country code after a channel number
      }
    }
    if (hasSmall) return word;
    if (DIGIT.test(word)) {
      const ordinal = ORDINAL.exec(word);
      return ordinal ? ordinal[1] + ordinal[2].toLowerCase() : word;
    }
    if (FIXED_CASINGS.has(word)) return FIXED_CASINGS.get(word);
    if (ROMAN.test(word)) return word;
    const length = codePoints(word).length;
    if (mid && length <= 4 && SMALL_WORDS.has(lower(word))) return lower(word);
    if (length <= 5 && !VOWEL.test(word) && !TITLES_OF_ADDRESS.has(word)) return word;
    const first = String.fromCodePoint(word.codePointAt(0));
    return first + lower(word.slice(first.length));
  }
}

function display(name, raw) {
  const cased = smartCase(name);
  return LETTER_OR_DIGIT.test(cased) ? cased : raw.trim();
}

const asText = (raw) => (raw === undefined || raw === null ? '' : String(raw));

function finishInitials(text) {
  const upper = text.toUpperCase();
  if (!GREEK.test(upper)) return upper;
  return upper.normalize('NFD').replace(MARKS, '').normalize('NFC');
}

// `clock` gives the time in milliseconds; the latest plain year a title may
// carry is fixed from it when the normaliser is made (at page load).
export function makeTitleNormalizer(clock = Date.now) {
  const latestPlainYear = new Date(clock()).getFullYear() + 1;

  function channelName(rawName, groupPrefix) {
    const raw = asText(rawName);
    const { name, tag, quality } = splitTags(raw, true, true);
    const out = { name: display(name, raw), raw };
    const prefix = groupPrefix === undefined || groupPrefix === null ? undefined : String(groupPrefix).trim().toUpperCase();
    if (tag !== undefined && tag !== prefix) out.tag = tag;
    if (quality !== undefined) out.quality = quality;
    return out;
  }

  function titleName(rawName) {
    const raw = asText(rawName);
    let { name, tag, quality } = splitTags(raw, true, false);
    let year;
    let m = SEPARATED_YEAR.exec(name);
    if (!m) {
      m = PLAIN_YEAR.exec(name);
      if (m && Number(m[1]) > latestPlainYear) m = null;
    }
    if (m) {
      const before = dropTrailingJunk(name.slice(0, m.index));
      if (LETTER_OR_DIGIT.test(before)) {
        name = before;
        year = m[1];
      }
    }
    const out = { title: display(name, raw), raw };
    if (tag !== undefined) out.tag = tag;
    if (year !== undefined) out.year = year;
    if (quality !== undefined) out.quality = quality;
    return out;
  }

  function groupName(rawName) {
    const raw = asText(rawName);
    const { name, tag } = splitTags(raw, false, false);
    const out = { name: display(name, raw) };
    if (tag !== undefined) out.prefix = tag;
    return out;
  }

  function initials(rawName) {
    const { name } = splitTags(asText(rawName), true, true);
    const words = [...name.matchAll(WORD)];
    if (words.length === 0) return '';
    if (DIGIT.test(words[0][0])) return finishInitials(codePoints(words[0][0]).slice(0, 2).join(''));
    let first;
    for (let i = 0; i < words.length; i++) {
      const word = words[i][0];
      if (!/^\p{L}/u.test(word) || isContractionTail(words, i, name)) continue;
      const chars = codePoints(word);
      if (first === undefined) {
        if (ARABIC.test(word)) {
          const body = chars.length > 3 && word.startsWith('\u0627\u0644') ? chars.slice(2) : chars;
          return finishInitials(body[0]);
        }
        first = chars;
        continue;
      }
      if (chars.length <= 4 && SMALL_WORDS.has(word.toLowerCase())) continue;
      return finishInitials(first[0] + chars[0]);
    }
    if (first === undefined) return '';
    return finishInitials(first[0] + (first[1] ?? ''));
  }

  function programmeNowNext(list, time = clock()) {
    if (!list) return { now: undefined, next: undefined };
    const i = list.findIndex((p) => p.start <= time && time < p.stop);
    if (i >= 0) return { now: list[i], next: list[i + 1] };
    return { now: undefined, next: list.find((p) => p.start > time) };
  }

  return { channelName, titleName, groupName, initials, programmeNowNext };
}

export const TitleNormalizer = makeTitleNormalizer();
