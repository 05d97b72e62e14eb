// Subtitles found online through the account service's subtitle function:
// the query built from a title, the languages offered, and the parsing of the
// SubRip or WebVTT text that comes back. Also the names of codec strings.
import { TitleNormalizer } from '../text/titleNormalizer.js';

// Code shown, codes sent.
export const ONLINE_LANGUAGES = [
  ['en', ['en']],
  ['fr', ['fr']],
  ['es', ['es']],
  ['pt', ['pt-pt', 'pt-br']],
  ['de', ['de']],
  ['it', ['it']],
  ['nl', ['nl']],
  ['ar', ['ar']],
  ['tr', ['tr']],
  ['pl', ['pl']],
  ['ru', ['ru']],
  ['zh', ['zh-cn', 'zh-tw']],
];
const CODES_SENT = new Map(ONLINE_LANGUAGES);

const EPISODE_FORM = /^(.*) · S(\d+) E(\d+)$/;

export function subtitleQuery(title, tmdb, normalizer = TitleNormalizer) {
  const trimmed = String(title ?? '').trim();
  const episode = EPISODE_FORM.exec(trimmed);
  const parsed = normalizer.titleName(episode ? episode[1] : trimmed);
  const cleaned = parsed.title;
  const withoutBrackets = cleaned
    .replace(/\s*(\([^)]*\)|\[[^\]]*\])\s*/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
  const out = { query: withoutBrackets || cleaned };
  if (episode) {
    out.season = Number(episode[2]);
    out.episode = Number(episode[3]);
  } else if (parsed.year !== undefined) {
    out.year = Number(parsed.year);
  }
  if (tmdb !== undefined && tmdb !== null && tmdb !== '') out.tmdb = tmdb;
  return out;
}

// The language choices: the last one used, the browser's languages, then
// the table's order; each once and only codes of the table.
export function onlineLanguages(last, browserLanguages, languageName) {
  const candidates = [last, ...(browserLanguages ?? []).map((l) => String(l).slice(0, 2).toLowerCase()), ...CODES_SENT.keys()];
  const out = [];
  for (const code of candidates) {
    if (!CODES_SENT.has(code) || out.some((o) => o.code === code)) continue;
    out.push({ code, codes: CODES_SENT.get(code), label: languageName(code) ?? code });
  }
  return out;
}

// The online-subtitle helper of one film or episode.
export function makeOnlineSubtitles(account, title, tmdb) {
  const query = subtitleQuery(title, tmdb);
  return {
    query,
    find: (codes) => account.findSubtitles(query, codes),
    text: (id) => account.subtitleText(id),
  };
}

const SRT_TIME = /^(?:(\d+):)?(\d{1,2}):(\d{1,2})[.,](\d{1,3})$/;

export function readSrtTime(text) {
  const m = SRT_TIME.exec(text.trim());
  if (!m) return NaN;
  const [, h = '0', min, sec, frac] = m;
  return Number(h) * 3600 + Number(min) * 60 + Number(sec) + Number(frac.padEnd(3, '0')) / 1000;
}

const KEPT_TAG = /^<\/?[ibu]>$/i;

function cleanCueText(lines) {
  return lines
    .join('\n')
    .replace(/\{\\[^}]*\}/g, '')
    .replace(/<[^>]*>/g, (tag) => (KEPT_TAG.test(tag) ? tag : ''))
    .trim();
}

export function parseSrt(text) {
  const body = String(text ?? '')
    .replace(/^\uFEFF/, '')
    .replace(/\r\n?/g, '\n');
  const cues = [];
  for (const block of body.split(/\n\s*\n/)) {
    const lines = block.split('\n');
    const at = lines.findIndex((l) => l.includes('-->'));
    if (at < 0) continue;
    const line = lines[at];
    const arrow = line.indexOf('-->');
    const start = readSrtTime(line.slice(0, arrow));
    const end = readSrtTime(line.slice(arrow + 3).trim().split(/\s+/)[0] ?? '');
    const cueText = cleanCueText(lines.slice(at + 1));
    if (Number.isNaN(start) || Number.isNaN(end) || !(end > start) || !cueText) continue;
    cues.push({ start, end, text: cueText });
  }
  return cues;
}

export function codecNames(codecs) {
  return String(codecs ?? '')
    .split(',')
    .map((c) => c.trim())
    .filter(Boolean)
    .map((code) => {
      if (code.startsWith('avc')) return 'H.264';
      if (code.startsWith('hvc') || code.startsWith('hev')) return 'HEVC (H.265)';
      if (code.startsWith('mp4a')) return 'AAC';
      if (code.startsWith('ac-3')) return 'Dolby Digital';
      if (code.startsWith('ec-3')) return 'Dolby Digital Plus';
      if (code === 'flac') return 'FLAC';
      return code;
    })
    .join(' · ');
}
