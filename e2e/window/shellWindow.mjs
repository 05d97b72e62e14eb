// The real program window (WebKitGTK, on the display of xvfb-run) driven by
// xdotool key presses: the welcome step, the first playlist (an Xtream
// account of the test provider), a screenshot of the loaded shell, then a
// live channel opened from the home screen and played, with its screenshot. The
// web build reaches the account server at its default address, so the
// account server of this run listens there (127.0.0.1:54321).
//
//   xvfb-run -a node window/shellWindow.mjs [SCREENSHOT.png]
//
// The program is BRELLOWIND_PROGRAM, else BUILD_DIR/brellowind (build/ by
// default). ctest runs it as ShellWindow.WelcomeToLoadedShell.
//
// Exit status 0: passed; 77: skipped (no display, xdotool or import, or the
// account server's port is taken); anything else: failed, with the reason.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startAccountServer } from '../lib/accountServer.mjs';
import { pageLines } from '../lib/helper.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';

const ACCOUNT_PORT = 54321;
const repo = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const program = resolve(process.env.BRELLOWIND_PROGRAM ?? join(repo, process.env.BUILD_DIR ?? 'build', 'brellowind'));
const shotFile = resolve(process.argv[2] ?? join(repo, process.env.BUILD_DIR ?? 'build', 'shell-window.png'));
// The playing channel's screenshot beside it.
const playerShotFile = shotFile.replace(/(\.png)?$/, '-live.png');
const sqlite = createRequire(join(repo, 'backend', 'package.json'))('better-sqlite3');

