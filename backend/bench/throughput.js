#!/usr/bin/env node
// Account-server throughput: pairs of the page's readSynced and pushSynced
// (a read of the user_data row, then the conditional write with the version
// read) from 50 concurrent clients of the page's own library, against a
// real server process on a fresh database.
//
//   node bench/throughput.js [--clients 50] [--seconds 8] [--workers 4] [--url URL]
//
// With --url it measures a server that is already running (its publishable
// key must be the default one); otherwise it starts one.
//
// Two runs: every client on its own account (no conflicts), and the clients
// sharing five accounts (version conflicts, retried up to three times as the
// page does). Clients run in worker threads so the library's own cost does
// not hide the server's. Prints pairs per second and latencies.
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { fileURLToPath } from 'node:url';
import os from 'node:os';
import { createClient } from '@supabase/supabase-js';
import { startServer, KEY, TERMS } from '../tests/support.js';

const COLUMNS = 'favorites, favorites_changed, progress, progress_cleared, sources, sources_updated, updated_at';

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

// A running server at `url`, with what the benchmark needs of the tests' one.
function external(url) {
  const client = () => createClient(url, KEY, { auth: { persistSession: false, autoRefreshToken: false } });
  return {
    url,
    client,
    async newAccount() {
      const sb = client();
      const { data, error } = await sb.functions.invoke('device', { body: { action: 'start', terms: TERMS } });
      if (error) throw error;
      const v = await sb.auth.verifyOtp({ token_hash: data.tokenHash, type: 'email' });
      if (v.error) throw v.error;
      return { sb, session: v.data.session, user: v.data.session.user };
    },
    stop: async () => {},
  };
}

async function clientLoop({ url, key, sessions, seconds, start }) {
  const clients = await Promise.all(
    sessions.map(async (s) => {
      const sb = createClient(url, key, { auth: { persistSession: false, autoRefreshToken: false } });
      await sb.auth.setSession(s);
      return { sb, userId: s.userId, n: 0 };
    }),
  );
  while (Date.now() < start) await new Promise((r) => setTimeout(r, 5));
  const end = start + seconds * 1000;
  const latencies = [];
  let conflicts = 0;
  let failures = 0;
  let pairs = 0;
  await Promise.all(
    clients.map(async (c) => {
      while (Date.now() < end) {
        const t0 = performance.now();
        // readSynced
        const first = await c.sb.from('user_data').select(COLUMNS).maybeSingle();
        if (first.error) {
          failures++;
          continue;
        }
        // pushSynced: read, write where the version still holds, three tries.
        let done = false;
        for (let attempt = 0; attempt < 3 && !done; attempt++) {
          const r = await c.sb.from('user_data').select(COLUMNS).maybeSingle();
          if (r.error) break;
          c.n++;
          const progress = { ...r.data.progress, [`u:bench:${c.userId.slice(0, 4)}:${c.n % 40}`]: { position: c.n, duration: 3600, updated: Date.now(), name: 'Film' } };
          const w = await c.sb
            .from('user_data')
            .update({ ...r.data, progress, updated_at: new Date().toISOString() })
            .eq('user_id', c.userId)
            .eq('updated_at', r.data.updated_at)
            .select('user_id');
          if (w.error) break;
          if (w.data.length === 1) done = true;
          else conflicts++;
        }
        if (done) {
          pairs++;
          latencies.push(performance.now() - t0);
        } else failures++;
      }
    }),
  );
  return { pairs, conflicts, failures, latencies };
}

if (!isMainThread) {
  clientLoop(workerData).then((r) => parentPort.postMessage(r));
} else {
  const clients = Number(arg('clients', 50));
  const seconds = Number(arg('seconds', 8));
  const workers = Math.max(1, Math.min(Number(arg('workers', Math.min(4, os.cpus().length))), clients));
  // Every client here is a new account from 127.0.0.1.
  const server = arg('url', null)
    ? external(arg('url'))
    : await startServer({ env: { QUORVELLAN_BACKEND_NEW_ACCOUNTS_PER_HOUR: '1000000' } });
  try {
    for (const [label, accountsWanted] of [
      [`${clients} clients, one account each`, clients],
      [`${clients} clients sharing 5 accounts`, 5],
    ]) {
      const accounts = [];
      for (let i = 0; i < accountsWanted; i++) accounts.push(await server.newAccount());
      const sessions = Array.from({ length: clients }, (_, i) => {
        const a = accounts[i % accounts.length];
        return { access_token: a.session.access_token, refresh_token: a.session.refresh_token, userId: a.user.id };
      });
      const start = Date.now() + 1500;
      const parts = await Promise.all(
        Array.from({ length: workers }, (_, w) =>
          new Promise((ok, fail) => {
            const worker = new Worker(fileURLToPath(import.meta.url), {
              workerData: { url: server.url, key: server.client().supabaseKey, sessions: sessions.filter((_, i) => i % workers === w), seconds, start },
            });
            worker.once('message', ok);
            worker.once('error', fail);
          }),
        ),
      );
      const lat = parts.flatMap((p) => p.latencies).sort((a, b) => a - b);
      const pairs = parts.reduce((n, p) => n + p.pairs, 0);
      const pct = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(p * lat.length))].toFixed(1) : '-');
      console.log(
        `${label}: ${pairs} readSynced+pushSynced pairs in ${seconds} s = ${(pairs / seconds).toFixed(0)} pairs/s; ` +
          `latency ms p50 ${pct(0.5)} p95 ${pct(0.95)} p99 ${pct(0.99)}; ` +
          `version conflicts retried ${parts.reduce((n, p) => n + p.conflicts, 0)}, failed pairs ${parts.reduce((n, p) => n + p.failures, 0)}`,
      );
    }
  } finally {
    await server.stop();
  }
}
