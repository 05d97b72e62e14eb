// Starts the real account server on a free port and makes clients of the
// page's own backend library for it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createClient } from '@supabase/supabase-js';
import { DEFAULT_PUBLISHABLE_KEY } from '../lib/config.js';

const serverJs = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'server.js');
export const KEY = DEFAULT_PUBLISHABLE_KEY;
export const TERMS = '2026-11-06';

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'quorvellan-backend-'));
}

// opts: { db, subtitles, env, port }
export async function startServer(opts = {}) {
  const dir = opts.db ? null : tempDir();
  const db = opts.db ?? path.join(dir, 'accounts.db');
  const args = [serverJs, '--port', String(opts.port ?? 0), '--db', db];
  if (opts.subtitles) args.push('--subtitles', opts.subtitles);
  const child = spawn(process.execPath, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { PATH: process.env.PATH, HOME: process.env.HOME, QUORVELLAN_BACKEND_TEST_HOOKS: '1', ...opts.env },
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const port = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`the account server did not start: ${err}`)), 20000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`the account server ended with ${code}: ${err}`));
    });
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^port (\d+)\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok(Number(m[1]));
      }
    });
  });
  const url = `http://127.0.0.1:${port}`;
  const server = {
    port,
    url,
    db,
    stderr: () => err,
    client: (options = {}) =>
      createClient(url, KEY, { auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false }, ...options }),
    // A client signed in to a new account, as a first device starts one.
    async newAccount() {
      const sb = server.client();
      const { data, error } = await sb.functions.invoke('device', { body: { action: 'start', hardwareId: 'app:test', terms: TERMS } });
      if (error) throw error;
      const v = await sb.auth.verifyOtp({ token_hash: data.tokenHash, type: 'email' });
      if (v.error) throw v.error;
      return { sb, session: v.data.session, user: v.data.session.user };
    },
    async hook(name, body) {
      const r = await fetch(`${url}/__test/${name}`, { method: 'POST', body: JSON.stringify(body) });
      if (!r.ok) throw new Error(`test hook ${name}: ${r.status} ${await r.text()}`);
      return r.json();
    },
    async stop() {
      if (child.exitCode !== null) return;
      const ended = new Promise((ok) => child.once('exit', ok));
      child.kill('SIGTERM');
      await ended;
    },
  };
  return server;
}

// The message of a functions-client error, read as the page reads it.
export async function functionError(error) {
  if (!error) return null;
  const res = error.context;
  if (res && typeof res.json === 'function') {
    try {
      return (await res.json()).error ?? null;
    } catch {
      return null;
    }
  }
  return null;
}
