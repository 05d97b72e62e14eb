// A second start of the program while it runs, on a private Xvfb: the
// second start asks the running program to bring its window to the front
// and ends; no second window, no second helper, no second page (whose
// storage would be empty and look like a new install). Local processes that
// connect to the program's socket and say nothing, over and over, do not
// keep the raise out; a running program that hangs, its socket's queue
// full, still lets a second start end within its 5 s wait, as not
// answering; one that could not make its socket (a directory left in its
// place) logs why, and a second start says so at once.
//
//   node window/secondStart.mjs
//
// Both starts share one data folder and run in network namespaces of their
// own (unshare -n), so neither binds the product's port on the machine's
// loopback. The program is BRELLOWIND_PROGRAM, else BUILD_DIR/brellowind.
// Exit status 0: passed; 77: skipped (no Xvfb, xdotool, xwininfo or
// unshare); anything else: failed, with the reason.
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { createConnection } from 'node:net';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { endChild, startChild, startXvfb } from '../lib/webkit.mjs';
import { inNamespace, pause, privateHome, programEnv, requireTools, until } from './windowScript.mjs';

const run = promisify(execFile);

requireTools('second start', ['Xvfb', 'xdotool', 'xwininfo', 'unshare', 'ip']);
const { home, appLog } = privateHome('quorvellan-second-');
const count = (text, what) => text.split(what).length - 1;
const x = await startXvfb({ screen: '1280x800' });
const xenv = { ...process.env, DISPLAY: x.display };
const env = programEnv(home, x.display);
const windows = async () => {
  try {
    return (await run('xdotool', ['search', '--name', '^Quorvellan$'], { env: xenv })).stdout.trim().split('\n').filter(Boolean);
  } catch {
    return []; // xdotool search finds nothing: status 1
  }
};
const viewable = async (id) => /Map State: IsViewable/.test((await run('xwininfo', ['-id', id], { env: xenv })).stdout);

// A start of the program with the data folder of `home` that is expected
// to end by itself: its exit status, what it said and how long it took.
async function startAgain(home, extra = {}) {
  const t0 = Date.now();
  const child = spawn('unshare', inNamespace, { env: { ...programEnv(home, x.display), ...extra }, stdio: ['ignore', 'pipe', 'pipe'] });
  let said = '';
  child.stdout.on('data', (d) => (said += d));
  child.stderr.on('data', (d) => (said += d));
  const ended = await Promise.race([new Promise((ok) => child.once('exit', (code, signal) => ok({ code, signal }))), pause(30000).then(() => null)]);
  if (!ended) {
    child.kill('SIGKILL');
    throw new Error(`a second start did not end within 30 s: ${said}`);
  }
  return { code: ended.code ?? ended.signal, said: said.trim(), took: Date.now() - t0 };
}

// Connections to the program's socket that say nothing; each one the
// program closes is made again at once, until `stop`.
function silentClients(socket, count) {
  const open = new Set();
  let stopped = false;
  const one = () => {
    if (stopped) return;
    const c = createConnection({ path: socket });
    open.add(c);
    c.on('error', () => {});
    c.on('close', () => {
      open.delete(c);
      if (!stopped) setTimeout(one, 10);
    });
  };
  for (let i = 0; i < count; i++) one();
  return {
    stop() {
      stopped = true;
      for (const c of open) c.destroy();
    },
  };
}

