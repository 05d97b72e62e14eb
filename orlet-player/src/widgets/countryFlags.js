// The country of a channel group, from its name or its provider prefix, for
// the flag beside it. Names may be English, French or native, in any case
// and with accents.
export { flagImage } from './flagImages.js';

const table = (spec) =>
  new Map(spec.split(';').flatMap((group) => {
    const [code, names] = group.split(':');
    return names.split(',').map((name) => [name, code]);
  }));

// In this order: the keys that contain a blank are tried in it (see countryOf).
export const COUNTRY_NAMES = table(
  'MA:MOROCCO,MAROC;DZ:ALGERIA,ALGERIE;TN:TUNISIA,TUNISIE;LY:LIBYA;EG:EGYPT,EGYPTE;' +
    'SA:SAUDI ARABIA,KSA,ARABIE SAOUDITE;AE:UAE,EMIRATES,UNITED ARAB EMIRATES;QA:QATAR;KW:KUWAIT;' +
    'BH:BAHRAIN;OM:OMAN;YE:YEMEN;IQ:IRAQ;SY:SYRIA;LB:LEBANON,LIBAN;JO:JORDAN;PS:PALESTINE;SD:SUDAN;' +
    'MR:MAURITANIA;FR:FRANCE;BE:BELGIUM,BELGIQUE;CH:SWITZERLAND,SUISSE;LU:LUXEMBOURG;' +
    'NL:NETHERLANDS,HOLLAND,PAYS BAS;DE:GERMANY,ALLEMAGNE,DEUTSCHLAND;AT:AUSTRIA;IT:ITALY,ITALIE,ITALIA;' +
    'ES:SPAIN,ESPAGNE,ESPANA;PT:PORTUGAL;GB:UNITED KINGDOM,UK,ENGLAND,GREAT BRITAIN,SCOTLAND;' +
    'IE:IRELAND,IRLANDE;SE:SWEDEN;NO:NORWAY;DK:DENMARK;FI:FINLAND;IS:ICELAND;PL:POLAND,POLOGNE;' +
    'CZ:CZECH;SK:SLOVAKIA;HU:HUNGARY;RO:ROMANIA,ROUMANIE;BG:BULGARIA;GR:GREECE,GRECE;CY:CYPRUS;' +
    'TR:TURKEY,TURQUIE,TURKIYE;AL:ALBANIA;RS:SERBIA;HR:CROATIA;BA:BOSNIA;SI:SLOVENIA;MK:MACEDONIA;' +
    'ME:MONTENEGRO;XK:KOSOVO;RU:RUSSIA,RUSSIE;UA:UKRAINE;BY:BELARUS;AM:ARMENIA;GE:GEORGIA;' +
    'AZ:AZERBAIJAN;KZ:KAZAKHSTAN;US:UNITED STATES,USA,ETATS UNIS;CA:CANADA;MX:MEXICO,MEXIQUE;' +
    'BR:BRAZIL,BRESIL,BRASIL;AR:ARGENTINA,ARGENTINE;CL:CHILE;CO:COLOMBIA;PE:PERU;VE:VENEZUELA;' +
    'UY:URUGUAY;PY:PARAGUAY;EC:ECUADOR;BO:BOLIVIA;DO:DOMINICAN REPUBLIC;CU:CUBA;HT:HAITI;JM:JAMAICA;' +
    'PR:PUERTO RICO;IN:INDIA,INDE;PK:PAKISTAN;BD:BANGLADESH;LK:SRI LANKA;NP:NEPAL;AF:AFGHANISTAN;' +
    'IR:IRAN;IL:ISRAEL;CN:CHINA,CHINE;JP:JAPAN,JAPON;KR:KOREA,SOUTH KOREA;TW:TAIWAN;HK:HONG KONG;' +
    'TH:THAILAND;VN:VIETNAM;PH:PHILIPPINES;ID:INDONESIA;MY:MALAYSIA;SG:SINGAPORE;AU:AUSTRALIA,AUSTRALIE;' +
    'NZ:NEW ZEALAND;SN:SENEGAL;CI:IVORY COAST,COTE D IVOIRE;CM:CAMEROON,CAMEROUN;NG:NIGERIA;GH:GHANA;' +
    'ML:MALI;CG:CONGO;ZA:SOUTH AFRICA,AFRIQUE DU SUD;KE:KENYA;ET:ETHIOPIA;SO:SOMALIA;GN:GUINEA;' +
    'BJ:BENIN;TG:TOGO;GA:GABON',
);

