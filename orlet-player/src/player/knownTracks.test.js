import { describe, expect, it } from 'vitest';
import { makeMemoryStore } from '../storage/keyValueStore.js';
import { KNOWN_TRACKS_KEY, makeKnownTracks } from './knownTracks.js';
import { initialTracks } from './playbackRules.js';

const address = '/remux/t?url=http%3A%2F%2F127.0.0.1%3A9%2Fmovie%2Fuser%2Fsecret%2F7.mkv';
const list = {
  audio: [{ lang: 'eng', default: true, codec: 'aac' }, { lang: 'deu', codec: 'ac3' }],
  subs: [{ lang: 'eng', text: true }, { lang: 'deu', text: true, forced: true }, { lang: 'fra', text: false }],
};

describe('known track lists', () => {
  it('outlive a restart and give the same first choice, with no address in storage', () => {
    const store = makeMemoryStore();
    makeKnownTracks(store).remember(address, list);
    const again = makeKnownTracks(store).get(address);
    const prefs = { audioLang: 'deu', subLang: 'deu' };
    const label = (t, i) => String(i);
    expect(initialTracks(again, prefs, label)).toMatchObject({ audioSelected: 1, subSelected: 1 });
    expect(initialTracks(again, prefs, label)).toEqual(initialTracks(list, prefs, label));
    expect(store.get(KNOWN_TRACKS_KEY)).not.toMatch(/secret|127\.0\.0\.1|movie/);
    expect(makeKnownTracks(store).get(address + '0')).toBeNull();
  });

  it('forget the films used longest ago and survive damaged storage', () => {
    const store = makeMemoryStore();
    const known = makeKnownTracks(store);
    for (let i = 0; i < 70; i++) known.remember(`/remux/f?url=${i}`, list);
    known.remember('/remux/f?url=3', list); // used again: kept
    expect(known.get('/remux/f?url=3')).not.toBeNull();
    expect(known.get('/remux/f?url=0')).toBeNull();
    expect(JSON.parse(store.get(KNOWN_TRACKS_KEY))).toHaveLength(64);
    for (const bad of ['{', '{"a":1}', '[[1,2],null,["k"]]']) {
      store.set(KNOWN_TRACKS_KEY, bad);
      expect(makeKnownTracks(store).get(address)).toBeNull();
      makeKnownTracks(store).remember(address, { audio: 'x', subs: [null] });
      expect(makeKnownTracks(store).get(address)).toEqual({ audio: [], subs: [{ lang: undefined, forced: false, text: false }] });
    }
  });
});
