// Names of languages for the player's menus: in the page's own languages
// where the web view knows them, else in English. Under the C locale
// WebKitGTK's names are the codes themselves ("en", "fr"), or its Intl has
// no names at all; the languages offered for online subtitles, and their
// three-letter forms in films' track lists, then still read as names.
const ENGLISH = {
  en: 'English',
  fr: 'French',
  es: 'Spanish',
  pt: 'Portuguese',
  de: 'German',
  it: 'Italian',
  nl: 'Dutch',
  ar: 'Arabic',
  tr: 'Turkish',
  pl: 'Polish',
  ru: 'Russian',
  zh: 'Chinese',
};
const TWO_LETTERS = {
  eng: 'en',
  fre: 'fr',
  fra: 'fr',
  spa: 'es',
  por: 'pt',
  ger: 'de',
  deu: 'de',
  ita: 'it',
  dut: 'nl',
  nld: 'nl',
  ara: 'ar',
  tur: 'tr',
  pol: 'pl',
  rus: 'ru',
  chi: 'zh',
  zho: 'zh',
};

// Tags Intl refuses (the C locale's "c") are left out: one of them would
// make the whole list refused.
function namer(DisplayNames, locales) {
  const usable = locales.filter((tag) => {
    try {
      return Intl.getCanonicalLocales(tag).length > 0;
    } catch {
      return false;
    }
  });
  try {
    return new DisplayNames(usable.length ? usable : ['en'], { type: 'language' });
  } catch {
    return null;
  }
}

// A name is one that is not the code given back (in any case or form).
function nameFrom(names, code) {
  let name;
  try {
    name = names?.of(code);
  } catch {
    return null;
  }
  if (typeof name !== 'string' || !name.trim()) return null;
  const bare = (text) => text.toLowerCase().replace(/_/g, '-');
  return bare(name) === bare(code) ? null : name;
}

// `locales`: the page's languages, most wanted first. `DisplayNames`: the
// web view's Intl.DisplayNames (tests pass their own). Returns
// name(code) -> the name, or null where none is known.
export function makeLanguageNames(locales, DisplayNames = globalThis.Intl?.DisplayNames) {
  let own;
  let english;
  return function languageName(code) {
    if (typeof code !== 'string' || !code || code === 'und') return null;
    if (DisplayNames) {
      if (own === undefined) own = namer(DisplayNames, [...(locales ?? [])].map(String));
      const name = nameFrom(own, code);
      if (name) return name;
      if (english === undefined) english = namer(DisplayNames, ['en']);
      const inEnglish = nameFrom(english, code);
      if (inEnglish) return inEnglish;
    }
    const key = code.toLowerCase();
    return ENGLISH[TWO_LETTERS[key] ?? key] ?? null;
  };
}
