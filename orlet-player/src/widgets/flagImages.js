// Square flags of country-flag-icons keyed by their two-letter code. Small
// ones are inlined by the build as data addresses; larger ones (IO) become
// files of their own.
const files = import.meta.glob('../../node_modules/country-flag-icons/1x1/*.svg', {
  eager: true,
  query: '?url',
  import: 'default',
});

const byCode = new Map(
  Object.entries(files).map(([path, url]) => [path.slice(path.lastIndexOf('/') + 1, -'.svg'.length), url]),
);

export function flagImage(code) {
  return byCode.get(String(code ?? '').toUpperCase()) ?? null;
}
