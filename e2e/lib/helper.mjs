// Starts the real helper program (`brellowind-helper`) on a free port, with
// its log in a fresh folder.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = resolve(fileURLToPath(new URL('../..', import.meta.url)));

export function helperProgram() {
  if (process.env.BRELLOWIND_HELPER) return resolve(process.env.BRELLOWIND_HELPER);
  return resolve(repo, process.env.BUILD_DIR ?? 'build', 'brellowind-helper');
}

// `env`: further environment variables for the helper (BRELLOWIND_CONVERT);
// `port`: the port it tries first, as the program does its usual one (by
// default any free port at once).
export async function startHelper({ env = {}, port = 0 } = {}) {
  const program = helperProgram();
  if (!existsSync(program)) throw new Error(`${program} is missing: build first (scripts/build)`);
  const dataDir = mkdtempSync(join(tmpdir(), 'quorvellan-e2e-'));
  const child = spawn(program, ['--port', String(port)], {
    env: { ...process.env, ...env, LOCALAPPDATA: dataDir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const started = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`the helper did not start: ${out}${err}`)), 15000);
    child.stdout.on('data', (d) => {
      out += d;
      const port = out.match(/^port (\d+)$/m);
      const prefix = out.match(/^prefix (\S+)$/m);
      if (port && prefix) {
        clearTimeout(timer);
        ok({ port: Number(port[1]), prefix: prefix[1] });
      }
    });
    child.on('exit', (code) => fail(new Error(`the helper ended with ${code}: ${out}${err}`)));
  });
  const logPath = join(dataDir, 'Quorvellan', 'Logs', 'app.log');
  return {
    ...started,
    origin: `http://127.0.0.1:${started.port}`,
    logPath,
    log: () => (existsSync(logPath) ? readFileSync(logPath, 'utf8') : ''),
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((ok) => child.once('exit', ok));
        child.kill('SIGTERM');
        await ended;
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// The log's "page …" lines without their time stamps.
export function pageLines(logText) {
  return logText
    .split('\n')
    .map((line) => line.match(/^\d+ (page .*)$/)?.[1])
    .filter(Boolean);
}

export async function eventually(check, { timeout = 10000, interval = 50 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, interval));
  }
}
