// Starts the real account server (backend/server.js) on a free port with a
// fresh database and its test hooks; `stop` ends it and removes the database.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const server = fileURLToPath(new URL('../../backend/server.js', import.meta.url));

export const ACCOUNT_SERVER_KEY = 'quorvellan-local-publishable-key';

// The server's small generated subtitle store is written beside the database.
export async function startAccountServer() {
  const dir = mkdtempSync(join(tmpdir(), 'orlet-accounts-'));
  const { seedSubtitles } = await import('../../backend/lib/seedSubtitles.js');
  seedSubtitles(join(dir, 'subtitles'));
  const args = [server, '--port', '0', '--db', join(dir, 'accounts.db'), '--subtitles', join(dir, 'subtitles')];
  const child = spawn(process.execPath, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    // The tests start many accounts, all from 127.0.0.1.
    env: { PATH: process.env.PATH, HOME: dir, QUORVELLAN_BACKEND_TEST_HOOKS: '1', QUORVELLAN_BACKEND_NEW_ACCOUNTS_PER_HOUR: '100000' },
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the account server did not start: ${err}`)), 20000);
    child.on('exit', (code) => reject(new Error(`the account server ended with ${code}: ${err}`)));
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^port (\d+)$/m);
      if (!m) return;
      clearTimeout(timer);
      const url = `http://127.0.0.1:${m[1]}`;
      resolve({
        url,
        key: ACCOUNT_SERVER_KEY,
        async hook(name, body) {
          const r = await fetch(`${url}/__test/${name}`, { method: 'POST', body: JSON.stringify(body) });
          if (!r.ok) throw new Error(`hook ${name}: ${r.status} ${await r.text()}`);
          return r.json();
        },
        stop: () =>
          new Promise((done) => {
            const finish = () => {
              rmSync(dir, { recursive: true, force: true });
              done();
            };
            if (child.exitCode !== null) return finish();
            child.once('exit', finish);
            child.kill('SIGTERM');
          }),
      });
    });
  });
}
