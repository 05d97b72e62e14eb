import { describe, expect, it } from 'vitest';
import { COUNTRY_NAMES, LANGUAGE_NAMES, countryOf, flagImage } from './countryFlags.js';

describe('countryOf', () => {
  it.each([
    // name, prefix, code
    ['Sports', 'FR', 'FR'],
    ['Arabic', 'AR', null],
    ["Côte d'Ivoire", undefined, 'CI'],
    ["Les chaînes de Côte d'Ivoire", undefined, 'CI'],
    ['UK Sports', undefined, null],
    ['UK Sports', 'UK', 'GB'],
    ['France', undefined, 'FR'],
    ['FRANCE 24/7', undefined, 'FR'],
    ['Chaînes Maroc HD', undefined, 'MA'],
    ['USA Entertainment', undefined, 'US'],
    ['Films en français', undefined, 'FR'],
    ['Deutsch Kino', undefined, 'DE'],
    // A country word wins over an earlier language word.
    ['English Premier Spain', undefined, 'ES'],
    ['News from the United Kingdom', undefined, 'GB'],
    ['ETATS-UNIS', undefined, 'US'],
    ['Cinema', 'KSA', 'SA'],
    ['Cinema', 'el', 'GR'],
    ['Cinema', 'France', 'FR'],
    ['Cinema', 'D E', 'DE'],
    ['Cinema', 'VIP', null],
    ['Cinema', 'ZZ', null],
    ['Cinema', 'GBR', null],
    ['Cinema', '', null],
    ['', undefined, null],
    [undefined, undefined, null],
  ])('%j with prefix %j gives %j', (name, prefix, code) => {
    expect(countryOf(name, prefix)).toBe(code);
  });

  it('holds the country and language tables whole', () => {
    expect(COUNTRY_NAMES.size).toBe(158);
    expect(LANGUAGE_NAMES.size).toBe(47);
    expect([...COUNTRY_NAMES.keys()].filter((k) => k.includes(' '))).toEqual([
      'SAUDI ARABIA', 'ARABIE SAOUDITE', 'UNITED ARAB EMIRATES', 'PAYS BAS', 'UNITED KINGDOM', 'GREAT BRITAIN',
      'UNITED STATES', 'ETATS UNIS', 'DOMINICAN REPUBLIC', 'PUERTO RICO', 'SRI LANKA', 'SOUTH KOREA', 'HONG KONG',
      'NEW ZEALAND', 'IVORY COAST', 'COTE D IVOIRE', 'SOUTH AFRICA', 'AFRIQUE DU SUD',
    ]);
  });

  it('has a flag for every code it gives', () => {
    const codes = new Set([...COUNTRY_NAMES.values(), ...LANGUAGE_NAMES.values()]);
    for (const code of codes) expect(flagImage(code), code).toBeTruthy();
    expect(flagImage('fr')).toBe(flagImage('FR'));
    expect(flagImage('ZZ')).toBeNull();
  });
});