export const LANGUAGE_NAMES = table(
  'FR:FRENCH,FRANCAIS;GB:ENGLISH,ANGLAIS;DE:GERMAN,DEUTSCH;ES:SPANISH,ESPANOL;IT:ITALIAN,ITALIANO;' +
    'PT:PORTUGUESE,PORTUGUES;NL:DUTCH;TR:TURKISH,TURK;GR:GREEK;PL:POLISH;RU:RUSSIAN;CN:CHINESE;' +
    'JP:JAPANESE;KR:KOREAN;IN:HINDI,TAMIL;IR:PERSIAN,FARSI;IL:HEBREW;SE:SWEDISH;NO:NORWEGIAN;' +
    'DK:DANISH;FI:FINNISH;RO:ROMANIAN;BG:BULGARIAN;HU:HUNGARIAN;CZ:CZECH;RS:SERBIAN;HR:CROATIAN;' +
    'AL:ALBANIAN;AM:ARMENIAN;MY:MALASIA,MALAISIE,MALAYSIAN;TH:THAI;VN:VIETNAMESE;PH:FILIPINO;' +
    'ID:INDONESIAN;PK:URDU;BD:BENGALI',
);

// Provider prefixes that name a language, a quality or a package, not a country.
export const NO_FLAG_PREFIXES = new Set(
  'AR EN VIP HD FHD UHD SD PPV VOD OSN BEIN MBC ART SPORT SPORTS KIDS NEWS MUSIC ADULT XXX LATINO AFRICA ASIA EUROPE ARABIC ISLAMIC MULTI INT WORLD'.split(
    ' ',
  ),
);

export const PREFIX_ALIASES = new Map([
  ['UK', 'GB'],
  ['EL', 'GR'],
  ['KSA', 'SA'],
  ['UAE', 'AE'],
  ['USA', 'US'],
]);

const MULTI_WORD_KEYS = [...COUNTRY_NAMES.keys()].filter((k) => k.includes(' '));
const COUNTRY_CODES = new Set(COUNTRY_NAMES.values());

export function normaliseCountryText(text) {
  return String(text ?? '')
    .normalize('NFD')
    .replace(/\p{M}/gu, '')
    .toUpperCase()
    .replace(/[^A-Z ]+/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
}

// The two-letter code of the country that a group name (or else its
// provider prefix) names, or null.
export function countryOf(name, prefix) {
  const t = normaliseCountryText(name);
  if (COUNTRY_NAMES.has(t)) return COUNTRY_NAMES.get(t);
  const words = t.split(' ').filter((w) => w.length > 2);
  for (const w of words) if (COUNTRY_NAMES.has(w)) return COUNTRY_NAMES.get(w);
  for (const w of words) if (LANGUAGE_NAMES.has(w)) return LANGUAGE_NAMES.get(w);
  for (const key of MULTI_WORD_KEYS) if (t.includes(key)) return COUNTRY_NAMES.get(key);
  const p = normaliseCountryText(prefix).replace(/ /g, '');
  if (p === '' || NO_FLAG_PREFIXES.has(p)) return null;
  if (PREFIX_ALIASES.has(p)) return PREFIX_ALIASES.get(p);
  if (COUNTRY_NAMES.has(p)) return COUNTRY_NAMES.get(p);
  return p.length === 2 && COUNTRY_CODES.has(p) ? p : null;
}
