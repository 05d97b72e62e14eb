// The account server from a page in Chromium: the page's own backend library
// (its browser build) on a loopback origin, as the helper serves the page,
// calls across origins with the preflights the browser makes.
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { launchBrowser } from '../lib/browser.mjs';
import { startAccountServer } from '../lib/accountServer.mjs';

const LIBRARY = fileURLToPath(new URL('../../backend/node_modules/@supabase/supabase-js/dist/umd/supabase.js', import.meta.url));

let accounts;
let site;
let origin;
let browser;

before(async () => {
  accounts = await startAccountServer();
  const library = readFileSync(LIBRARY);
  site = http.createServer((req, res) => {
    if (req.url === '/supabase.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end(library);
    } else {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><meta charset="utf-8"><script src="/supabase.js"></script><p>accounts</p>');
    }
  });
  await new Promise((ok) => site.listen(0, '127.0.0.1', ok));
  origin = `http://127.0.0.1:${site.address().port}`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await new Promise((ok) => (site ? site.close(ok) : ok()));
  await accounts?.stop();
});

test('a page starts an account, registers its device, syncs its row, calls functions and signs out', async () => {
  const { page } = browser;
  await page.goto(`${origin}/`);
  const result = await page.evaluate(
    async ({ url, key }) => {
      const sb = window.supabase.createClient(url, key, {
        auth: { persistSession: true, autoRefreshToken: true, detectSessionInUrl: false },
      });
      const out = {};
      const start = await sb.functions.invoke('device', { body: { action: 'start', hardwareId: 'app:x', terms: '2026-11-06' } });
      const v = await sb.auth.verifyOtp({ token_hash: start.data.tokenHash, type: 'email' });
      out.signedIn = !!v.data.session;
      out.stored = Object.keys(localStorage).some((k) => k.endsWith('-auth-token'));
      out.register = (await sb.rpc('register_device', { p_device_key: 'k', p_name: 'Linux · Quorvellan app', p_platform: 'mac' })).error;
      const row = await sb
        .from('user_data')
        .select('favorites, favorites_changed, progress, progress_cleared, sources, sources_updated, updated_at')
        .maybeSingle();
      const w = await sb
        .from('user_data')
        .update({ favorites: { 'u:a': ['1'] }, updated_at: new Date().toISOString() })
        .eq('user_id', v.data.user.id)
        .eq('updated_at', row.data.updated_at)
        .select('user_id');
      out.written = w.data;
      out.devices = (await sb.from('devices').select('name, platform').order('last_seen', { ascending: false })).data;
      const bad = await sb.functions.invoke('pair', { body: { action: 'approve', code: 'ZZZ ZZZ' } });
      out.functionError = (await bad.error.context.json()).error;
      const refreshed = await sb.auth.refreshSession();
      out.refreshed = !refreshed.error && refreshed.data.session.refresh_token !== v.data.session.refresh_token;
      out.notices = (await sb.from('notices').select('id, message, link, platforms').order('id', { ascending: false }).limit(20)).data;
      await sb.auth.signOut({ scope: 'local' });
      out.after = (await sb.auth.getSession()).data.session;
      return out;
    },
    { url: accounts.url, key: accounts.key },
  );
  assert.equal(result.signedIn, true);
  assert.equal(result.stored, true);
  assert.equal(result.register, null);
  assert.equal(result.written.length, 1);
  assert.deepEqual(result.devices, [{ name: 'Linux · Quorvellan app', platform: 'mac' }]);
  assert.match(result.functionError, /not valid or has expired/);
  assert.equal(result.refreshed, true);
  assert.deepEqual(result.notices, []);
  assert.equal(result.after, null);
});
