// What the window scripts that start the real program themselves share: the
// program's path, the check of the tools they need (skipped with status 77
// without them), a private home with its app log, and polling.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = resolve(fileURLToPath(new URL('../..', import.meta.url)));
export const program = resolve(process.env.BRELLOWIND_PROGRAM ?? join(repo, process.env.BUILD_DIR ?? 'build', 'brellowind'));

export const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The first truthy value of check, tried every `every` ms; null after limit ms.
export async function until(check, limit, every = 100) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) return null;
    await pause(every);
  }
}

// Ends the script as skipped unless every tool is there and a network
// namespace can be made (the program then binds its port there, never on the
// machine's loopback); ends it as failed when the program is not built.
export function requireTools(label, tools) {
  const skip = (why) => {
    console.log(`${label}: skipped: ${why}`);
    process.exit(77);
  };
  const has = (name) => {
    try {
      execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
      return true;
    } catch {
      return false;
    }
  };
  for (const t of tools) if (!has(t)) skip(`${t} is not installed`);
  try {
    execFileSync('unshare', ['-n', 'true'], { stdio: 'ignore' });
  } catch {
    skip('no network namespace can be made here (unshare -n)');
  }
  if (!existsSync(program)) {
    console.error(`${label}: ${program} is missing: build first`);
    process.exit(1);
  }
}

// The program's environment: only its display and a private home (no proxy
// variables, nothing of the caller's session).
export function programEnv(home, display) {
  return {
    PATH: process.env.PATH,
    DISPLAY: display,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_RUNTIME_DIR: home,
    LOCALAPPDATA: home,
  };
}

// Arguments of `unshare` that start the program in a network namespace of
// its own, with its loopback up.
export const inNamespace = ['-n', 'sh', '-c', 'ip link set lo up && exec "$0"', program];

// A new private home and the program's app log in it (empty while absent).
export function privateHome(prefix) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const appLog = () => {
    try {
      return readFileSync(join(home, 'Quorvellan', 'Logs', 'app.log'), 'utf8');
    } catch {
      return '';
    }
  };
  return { home, appLog };
}
