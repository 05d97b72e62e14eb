#!/usr/bin/env node
// The first playback after the program starts against the later ones, in the
// real program window (WebKitGTK): a live HLS channel of the test provider is
// opened DELAY ms after the page has started (a person finds a channel first),
// then closed and opened again; each time from the play request to the first
// frame that moves, in the page's clock. A fresh program per run. Prints
// figures; not a test.
//
//   unshare -rn sh -c 'ip link set lo up && xvfb-run -a -s "-screen 0 1600x1000x24" \
//     node --experimental-websocket e2e/window/firstPlay.bench.mjs [runs] [delay-ms]'
//
// The program takes the product's helper port when it is free: unshare gives
// the run a loopback of its own, so a program already running elsewhere on
// this machine keeps its port.
//
// The window is reached through WebKitGTK's remote inspector, as in
// play-in-window.mjs; the program itself is unchanged. The player measured
// is this script's own copy of the page's code, warmed up at once as the
// page warms up its own (NO_WARM_UP=1 leaves it cold).
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventually } from '../lib/helper.mjs';
import { bundle } from '../lib/pageBundle.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';
import { serveScript, startWindowProgram } from './windowPage.mjs';

const runs = Number(process.argv[2] ?? 3);
const delay = Number(process.argv[3] ?? 3000);
const repo = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const program = resolve(repo, process.env.BUILD_DIR ?? 'build', 'brellowind');
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (list) => [...list].sort((x, y) => x - y)[Math.floor(list.length / 2)];

if (!process.env.DISPLAY) {
  console.error('firstPlay: no display: run under xvfb-run');
  process.exit(1);
}

const script = await serveScript(await bundle('player'));
const scriptUrl = script.url;
const provider = await startTestProvider();
const channel = `${provider.origin}/channel/firstplay/index.m3u8`;
// The channel runs before the first measurement, as a provider's would.
await fetch(channel);

// From the play request to a frame past the first one (the picture moves).
const PLAY = (url) => `(() => {
  window.__play = null;
  const t0 = performance.now();
  window.playerTest.open({ url: ${JSON.stringify(url)}, title: 'Bench', live: true });
  const wait = () => {
    const v = window.playerTest.video();
    if (!v || !(v.currentTime > 0.04) || v.readyState < 2) return void setTimeout(wait, 4);
    window.__play = performance.now() - t0;
  };
  wait();
  return true;
})()`;

async function oneRun() {
  const run = await startWindowProgram(program, { prefix: 'quorvellan-firstplay-', interval: 100 });
  const { page, log } = run;
  try {
    await page.evaluate(`import(${JSON.stringify(scriptUrl)}), true`);
    await eventually(() => page.evaluate('typeof window.playerTest === "object"'), { timeout: 20000, interval: 100 });
    // This script's player is a second copy of the page's code: it is warmed
    // up as the page warms up its own (unless NO_WARM_UP is set).
    if (!process.env.NO_WARM_UP) {
      await page.evaluate('window.__warm = null, window.playerTest.warmUp().then((p) => (window.__warm = p)), true');
    }
    await pause(delay);
    // Whether the page's media warm-up had ended when the first play began.
    const warmed = log().match(/media warm-up (played|did not play) \((\d+) ms\)/);
    const own = process.env.NO_WARM_UP ? undefined : await page.evaluate('window.__warm');
    const times = [];
    for (let i = 0; i < 2; i++) {
      await page.evaluate(PLAY(i ? `${channel}?again=${i}` : channel));
      times.push(await eventually(() => page.evaluate('window.__play'), { timeout: 30000, interval: 50 }));
      await page.evaluate('window.playerTest.unmount(), true');
      await pause(1000);
    }
    const ownWarmUp = own === undefined ? '' : `; the script's own: ${own === null ? 'not ended' : own ? 'played' : 'did not play'}`;
    return { times, warmed: (warmed ? `${warmed[1]} in ${warmed[2]} ms` : 'not ended') + ownWarmUp };
  } finally {
    await run.stop();
  }
}

const first = [];
const later = [];
for (let i = 0; i < runs; i++) {
  const {
    times: [a, b],
    warmed,
  } = await oneRun();
  first.push(a);
  later.push(b);
  console.log(`run ${i + 1}: first ${Math.round(a)} ms, second ${Math.round(b)} ms (warm-up before the first: ${warmed})`);
}
console.log(`live HLS, play request to a moving picture, ${runs} fresh programs, played ${delay} ms after the page started:`);
console.log(`  first play  median ${Math.round(median(first))} ms (${first.map(Math.round).join(', ')})`);
console.log(`  second play median ${Math.round(median(later))} ms (${later.map(Math.round).join(', ')})`);
script.close();
await provider.stop();
