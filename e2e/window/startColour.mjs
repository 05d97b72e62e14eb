// The real program window at its start, on a private Xvfb: before the page
// paints, the window is the theme's background colour, not the toolkit's
// white. The web process is held from its start until the window has been
// looked at (its middle pixel, and a screenshot written for looking at),
// then let go; the page's middle is dark too. Its web process then killed,
// the window loads the page again in a new one; that one then held (no
// longer answering), the window replaces it too. Each reload is logged with
// its reason, and so is giving up on a page that keeps dying.
//
//   node window/startColour.mjs [FIRST-FRAME.png]
//
// The program runs in a network namespace of its own (unshare -n), so its
// helper binds the product's port there, never on the machine's loopback.
// The program is BRELLOWIND_PROGRAM, else BUILD_DIR/brellowind.
// Exit status 0: passed; 77: skipped (no Xvfb, xwd, import or unshare); anything
// else: failed, with the reason.
import { execFile } from 'node:child_process';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';
import { endChild, startChild, startXvfb } from '../lib/webkit.mjs';
import { inNamespace, pause, privateHome, programEnv, requireTools, until as untilEvery } from './windowScript.mjs';

const firstFrame = resolve(process.argv[2] ?? join(tmpdir(), 'quorvellan-start-frame.png'));
const THEME = [0x1d, 0x1e, 0x2c];
const run = promisify(execFile);

// The pixel at (640, 400) of an xwd dump of a 24/32-bit screen.
function middlePixel(dump) {
  const header = dump.readUInt32BE(0);
  const lsb = dump.readUInt32BE(28) === 0;
  const bitsPerPixel = dump.readUInt32BE(44);
  const bytesPerLine = dump.readUInt32BE(48);
  const colours = dump.readUInt32BE(76);
  if (bitsPerPixel !== 32) throw new Error(`${bitsPerPixel} bits per pixel`);
  const at = header + colours * 12 + 400 * bytesPerLine + 640 * 4;
  const p = dump.subarray(at, at + 4);
  return lsb ? [p[2], p[1], p[0]] : [p[1], p[2], p[3]];
}

const hex = (rgb) => `#${rgb.map((v) => v.toString(16).padStart(2, '0')).join('')}`;
// Often: the web process is to be held as soon as it starts.
const until = (check, limit) => untilEvery(check, limit, 5);

// The pid of the WebKit web process that `parent` started, if any, leaving
// out those in `ended` (killed, perhaps not yet reaped).
function webProcessOf(parent, ended = new Set()) {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || ended.has(Number(name))) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const m = stat.match(/^\d+ \((.*)\) (\S) (\d+)/);
      if (m && m[2] !== 'Z' && Number(m[3]) === parent && m[1].startsWith('WebKitWebProces')) return Number(name);
    } catch {
      /* gone */
    }
  }
  return null;
}