let first;
let third;
let silent;
let stopped = false;
let failure;
try {
  first = startChild('unshare', inNamespace, { env });
  if (!(await until(() => appLog().includes(' page start: '), 60000))) throw new Error(`the first start's page did not start:\n${appLog()}`);
  const before = await windows();
  if (before.length === 0) throw new Error('the first start shows no window');
  // The window put out of sight: only a raise brings it back.
  const shown = [];
  for (const id of before) if (await viewable(id)) shown.push(id);
  if (shown.length === 0) throw new Error('the first window is not viewable');
  for (const id of shown) await run('xdotool', ['windowunmap', '--sync', id], { env: xenv });
  for (const id of shown) if (await viewable(id)) throw new Error(`window ${id} is still viewable after unmapping it`);

  // The second start, with the same data folder, while 40 local
  // connections that say nothing keep coming.
  silent = silentClients(join(home, 'Quorvellan', 'instance.sock'), 40);
  await pause(1000);
  const second = await startAgain(home, { DESKTOP_STARTUP_ID: 'test-start_TIME0' });
  silent.stop();
  console.log(`second start: ended after ${second.took} ms with ${second.code}: ${second.said}`);
  if (second.code !== 0) throw new Error(`the second start ended with ${second.code}: ${second.said}`);
  if (!/already running/.test(second.said)) throw new Error(`the second start did not say why it ended: ${second.said}`);

  // The running window is back in sight, and it is still the only one.
  const back = await until(async () => {
    for (const id of shown) if (!(await viewable(id))) return false;
    return true;
  }, 10000);
  if (!back) throw new Error('the running window was not brought back');
  const after = await windows();
  if (after.length !== before.length) throw new Error(`${before.length} window(s) before the second start, ${after.length} after`);
  await pause(1000);
  const log = appLog();
  if (count(log, 'window: the program was started again; bringing this window to the front') !== 1)
    throw new Error(`the running program did not log the raise once:\n${log}`);
  if (count(log, ' page start: ') !== 1) throw new Error(`a second page started:\n${log}`);
  if (/was taken; using/.test(log)) throw new Error(`a second helper started:\n${log}`);
  console.log('second start: the running window was brought to the front; no second window');

  // The running program hangs: nothing takes connections, and they fill
  // its socket's queue until the system refuses more. A start still ends
  // within its wait, as unanswered.
  process.kill(first.pid, 'SIGSTOP');
  stopped = true;
  const queued = await Promise.all(
    Array.from({ length: 20 }, () => new Promise((ok) => {
      const c = createConnection({ path: join(home, 'Quorvellan', 'instance.sock') });
      c.once('connect', () => ok(c));
      c.once('error', () => ok(null));
    })),
  );
  if (!queued.includes(null)) throw new Error('the socket of the hung program still took connections: its queue never filled');
  const hung = await startAgain(home);
  for (const c of queued) c?.destroy();
  console.log(`second start: beside a hung program, ended after ${hung.took} ms with ${hung.code}: ${hung.said}`);
  if (hung.code !== 1 || !/already running but does not answer/.test(hung.said))
    throw new Error(`a start beside a hung program ended with ${hung.code}: ${hung.said}`);
  // Its own wait is 5 s: the rest is the start of the process.
  if (hung.took > 15000) throw new Error(`a start beside a hung program took ${hung.took} ms`);
  process.kill(first.pid, 'SIGCONT');
  stopped = false;
  // Going on, the program takes the next start as before.
  const later = await startAgain(home);
  if (later.code !== 0) throw new Error(`a start after the hang ended with ${later.code}: ${later.said}`);

  // A directory left where the socket goes: the program runs without one,
  // says why in its log, and a second start says so at once.
  const other = privateHome('quorvellan-nosocket-');
  mkdirSync(join(other.home, 'Quorvellan', 'instance.sock', 'left'), { recursive: true });
  try {
    third = startChild('unshare', inNamespace, { env: programEnv(other.home, x.display) });
    const why = await until(() => /window: a second start cannot reach this program: could not make the socket .*instance\.sock: Is a directory\n/.test(other.appLog()), 60000);
    if (!why) throw new Error(`the program did not log why it has no socket:\n${other.appLog()}`);
    const told = await startAgain(other.home);
    console.log(`second start: beside a program without its socket, ended after ${told.took} ms with ${told.code}: ${told.said}`);
    if (told.code !== 1 || !/already running but has no socket/.test(told.said))
      throw new Error(`a start beside a program without its socket ended with ${told.code}: ${told.said}`);
  } finally {
    await endChild(third);
    rmSync(other.home, { recursive: true, force: true });
  }
} catch (err) {
  failure = err.message;
} finally {
  silent?.stop();
  if (stopped) process.kill(first.pid, 'SIGCONT');
  await endChild(first);
  await endChild(x.child);
  rmSync(home, { recursive: true, force: true });
}
if (failure) {
  console.error(`second start: ${failure}`);
  process.exit(1);
}
console.log('second start: passed');
