#!/usr/bin/env node
// Plays a Matroska film with AC-3 audio in the real program window
// (WebKitGTK), through the helper's /remux/, and checks it as a person
// would: the page's player lines in app.log and a screenshot of the window.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" node e2e/window/play-in-window.mjs [OUT.png]
//
// The window is reached through WebKitGTK's remote inspector
// (WEBKIT_INSPECTOR_HTTP_SERVER), which runs the player's test page in it;
// the program itself is unchanged. Exits 0 when the film played.
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeFilms } from '../lib/films.mjs';
import { eventually } from '../lib/helper.mjs';
import { bundle } from '../lib/pageBundle.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';
import { serveScript, startWindowProgram } from './windowPage.mjs';

const repo = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const program = resolve(repo, process.env.BUILD_DIR ?? 'build', 'brellowind');
const shot = resolve(process.argv[2] ?? join(tmpdir(), 'quorvellan-window-film.png'));
const fail = (text) => {
  console.error(`play-in-window: ${text}`);
  process.exitCode = 1;
};

if (typeof WebSocket === 'undefined') {
  fail('this Node has no WebSocket: use Node 20.10 or later with --experimental-websocket');
  process.exit(1);
}
if (!process.env.DISPLAY) {
  fail('no display: run under xvfb-run');
  process.exit(1);
}
const dir = await makeFilms(['ac3.mkv']);
const provider = await startTestProvider(['--media-dir', dir]);
const script = await serveScript(await bundle('player'));
let run;
try {
  run = await startWindowProgram(program);
  const { page, log } = run;
  // WebKit's evaluate does not wait for promises: start the import, then poll.
  await page.evaluate(`window.__imported = import(${JSON.stringify(script.url)}).catch((e) => console.error(String(e))), true`);
  await eventually(() => page.evaluate('typeof window.playerTest === "object"'), { timeout: 20000, interval: 250 });
  await page.evaluate(
    `localStorage.setItem('brellowind.player.v1', '{"audioLang":"fra"}'),
     window.playerTest.open({ url: ${JSON.stringify(`${provider.origin}/movie/u/p/ac3.mkv`)}, title: 'AC-3 film' }), true`,
  );
  const windowId = execFileSync('xdotool', ['search', '--name', '^Quorvellan$'], { encoding: 'utf8' }).split('\n')[0];
  // The window's web view lets only silent media start by itself: a film
  // with sound waits, paused, for the Play button, which a click presses.
  const button = await eventually(
    () => page.evaluate(`(() => { const b = document.querySelector('.player button.big[aria-label="Play"]'); if (!b) return null; const r = b.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()`),
    { timeout: 20000, interval: 250 },
  );
  if (button) {
    console.log('the film waits for Play: clicking it');
    execFileSync('xdotool', ['mousemove', '--window', windowId, String(button[0]), String(button[1]), 'click', '1']);
  }
  // The player's status line comes every 30 s: wait for the first.
  const status = await eventually(() => log().match(/page console\.info: \[player\] at ([\d.]+) s, playing.*/)?.[0], {
    timeout: 60000,
    interval: 500,
  });
  const state = await page.evaluate(
    `(() => { const v = window.playerTest.video(); return { time: v.currentTime, width: v.videoWidth, codecs: document.querySelector('.player') && v.readyState }; })()`,
  );
  await page.evaluate(`document.querySelector('.player').classList.add('idle'), true`);
  await new Promise((r) => setTimeout(r, 600));
  execFileSync('import', ['-window', windowId, shot]);
  const lines = log()
    .split('\n')
    .filter((l) => / remux: | page console\.info: \[player\]/.test(l));
  console.log(lines.join('\n'));
  console.log(`position ${state.time.toFixed(1)} s, picture ${state.width} wide; screenshot ${shot}`);
  if (!lines.some((l) => / remux: .*ac3\.mkv/.test(l))) fail('no /remux/ conversion in the log');
  if (!status) fail('no status line of a playing film');
  if (!(state.time > 20) || !state.width) fail('the film did not advance');
} catch (err) {
  fail(err.message);
  if (run) console.error(run.log());
} finally {
  await run?.stop();
  script.close();
  await provider.stop();
}
