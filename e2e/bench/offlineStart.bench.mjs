// A signed-in start while the account server is down: the time from the
// page's start (navigation) to the shell on this device's own data with the
// offline bar, in Chromium against the real helper, with the account server
// out of reach, for a fresh access token and for one that has expired (a
// start the next day). Prints figures; not a test. Build first
// (scripts/build), then:
//
//   cd e2e && node bench/offlineStart.bench.mjs [--runs N] [--ref REV]...
//
// Each --ref builds the web interface of that git revision (into a temporary
// folder) and measures it side by side with the embedded one, on the same
// profile and the same data: for example the revision before the start-up
// session check was added.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startAccountServer } from '../lib/accountServer.mjs';
import { openDevice } from '../lib/app.mjs';
import { startHelper } from '../lib/helper.mjs';
import { startTestProvider } from '../lib/testProvider.mjs';

const args = process.argv.slice(2);
const runs = Number(args[args.indexOf('--runs') + 1] || 0) || 5;
const refs = args.flatMap((a, i) => (a === '--ref' && args[i + 1] ? [args[i + 1]] : []));
const repo = fileURLToPath(new URL('../..', import.meta.url));
const median = (list) => [...list].sort((x, y) => x - y)[Math.floor(list.length / 2)];
const fmt = (list) => (list.some((v) => v === undefined) ? 'did not open' : `median ${Math.round(median(list))} ms (${list.map((v) => Math.round(v)).join(', ')})`);

// The web interface of `rev`, built with this checkout's packages.
function buildRevision(rev) {
  const dir = mkdtempSync(join(tmpdir(), 'quorvellan-ref-'));
  const tar = execFileSync('git', ['-C', repo, 'archive', rev, 'orlet-player'], { maxBuffer: 1 << 30 });
  execFileSync('tar', ['-x', '-C', dir], { input: tar });
  const web = join(dir, 'orlet-player');
  symlinkSync(join(repo, 'orlet-player', 'node_modules'), join(web, 'node_modules'));
  execFileSync('npx', ['vite', 'build', '--logLevel', 'error'], { cwd: web, stdio: 'inherit' });
  return { dir, dist: join(web, 'dist') };
}

// A loopback port where nothing answers.
async function closedPort() {
  const s = createServer();
  await new Promise((ok) => s.listen(0, '127.0.0.1', ok));
  const { port } = s.address();
  await new Promise((ok) => s.close(ok));
  return port;
}

const built = refs.map((rev) => ({ rev, ...buildRevision(rev) }));
const [helper, accounts, provider] = await Promise.all([
  startHelper(),
  startAccountServer({ subtitles: false }),
  startTestProvider(),
]);
const route = { url: accounts.url };
const device = await openDevice(helper, route);
const { page, context } = device;

// Which interface the page loads: none = the embedded one, else the files
// of a built revision in place of the embedded script, styles and workers.
let serving;
await context.route(
  (url) => url.origin === helper.origin && url.pathname.startsWith('/assets/'),
  (r) => {
    if (!serving) return r.continue();
    const path = new URL(r.request().url()).pathname;
    const files = readdirSync(join(serving, 'assets'));
    const name = path.slice('/assets/'.length);
    const own = existsSync(join(serving, 'assets', name))
      ? name
      : /^index-[\w-]+\.js$/.test(name)
        ? files.find((f) => /^index-[\w-]+\.js$/.test(f))
        : /^index-[\w-]+\.css$/.test(name)
          ? files.find((f) => /^index-[\w-]+\.css$/.test(f))
          : undefined;
    if (!own) return r.continue();
    const type = own.endsWith('.js') ? 'text/javascript' : own.endsWith('.css') ? 'text/css' : undefined;
    return r.fulfill({ status: 200, body: readFileSync(join(serving, 'assets', own)), ...(type ? { contentType: type } : {}) });
  },
);
// When the shell, the welcome screen and the offline bar first showed.
await context.addInitScript(() => {
  const seen = {};
  window.__startTimes = seen;
  const look = () => {
    const now = performance.now();
    if (!seen.shell && document.querySelector('.app')) seen.shell = now;
    if (!seen.offline && document.querySelector('.problem-bar')) seen.offline = now;
    if (!seen.welcome && document.querySelector('.foyer')) seen.welcome = now;
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true });
});

try {
  // A signed-in device with a playlist of the test provider.
  await page.locator('.foyer button', { hasText: 'Get started' }).click();
  await page.locator('.auth-card button', { hasText: 'M3U link' }).click();
  await page.locator('input[placeholder="https://…/playlist.m3u"]').fill(`${provider.origin}/playlist/basic.m3u`);
  await page.keyboard.press('Enter');
  await page.locator('.app.app-home').waitFor({ timeout: 30000 });

  route.url = `http://127.0.0.1:${await closedPort()}`;
  const variants = [{ name: 'this build (embedded)', dist: undefined }, ...built.map((b) => ({ name: b.rev, dist: b.dist }))];
  // The variants take turns run by run, so that the machine's load at the
  // moment weighs on each alike.
  for (const token of ['fresh access token', 'expired access token']) {
    console.log(`account server down, ${token}: navigation to the shell on local data with the offline bar`);
    const shell = variants.map(() => []);
    const offline = variants.map(() => []);
    for (let i = 0; i < runs; i++) {
      for (const [n, v] of variants.entries()) {
        serving = v.dist;
        if (token.startsWith('expired')) {
          await page.evaluate(() => {
            const key = Object.keys(localStorage).find((k) => k.endsWith('-auth-token'));
            const s = JSON.parse(localStorage.getItem(key));
            s.expires_at = Math.floor(Date.now() / 1000) - 60;
            localStorage.setItem(key, JSON.stringify(s));
          });
        }
        await page.goto(`${helper.origin}/`);
        const times = await page
          .waitForFunction(() => (window.__startTimes.shell && window.__startTimes.offline) || window.__startTimes.welcome ? window.__startTimes : null, null, { timeout: 30000, polling: 50 })
          .then((h) => h.jsonValue())
          .catch(() => ({}));
        if (times.welcome) throw new Error(`${v.name}: the welcome screen showed; the session was lost`);
        shell[n].push(times.shell);
        offline[n].push(times.offline);
      }
    }
    for (const [n, v] of variants.entries()) {
      console.log(`  ${v.name.padEnd(24)} shell ${fmt(shell[n])}; offline bar ${fmt(offline[n])}`);
    }
  }
} finally {
  await device.close();
  await Promise.all([helper.stop(), accounts.stop(), provider.stop()]);
  for (const b of built) rmSync(b.dir, { recursive: true, force: true });
}