requireTools('start colour', ['Xvfb', 'xwd', 'import', 'xdotool', 'unshare', 'ip']);
const { home, appLog } = privateHome('quorvellan-start-');
// A screen of the window's size: each dump of it is small.
const x = await startXvfb({ screen: '1280x800' });
let child;
let failure;
const middle = async () => {
  try {
    return middlePixel((await run('xwd', ['-display', x.display, '-root', '-silent'], { encoding: 'buffer', maxBuffer: 64 << 20 })).stdout);
  } catch {
    return null;
  }
};
try {
  const env = programEnv(home, x.display);
  const t0 = Date.now();
  child = startChild('unshare', inNamespace, { env });
  // The web process is held (SIGSTOP) as soon as it appears, before it can
  // paint anything: the window then shows what it shows before the page.
  const webProcess = await until(() => webProcessOf(child.pid), 30000);
  if (!webProcess) throw new Error('no web process started');
  process.kill(webProcess, 'SIGSTOP');
  try {
    const mapped = await until(async () => {
      const rgb = await middle();
      return rgb?.some((v) => v > 0) ? rgb : null;
    }, 30000);
    if (!mapped) throw new Error('the window never showed');
    await pause(300);
    const before = await middle();
    await run('import', ['-display', x.display, '-window', 'root', firstFrame]);
    console.log(`start colour: window shown after ${Date.now() - t0} ms; before the page: ${hex(before)}`);
    if (hex(before) !== hex(THEME)) failure = `before the page paints the window is ${hex(before)}, not the theme's ${hex(THEME)}`;
  } finally {
    process.kill(webProcess, 'SIGCONT');
  }
  // The page then paints over it, dark too.
  await pause(3000);
  const after = await middle();
  console.log(`start colour: with the page: ${hex(after)}`);
  if (!failure && after.some((v) => v > 0x60)) failure = `the page's middle is light: ${hex(after)}`;
  // A web process that dies under the page (a crash) is replaced: the
  // window loads its page again instead of staying as it was.
  if (!failure) {
    process.kill(webProcess, 'SIGKILL');
    const next = await until(() => {
      const pid = webProcessOf(child.pid);
      return pid && pid !== webProcess ? pid : null;
    }, 15000);
    if (!next) failure = 'after its web process ended the window did not load its page again';
    else {
      await pause(3000);
      const again = await middle();
      console.log(`start colour: the page again after its web process ended: ${hex(again)}`);
      if (again.some((v) => v > 0x60)) failure = `after its web process ended the page's middle is light: ${hex(again)}`;
    }
    // One that stops answering (held here) is ended and replaced too. The
    // engine notices it on the next key press that goes unanswered.
    if (!failure) {
      process.kill(next, 'SIGSTOP');
      const xenv = { ...process.env, DISPLAY: x.display };
      const [window] = (await run('xdotool', ['search', '--name', '^Quorvellan$'], { env: xenv })).stdout.trim().split('\n');
      await run('xdotool', ['windowfocus', '--sync', window], { env: xenv });
      let pressed = 0;
      const third = await until(async () => {
        const pid = webProcessOf(child.pid);
        if (pid && pid !== next) return pid;
        if (Date.now() - pressed > 2000) {
          pressed = Date.now();
          await run('xdotool', ['key', 'Down'], { env: xenv });
        }
        return null;
      }, 40000);
      if (!third) failure = 'after its web process stopped answering the window did not load its page again';
      else {
        await pause(3000);
        const back = await middle();
        console.log(`start colour: the page again after its web process stopped answering: ${hex(back)}`);
        if (back.some((v) => v > 0x60)) failure = `after its web process stopped answering the page's middle is light: ${hex(back)}`;
      }
    }
    // Each reload is in the log with its reason.
    if (!failure) {
      const said = appLog();
      if (!/ window: the page's web process crashed; loading the page again \(\d in the last minute\)/.test(said))
        failure = `the reload after the crash is not in the log:\n${said}`;
      else if (!/ window: the page's web process did not answer for 10 s and was ended; loading the page again \(\d in the last minute\)/.test(said))
        failure = `the reload after the hang is not in the log:\n${said}`;
    }
    // A page that keeps dying is loaded again at most three times a minute;
    // then the window gives up, and says so in the log.
    if (!failure) {
      const givenUp = () => / window: the page's web process crashed; not loading the page again/.test(appLog());
      // Each web process is killed once its page has started in it.
      const killed = new Set();
      const starts = () => appLog().split(' page start: ').length;
      for (let kills = 0; kills < 6 && !givenUp(); kills++) {
        const current = await until(() => webProcessOf(child.pid, killed), 15000);
        if (!current) break;
        killed.add(current);
        const started = starts();
        process.kill(current, 'SIGKILL');
        await until(() => givenUp() || starts() > started, 20000);
      }
      if (!givenUp()) failure = `giving up on the page is not in the log:\n${appLog()}`;
      else console.log('start colour: giving up after repeated crashes is logged');
    }
  }
} catch (err) {
  failure = err.message;
} finally {
  await endChild(child);
  await endChild(x.child);
  rmSync(home, { recursive: true, force: true });
}
if (failure) {
  console.error(`start colour: ${failure} (first frame: ${firstFrame})`);
  process.exit(1);
}
console.log(`start colour: passed (first frame: ${firstFrame})`);
