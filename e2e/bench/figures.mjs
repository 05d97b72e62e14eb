// What the key-holding benchmarks share: their command-line options and how
// they print figures.
const args = process.argv.slice(2);
export const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
export const PRESSES = option('presses', 300);
// A held key repeats about 30 times a second.
export const INTERVAL = option('interval', 33);

export const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
export const ms = (v) => (v === undefined ? '-' : `${v.toFixed(1)} ms`);
