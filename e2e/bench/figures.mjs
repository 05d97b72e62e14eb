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

// The floor of an engine: 360 plain buttons without a style sheet, the down
// key moving the focus to the next one.
export const PLAIN_LIST_PAGE = `data:text/html,${encodeURIComponent(
  '<!doctype html><style>button{display:block;width:100%;height:40px}</style>' +
    Array.from({ length: 360 }, (_, i) => `<button data-focus-id="row:${i}">row ${i}</button>`).join('') +
    '<script>addEventListener("keydown", (e) => { const n = document.activeElement.nextElementSibling;' +
    ' if (e.key === "ArrowDown" && n) { e.preventDefault(); n.focus(); } });</script>',
)}`;

// Runs in the page: one record per key event, `done` at the end of the
// frame after it, kept in window[name].
export function recordKeys(name) {
  const records = [];
  window.addEventListener(
    'keydown',
    (event) => {
      const record = { at: event.timeStamp, done: 0 };
      records.push(record);
      requestAnimationFrame(() => {
        // A message sent from the frame callback arrives once that frame's
        // style, layout and paint are done.
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          record.done = performance.now();
        };
        channel.port2.postMessage(0);
      });
    },
    { capture: true },
  );
  window[name] = records;
}

// Holds the down key in WebKitGTK (lib/webkit.mjs) from the focused element:
// PRESSES presses every INTERVAL ms, each from the key event to the end of
// the next frame's work. The driver hands on a press only once the page has
// taken the one before, so a page slower than the key's rate makes the
// presses take longer than PRESSES x INTERVAL: `took` is that time.
export async function holdDownInWebKit(wk) {
  await wk.execute(recordKeys, '__heldKeys');
  await new Promise((r) => setTimeout(r, 300));
  const started = Date.now();
  for (let i = 0; i < PRESSES; i++) {
    await wk.press('ArrowDown');
    const wait = started + (i + 1) * INTERVAL - Date.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
  const took = Date.now() - started;
  await new Promise((r) => setTimeout(r, 500));
  const records = await wk.execute('return window.__heldKeys');
  const focus = await wk.execute('return document.activeElement?.closest("[data-focus-id]")?.dataset.focusId ?? null');
  const lat = records.filter((r) => r.done).map((r) => r.done - r.at).sort((a, b) => a - b);
  return { lat, events: records.length, took, focus };
}

// One line of WebKitGTK figures, with the goal (p95 within two frames at the
// key's rate, and the presses taken within 14 s) and, when given, Chromium's
// key-to-frame times of the same list in the same run.
export function webkitLine(name, r, chromium) {
  const p95 = percentile(r.lat, 95);
  const met = p95 <= 33 && r.took <= 14000;
  return (
    `  ${name.padEnd(34)} p50 ${ms(percentile(r.lat, 50)).padStart(8)}, p95 ${ms(p95).padStart(8)}, ` +
    `${r.events} presses in ${(r.took / 1000).toFixed(1)} s (goal p95 <= 33 ms and 14 s: ${met ? 'met' : 'NOT met'}); focus ${r.focus}` +
    (chromium?.length ? `\n  ${''.padEnd(34)} Chromium: p50 ${ms(percentile(chromium, 50))}, p95 ${ms(percentile(chromium, 95))}` : '')
  );
}

// WebKitGTK's web process now and then crashes on this machine under a long
// run (the software GL rasteriser of its compositor thread): `attempt` is run
// again, at most `times` times in all, saying so; a page that crashes every
// time, or any other failure, ends the benchmark.
export async function againAfterWebKitCrash(attempt, times = 3) {
  for (let i = 1; ; i++) {
    try {
      return await attempt();
    } catch (err) {
      if (!err.crashed || i >= times) throw err;
      console.log(`  (${err.message}; starting the WebKitGTK run again, ${i + 1} of ${times})`);
    }
  }
}
