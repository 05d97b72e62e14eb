// Library loading in the page: the real loading job with the embedded
// catalogue and guide workers; every state it sets is recorded with the time
// since the page started.
import { loadGuide } from '../../orlet-player/src/catalogue/guideClient.js';
import { loadInWorker, readCachedPart } from '../../orlet-player/src/catalogue/libraryClient.js';
import { startLibraryLoad } from '../../orlet-player/src/library/libraryLoading.js';

const worker = (path) => () => new Worker(path, { type: 'module' });

window.libraryTest = {
  events: [],
  start(source) {
    const { library, guide } = window.__workers;
    const record = (kind) => (value) => {
      const event = { kind, t: performance.now() };
      if (kind === 'loaded' && value) {
        const { byPart } = value.library;
        event.counts = { live: byPart.live.length, movie: byPart.movie.length, series: byPart.series.length };
        event.firstFilm = byPart.movie[0]?.name;
        event.expires = value.expires;
        event.epgUrl = value.library.epgUrl;
      } else if (kind === 'guide') {
        event.channels = value.size;
      } else {
        event.value = value;
      }
      this.events.push(event);
    };
    this.cancel = startLibraryLoad(
      source,
      { loaded: record('loaded'), error: record('error'), progress: record('progress'), guide: record('guide') },
      {
        deps: {
          loadInWorker: (request, onBytes, fallback, save) => loadInWorker(request, onBytes, fallback, save, { createWorker: worker(library) }),
          readCachedPart: (id, part) => readCachedPart(id, part, { createWorker: worker(library) }),
          loadGuide: (url, signal) => loadGuide(url, signal, { createWorker: worker(guide) }),
        },
      },
    );
  },
};
