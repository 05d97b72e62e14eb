// A whole catalogue of an M3U address or an M3U file.
import { pageHelper } from './helperRoute.js';
import { parseM3uResponse, parseM3uText } from './m3u.js';

// `preferredExt` is part of the loaders' common shape; M3U addresses are used
// as the playlist writes them. `helper` is the helper value the fetcher goes
// through (the page's own by default).
export async function loadSource(source, fetcher, preferredExt, onProgress, helper = pageHelper) {
  let library;
  if (source.kind === 'm3u') {
    const response = await fetcher(source.url);
    if (!response.ok) throw new Error(`Could not download the playlist (${response.status}).`);
    library = await parseM3uResponse(response, onProgress, helper);
  } else if (source.kind === 'm3u-file') {
    library = parseM3uText(String(source.text ?? ''));
  } else {
    throw new Error(`A playlist of kind ${source.kind} is not an M3U playlist.`);
  }
  if (source.epgUrl) library.epgUrl = source.epgUrl;
  return { library };
}
