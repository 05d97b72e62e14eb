// Page-wide values of the helper client. The provider's limit of
// simultaneous streams is set by the library loading of an Xtream playlist
// (none for other playlists); the player reads it when it asks the helper
// to warm or convert a film.
let maxConnections;

export function setMaxConnections(value) {
  maxConnections = typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

export function getMaxConnections() {
  return maxConnections;
}
