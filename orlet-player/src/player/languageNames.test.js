import { describe, expect, it } from 'vitest';
import { makeLanguageNames } from './languageNames.js';
import { makeHelperUrls } from './helperUrls.js';
import { ONLINE_LANGUAGES, onlineLanguages } from './onlineSubtitles.js';

// A web view's Intl.DisplayNames: `names[locale][code]` where it knows a
// name, else what `missing` gives (the code back, as the C locale does, or
// undefined); `refused` locales make the constructor throw.
function fakeDisplayNames({ names = {}, missing = (code) => code, refused = [] } = {}) {
  return class {
    constructor(locales) {
      if (locales.some((l) => refused.includes(l))) throw new RangeError('Incorrect locale information provided');
      this.locale = locales[0];
    }

    of(code) {
      return names[this.locale]?.[code] ?? missing(code);
    }
  };
}

const FRENCH_NAMES = { 'fr-FR': { en: 'anglais', fr: 'français' }, en: { en: 'English', fr: 'French', sv: 'Swedish' } };

describe('language names', () => {
  it.each([
    ['the page’s own language', ['fr-FR'], fakeDisplayNames({ names: FRENCH_NAMES }), 'en', 'anglais'],
    ['English where the page’s language gives the code back', ['c'], fakeDisplayNames({ names: FRENCH_NAMES }), 'sv', 'Swedish'],
    ['English where the page’s language is refused', ['c'], fakeDisplayNames({ names: FRENCH_NAMES, refused: ['c'] }), 'fr', 'French'],
    ['the code back in another case', ['c'], fakeDisplayNames({ missing: (c) => c.toUpperCase() }), 'de', 'German'],
    ['a region tag given back in its own form', ['c'], fakeDisplayNames({ missing: (c) => c.replace('-br', '-BR') }), 'pt-br', null],
    ['codes only: the built-in table', ['c'], fakeDisplayNames(), 'zh', 'Chinese'],
    ['codes only: a three-letter code of the table', ['c'], fakeDisplayNames(), 'fre', 'French'],
    ['codes only: a language outside the table', ['c'], fakeDisplayNames(), 'sv', null],
    ['empty names', ['en'], fakeDisplayNames({ missing: () => '' }), 'ru', 'Russian'],
    ['a throwing lookup', ['en'], fakeDisplayNames({ missing: () => { throw new RangeError('invalid'); } }), 'ar', 'Arabic'],
    ['no Intl.DisplayNames', ['en-US'], undefined, 'tr', 'Turkish'],
    ['undetermined', ['en'], fakeDisplayNames({ names: FRENCH_NAMES }), 'und', null],
    ['no code', ['en'], fakeDisplayNames({ names: FRENCH_NAMES }), '', null],
  ])('%s', (_, locales, DisplayNames, code, want) => {
    expect(makeLanguageNames(locales, DisplayNames ?? null)(code)).toBe(want);
  });

  it('names every offered language in English from this engine’s Intl under the C locale', () => {
    const name = makeLanguageNames(['c']);
    for (const [code] of ONLINE_LANGUAGES) expect(name(code), code).toMatch(/^[A-Z][a-z]+/);
    expect(name('fr')).toBe('French');
  });

  it('gives the online-subtitle chips names, not codes, when Intl gives codes back', () => {
    const urls = makeHelperUrls({ navigator: { languages: ['c'] }, Intl: { DisplayNames: fakeDisplayNames() } });
    const labels = onlineLanguages('', ['c'], urls.languageName).map((l) => l.label);
    expect(labels.slice(0, 4)).toEqual(['English', 'French', 'Spanish', 'Portuguese']);
    expect(labels.filter((l) => /^[a-z]{2}$/.test(l))).toEqual([]);
  });
});
