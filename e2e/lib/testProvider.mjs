// Starts the test provider (testkit/provider/server.js) on a free port.
import { spawn } from 'node:child_process';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const server = resolve(fileURLToPath(new URL('../../testkit/provider/server.js', import.meta.url)));

export async function startTestProvider(args = []) {
  const child = spawn(process.execPath, [server, '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const port = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`the test provider did not start: ${err}`)), 10000);
    child.on('exit', (code) => fail(new Error(`the test provider ended with ${code}: ${err}`)));
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^port (\d+)$/m);
      if (m) {
        clearTimeout(timer);
        ok(Number(m[1]));
      }
    });
  });
  const origin = `http://127.0.0.1:${port}`;
  return {
    port,
    origin,
    // The provider's log of the requests to paths that start with `prefix`.
    requests: async (prefix) => (await fetch(`${origin}/__requests?prefix=${encodeURIComponent(prefix)}`)).json(),
    async stop() {
      if (child.exitCode !== null) return;
      const ended = new Promise((ok) => child.once('exit', ok));
      child.kill('SIGTERM');
      await ended;
    },
  };
}
