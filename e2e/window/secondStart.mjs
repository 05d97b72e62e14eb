// A second start of the program while it runs, on a private Xvfb: the
// second start asks the running program to bring its window to the front
// and ends; no second window, no second helper, no second page (whose
// storage would be empty and look like a new install).
//
//   node window/secondStart.mjs
//
// Both starts share one data folder and run in network namespaces of their
// own (unshare -n), so neither binds the product's port on the machine's
// loopback. The program is BRELLOWIND_PROGRAM, else BUILD_DIR/brellowind.
// Exit status 0: passed; 77: skipped (no Xvfb, xdotool, xwininfo or
// unshare); anything else: failed, with the reason.
import { execFile, spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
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

let first;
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

  // The second start, with the same data folder.
  const t0 = Date.now();
  const second = spawn('unshare', inNamespace, { env: { ...env, DESKTOP_STARTUP_ID: 'test-start_TIME0' }, stdio: ['ignore', 'pipe', 'pipe'] });
  let said = '';
  second.stdout.on('data', (d) => (said += d));
  second.stderr.on('data', (d) => (said += d));
  const ended = await Promise.race([new Promise((ok) => second.once('exit', (code, signal) => ok({ code, signal }))), pause(30000).then(() => null)]);
  if (!ended) {
    second.kill('SIGKILL');
    throw new Error(`the second start did not end within 30 s: ${said}`);
  }
  console.log(`second start: ended after ${Date.now() - t0} ms with ${ended.code ?? ended.signal}: ${said.trim()}`);
  if (ended.code !== 0) throw new Error(`the second start ended with ${ended.code ?? ended.signal}: ${said}`);
  if (!/already running/.test(said)) throw new Error(`the second start did not say why it ended: ${said}`);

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
} catch (err) {
  failure = err.message;
} finally {
  await endChild(first);
  await endChild(x.child);
  rmSync(home, { recursive: true, force: true });
}
if (failure) {
  console.error(`second start: ${failure}`);
  process.exit(1);
}
console.log('second start: passed');
