// Waits on the account server in WebKitGTK, against the real helper: a
// server that takes the connection and never answers (a stalled server or
// proxy) does not keep "Starting…" for good, and back gives a start up; a
// device signed in before opens its page at once while the server answers
// its refresh late, and says nothing false about it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { BUILT_ACCOUNT_SERVER } from '../lib/app.mjs';
import { eventually, startHelper } from '../lib/helper.mjs';
import { WEBKIT_SIZES, webkitAvailable } from '../lib/webkit.mjs';
import { openWebKitDevice, startWebKitBrowseApp } from '../lib/webkitApp.mjs';

const skip = !webkitAvailable() && 'WebKitWebDriver, MiniBrowser or Xvfb missing';
const NOT_ANSWERING = 'The account server is not answering. Check your internet connection, or try again in a few minutes.';
// Screenshots of each state, when a folder is named.
const SHOTS = process.env.SHOTS_DIR;
if (SHOTS) fs.mkdirSync(SHOTS, { recursive: true });

// A loopback server that takes every connection and never answers.
async function silentServer() {
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    stop: () => {
      const closed = new Promise((ok) => server.close(ok));
      for (const socket of sockets) socket.destroy();
      return closed;
    },
  };
}

// The start button and what the welcome screen says under it.
const startState = () => {
  const button = [...document.querySelectorAll('.foyer-actions button')].find((b) =>
    ['Get started', 'Start on this TV', 'Starting…'].includes(b.textContent.trim()),
  );
  return {
    text: button?.textContent.trim() ?? null,
    disabled: button?.disabled ?? null,
    error: document.querySelector('.foyer .error')?.textContent ?? null,
  };
};

describe('WebKitGTK: waits on the account server', { skip, timeout: 10 * 60000 }, () => {
  let helper;
  let silent;
  before(async () => {
    [helper, silent] = await Promise.all([startHelper(), silentServer()]);
  });
  after(async () => {
    await Promise.all([helper?.stop(), silent?.stop()]);
  });

  for (const [name, size] of WEBKIT_SIZES) {
    test(`${name}: a stalled account server: "Starting…" ends with the message and the button usable again; back gives a start up at once`, async () => {
      const device = await openWebKitDevice(helper, silent, size);
      try {
        const label = size.tv ? 'Start on this TV' : 'Get started';
        await device.waitFor((label) => [...document.querySelectorAll('.foyer-actions button')].some((b) => b.textContent.trim() === label), { what: label }, label);
        const pressStart = () =>
          device.execute((label) => [...document.querySelectorAll('.foyer-actions button')].find((b) => b.textContent.trim() === label).click(), label);
        await pressStart();
        await device.waitFor(() => document.querySelector('.foyer-actions button:disabled')?.textContent.trim() === 'Starting…', { what: 'Starting…' });
        if (SHOTS) await device.screenshot(path.join(SHOTS, `${name}-starting.png`));
        // The limit is 30 s; the wait ends with the message.
        await device.waitFor(() => Boolean(document.querySelector('.foyer .error')), { timeout: 120000, what: 'the message' });
        assert.deepEqual(await device.execute(startState), { text: label, disabled: false, error: NOT_ANSWERING });
        if (SHOTS) await device.screenshot(path.join(SHOTS, `${name}-not-answering.png`));

        // Again, and back: the start is given up at once, without a message.
        await pressStart();
        await device.waitFor(() => document.querySelector('.foyer-actions button:disabled')?.textContent.trim() === 'Starting…', { what: 'Starting… again' });
        assert.equal((await device.execute(startState)).error, null);
        await device.press('Escape');
        await device.waitFor((label) => !document.querySelector('.foyer-actions button:disabled'), { what: 'the start given up' }, label);
        assert.deepEqual(await device.execute(startState), { text: label, disabled: false, error: null });
        assert.equal(await device.execute(() => document.querySelector('.foyer').dataset.door), 'welcome');
      } finally {
        await device.close();
      }
    });
  }

  test('signed in before, the account server answering its refresh late: the page opens at once on its playlist, with no bar, and stays without one', async () => {
    // A device signed in with a playlist, by keys.
    const app = await startWebKitBrowseApp();
    const device = app.wk;
    // The refresh answers are held until the test lets them go.
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    let held = 0;
    const registrations = [];
    try {
      device.proxy.route(`${BUILT_ACCOUNT_SERVER}/rest/v1/rpc/register_device`, (req, res, forward) => {
        res.on('finish', () => registrations.push(res.statusCode));
        forward();
      });
      device.proxy.route(`${BUILT_ACCOUNT_SERVER}/auth/v1/token`, (req, res, forward) => {
        if (req.method !== 'POST') return forward();
        held++;
        const body = [];
        req.on('data', (d) => body.push(d));
        req.on('end', async () => {
          await gate;
          const answer = await fetch(app.accounts.url + req.url.slice(BUILT_ACCOUNT_SERVER.length), {
            method: 'POST',
            headers: Object.fromEntries(
              Object.entries(req.headers).filter(([h]) => !['host', 'connection', 'proxy-connection', 'content-length', 'accept-encoding'].includes(h)),
            ),
            body: Buffer.concat(body),
          });
          const text = await answer.text();
          const headers = Object.fromEntries([...answer.headers].filter(([h]) => !['content-length', 'content-encoding', 'transfer-encoding'].includes(h)));
          res.writeHead(answer.status, headers);
          res.end(text);
        });
      });
      await device.reload();
      // Whether the bar ever showed, from the first moment the page has.
      await device.waitFor(() => Boolean(document.querySelector('.app .hm-card')), { what: 'the home screen, while the refresh is held' });
      await device.execute(() => {
        window.__barSeen = Boolean(document.querySelector('.problem-bar'));
        new MutationObserver(() => {
          if (document.querySelector('.problem-bar')) window.__barSeen = true;
        }).observe(document.body, { childList: true, subtree: true });
      });
      assert.ok(await eventually(() => held > 0), 'the start refreshes the session');
      assert.equal(registrations.length, 0, 'the registration waits behind the refresh');
      if (SHOTS) await device.screenshot(path.join(SHOTS, 'slow-refresh-held.png'));
      // Longer than the page used to wait before it said the server was out of reach.
      await new Promise((r) => setTimeout(r, 8000));
      assert.equal(await device.execute(() => window.__barSeen), false, 'no bar while the server is slow');
      release();
      assert.ok(await eventually(() => registrations.length > 0, { timeout: 20000 }), 'registered once the refresh is answered');
      assert.ok(registrations.every((status) => status >= 200 && status < 300), `registration answers ${registrations}`);
      await new Promise((r) => setTimeout(r, 1000));
      assert.equal(await device.execute(() => window.__barSeen), false, 'no bar after the answer');
      assert.equal(await device.execute(() => Boolean(document.querySelector('.foyer, .boot'))), false);
    } finally {
      release();
      await app.stop();
    }
  });
});