const skip = (why) => {
  console.log(`shell window: skipped: ${why}`);
  process.exit(77);
};
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, check, limit = 30000) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`gave up waiting: ${what}`);
    await pause(200);
  }
}
const tool = (name, args) => execFileSync(name, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
const hasTool = (name) => {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};
async function portFree(port) {
  const probe = createServer();
  const free = await new Promise((ok) => {
    probe.once('error', () => ok(false));
    probe.listen(port, '127.0.0.1', () => ok(true));
  });
  if (free) await new Promise((ok) => probe.close(ok));
  return free;
}

if (!process.env.DISPLAY) skip('no display (run under xvfb-run)');
for (const t of ['xdotool', 'import']) if (!hasTool(t)) skip(`${t} is not installed`);
if (!existsSync(program)) {
  console.error(`shell window: ${program} is missing: build first`);
  process.exit(1);
}
if (!(await portFree(ACCOUNT_PORT))) skip(`port ${ACCOUNT_PORT} (the built-in account server address) is in use`);

const home = mkdtempSync(join(tmpdir(), 'quorvellan-window-'));
const [accounts, provider] = await Promise.all([startAccountServer({ port: ACCOUNT_PORT, subtitles: false }), startTestProvider()]);
// A fresh web profile and log: the web view keeps its storage under the
// user's data folders.
const child = spawn(program, [], {
  env: {
    PATH: process.env.PATH,
    DISPLAY: process.env.DISPLAY,
    XAUTHORITY: process.env.XAUTHORITY ?? '',
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR ?? home,
    LOCALAPPDATA: home,
  },
  stdio: ['ignore', 'pipe', 'pipe'],
});
let output = '';
child.stdout.on('data', (d) => (output += d));
child.stderr.on('data', (d) => (output += d));
const logPath = join(home, 'Quorvellan', 'Logs', 'app.log');
const log = () => (existsSync(logPath) ? readFileSync(logPath, 'utf8') : '');
const db = () => new sqlite(accounts.db, { readonly: true, fileMustExist: true });
const rows = (sql) => {
  const handle = db();
  try {
    return handle.prepare(sql).all();
  } finally {
    handle.close();
  }
};
const key = (...keys) => tool('xdotool', ['key', '--delay', '60', ...keys]);
const type = (text) => tool('xdotool', ['type', '--delay', '40', text]);

let failed;
try {
  const window = await until(
    'the window',
    () => {
      try {
        return tool('xdotool', ['search', '--name', '^Quorvellan$']).trim().split('\n')[0];
      } catch {
        return '';
      }
    },
    60000,
  );
  await until('the page to start', () => log().includes(' page start: Mozilla/5.0'), 60000);
  tool('xdotool', ['windowfocus', '--sync', window]);

  // The welcome screen's focused button starts a new account; the device
  // then registers in it. A press before the screen is drawn is lost, so
  // it is pressed again until the registration shows.
  const registered = () => rows('select name, platform from devices').length > 0;
  for (let attempt = 0; attempt < 5 && !registered(); attempt++) {
    await pause(2000);
    key('Return');
    await until('the device to register', registered, 8000).catch(() => false);
  }
  await until('the device to register', registered, 1000);
  const [device] = rows('select name, platform from devices');
  if (!/ · Quorvellan app$/.test(device.name) || device.platform !== 'mac') throw new Error(`registered as ${JSON.stringify(device)}`);

  // The first playlist: from the Xtream Codes tab down to its fields.
  await pause(3000);
  key('Down');
  type('Test provider');
  key('Down');
  type(`127.0.0.1:${provider.port}`);
  key('Down');
  type('alice');
  key('Tab');
  type('secret');
  key('Return');
  await until('the provider login and catalogue', async () => {
    const seen = await provider.requests('/player_api.php');
    return seen.some((r) => r.target.includes('action=get_live_streams') && r.done);
  });
  // The playlist reaches the account's synchronised row.
  const saved = await until(
    'the playlist in the synchronised row',
    () => {
      const [row] = rows('select sources from user_data');
      const sources = row ? JSON.parse(row.sources) : [];
      return sources.length ? sources : null;
    },
    30000,
  );
  if (saved[0].name !== 'Test provider' || saved[0].username !== 'alice') throw new Error(`saved ${JSON.stringify(saved)}`);

  await pause(3000);
  tool('import', ['-window', window, shotFile]);
  const colours = Number(tool('identify', ['-format', '%k', shotFile]));
  if (!(colours > 1)) throw new Error('the window shows one flat colour');

  // Browsing as a person would: the home screen's first focus is the Live
  // TV tile; OK opens it with the first channel focused, and OK on the
  // channel plays it (a first OK may only select it).
  key('Return');
  await pause(3000);
  const streams = async () => (await provider.requests('/')).filter((r) => /^\/live\/alice\//.test(r.path));
  for (let attempt = 0; attempt < 3 && !(await streams()).length; attempt++) {
    key('Return');
    await until('the channel stream at the provider', async () => (await streams()).length > 0, 6000).catch(() => false);
  }
  await until('the channel stream at the provider', async () => (await streams()).length > 0, 1000);
  await pause(5000);
  tool('import', ['-window', window, playerShotFile]);
  // Back closes the player.
  key('Escape');
  await pause(1000);

  const failures = pageLines(log()).filter((l) => /^page (error|rejection):/.test(l));
  if (failures.length) throw new Error(`page errors in the log:\n${failures.join('\n')}`);
  if (child.exitCode !== null) throw new Error(`the program ended: ${output}`);
  console.log(`shell window: passed; screenshots ${shotFile}, ${playerShotFile}`);
} catch (err) {
  failed = err;
  try {
    tool('import', ['-window', 'root', shotFile]);
  } catch {
    // no screenshot
  }
  console.error(`shell window: failed: ${err.message}\nscreenshot: ${shotFile}\nprogram output:\n${output}\nlog:\n${log()}`);
} finally {
  if (child.exitCode === null) {
    const ended = new Promise((ok) => child.once('exit', ok));
    child.kill('SIGTERM');
    await Promise.race([ended, pause(5000)]);
    if (child.exitCode === null) child.kill('SIGKILL');
  }
  await Promise.all([accounts.stop(), provider.stop()]);
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
