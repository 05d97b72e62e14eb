// Starts the account server (backend/server.js) on a free port with a fresh
// database, its test hooks on, and a small generated subtitle store.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const backend = path.resolve(fileURLToPath(new URL('../../backend/', import.meta.url)));

export const ACCOUNT_SERVER_KEY = 'quorvellan-local-publishable-key';

// `port` 0 picks a free one.
export async function startAccountServer({ db, subtitles = true, port: wanted = 0 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvellan-accounts-'));
  const dbFile = db ?? path.join(dir, 'accounts.db');
  const args = [path.join(backend, 'server.js'), '--port', String(wanted), '--db', dbFile];
  if (subtitles) {
    const { seedSubtitles } = await import(path.join(backend, 'lib', 'seedSubtitles.js'));
    seedSubtitles(path.join(dir, 'subtitles'));
    args.push('--subtitles', path.join(dir, 'subtitles'));
  }
  const child = spawn(process.execPath, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    // The tests start many accounts, all from 127.0.0.1.
    env: {
      PATH: process.env.PATH,
      HOME: process.env.HOME,
      QUORVELLAN_BACKEND_TEST_HOOKS: '1',
      QUORVELLAN_BACKEND_NEW_ACCOUNTS_PER_HOUR: '100000',
    },
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const port = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`the account server did not start: ${err}`)), 20000);
    child.on('exit', (code) => fail(new Error(`the account server ended with ${code}: ${err}`)));
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^port (\d+)$/m);
      if (m) {
        clearTimeout(timer);
        ok(Number(m[1]));
      }
    });
  });
  const url = `http://127.0.0.1:${port}`;
  return {
    port,
    url,
    key: ACCOUNT_SERVER_KEY,
    db: dbFile,
    // Test hooks: 'pair-used' { code, name? }, 'notices' { message, link?, platforms? },
    // 'clock' { advanceMs }.
    async hook(name, body) {
      const r = await fetch(`${url}/__test/${name}`, { method: 'POST', body: JSON.stringify(body) });
      if (!r.ok) throw new Error(`account server hook ${name}: ${r.status} ${await r.text()}`);
      return r.json();
    },
    async stop() {
      if (child.exitCode !== null) return;
      const ended = new Promise((ok) => child.once('exit', ok));
      child.kill('SIGTERM');
      await ended;
    },
  };
}
