// The WebKitGTK driver itself: a page on a loopback port gets real key
// presses, scripts run in it, the viewport takes the asked sizes, and
// screenshots show what the page painted; a crashed web process fails the
// calls and says so.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { test } from 'node:test';
import { inflateSync } from 'node:zlib';
import { launchWebKit, webkitAvailable } from '../lib/webkit.mjs';

// The colour of pixel (x, y) of an 8-bit RGB(A) PNG without interlacing.
function pixel(png, x, y) {
  const width = png.readUInt32BE(16);
  const channels = png[25] === 6 ? 4 : 3;
  const chunks = [];
  for (let at = 8; at < png.length; ) {
    const len = png.readUInt32BE(at);
    if (png.toString('latin1', at + 4, at + 8) === 'IDAT') chunks.push(png.subarray(at + 8, at + 8 + len));
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(chunks));
  const stride = width * channels + 1;
  // Undo the row filters up to row y.
  const rows = [];
  for (let r = 0; r <= y; r++) {
    const type = raw[r * stride];
    const row = Buffer.from(raw.subarray(r * stride + 1, (r + 1) * stride));
    const up = rows[r - 1];
    for (let i = 0; i < row.length; i++) {
      const a = i >= channels ? row[i - channels] : 0;
      const b = up ? up[i] : 0;
      const c = up && i >= channels ? up[i - channels] : 0;
      const p = a + b - c;
      const pred = [0, a, b, (a + b) >> 1, Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c][type];
      row[i] = (row[i] + pred) & 255;
    }
    rows.push(row);
  }
  return [...rows[y].subarray(x * channels, x * channels + 3)];
}

test('WebKitGTK: keys, scripts, sizes and screenshots', { skip: !webkitAvailable() && 'WebKitWebDriver, MiniBrowser or Xvfb missing', timeout: 120000 }, async () => {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><body style="margin:0;background:rgb(200,0,0)">
      <div style="width:100px;height:100px;background:rgb(0,0,200)"></div><input id="field" autofocus>
      <script>window.keys = []; addEventListener('keydown', (e) => keys.push(e.key));</script>`);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const wk = await launchWebKit({ width: 960, height: 600, tv: true });
  try {
    await wk.navigate(`http://127.0.0.1:${server.address().port}/`);
    await wk.waitFor(() => document.activeElement?.id === 'field');
    await wk.press('ArrowDown', 'Enter', 'Escape');
    await wk.type('ok');
    const seen = await wk.execute(() => ({ keys: window.keys, value: document.getElementById('field').value, agent: navigator.userAgent }));
    assert.deepEqual(seen.keys, ['ArrowDown', 'Enter', 'Escape', 'o', 'k']);
    assert.equal(seen.value, 'ok');
    assert.match(seen.agent, /SMART-TV/);
    assert.equal(await wk.execute(async (n) => n + 1, 41), 42);
    for (const [w, h] of [[960, 600], [1280, 800]]) {
      await wk.setSize(w, h);
      assert.deepEqual(await wk.execute('return [innerWidth, innerHeight]'), [w, h]);
      const png = await wk.screenshot();
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [w, h]);
      assert.deepEqual(pixel(png, 50, 50), [0, 0, 200]);
      assert.deepEqual(pixel(png, w - 10, h - 10), [200, 0, 0]);
    }
  } finally {
    await wk.close();
    server.close();
  }
});

test('WebKitGTK: a web process that ends under the page fails the calls, also the later ones', { skip: !webkitAvailable() && 'WebKitWebDriver, MiniBrowser or Xvfb missing', timeout: 120000 }, async () => {
  const wk = await launchWebKit({ width: 960, height: 600 });
  try {
    await wk.navigate('data:text/html,<input id="field" autofocus>');
    await wk.waitFor(() => document.activeElement?.id === 'field');
    // The browser's processes share the driver's process group.
    const rows = execFileSync('ps', ['-eo', 'pid=,pgid=,args=']).toString().trim().split('\n').map((l) => l.trim().split(/\s+/));
    const group = rows.find((r) => r.includes(`--port=${new URL(wk.base).port}`))[1];
    const web = rows.filter((r) => r[1] === group && r[2].endsWith('/WebKitWebProcess')).map((r) => Number(r[0]));
    assert.ok(web.length > 0, 'a web process');
    // Ended while a long key action is in flight, as a crash would.
    const typing = wk.type('x'.repeat(400));
    typing.catch(() => {});
    await new Promise((r) => setTimeout(r, 500));
    for (const pid of web) process.kill(pid, 'SIGKILL');
    for (const call of [() => typing, () => wk.press('Enter'), () => wk.execute('return 1'), () => wk.screenshot()]) {
      await assert.rejects(call(), (err) => err.crashed === true && /web process crashed/.test(err.message));
    }
    assert.ok(wk.crashed instanceof Date);
  } finally {
    await wk.close();
  }
});
