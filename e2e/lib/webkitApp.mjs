// The embedded interface in WebKitGTK: MiniBrowser (lib/webkit.mjs) on the
// real helper's page. WebDriver cannot reroute requests, so the browser's
// traffic goes through a small HTTP proxy on loopback that sends the page's
// account server calls (built for the default local address) to the account
// server of the test, and lets a script hold back or answer chosen requests.
import { createServer, request } from 'node:http';
import { launchWebKit } from './webkit.mjs';
import { BUILT_ACCOUNT_SERVER } from './app.mjs';

// A forwarding proxy. `rules`: a list of { match(url) -> bool, handle(req,
// res, forward) } tried in order; `forward()` sends the request on.
export async function startRoutingProxy(accounts) {
  const rules = [];
  const server = createServer((req, res) => {
    let url;
    try {
      url = new URL(req.url);
    } catch {
      res.writeHead(400).end('absolute address expected');
      return;
    }
    if (url.origin === BUILT_ACCOUNT_SERVER && accounts) url = new URL(accounts.url + url.pathname + url.search);
    const forward = () => {
      const headers = { ...req.headers, host: url.host };
      delete headers['proxy-connection'];
      const out = request(url, { method: req.method, headers }, (answer) => {
        res.writeHead(answer.statusCode, answer.statusMessage, answer.headers);
        answer.pipe(res);
        // An answer broken off is passed on broken off, not left open.
        answer.on('error', () => res.destroy());
      });
      out.on('error', (err) => {
        if (!res.headersSent) res.writeHead(502, { 'content-type': 'text/plain' });
        res.end(`proxy: ${err.message}`);
      });
      req.pipe(out);
      res.on('close', () => out.destroy());
    };
    const rule = rules.find((r) => r.match(req.url));
    if (rule) rule.handle(req, res, forward);
    else forward();
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    address: `http://127.0.0.1:${server.address().port}`,
    // Adds a rule for addresses starting with `prefix` (of the page's own
    // view: the built-in account server address stays as the page wrote it);
    // returns a function that removes it.
    route(prefix, handle) {
      const rule = { match: (u) => u.startsWith(prefix), handle };
      rules.unshift(rule);
      return () => rules.splice(rules.indexOf(rule), 1);
    },
    close() {
      server.closeAllConnections?.();
      return new Promise((ok) => server.close(ok));
    },
  };
}

// One device in WebKitGTK on the helper's page; options of launchWebKit
// (width, height, tv). `device.proxy` routes requests; `device.close()`
// ends browser and proxy.
export async function openWebKitDevice(helper, accounts, options = {}) {
  const proxy = await startRoutingProxy(accounts);
  let wk;
  try {
    wk = await launchWebKit({ ...options, proxy: proxy.address });
  } catch (err) {
    await proxy.close();
    throw err;
  }
  const device = Object.create(wk);
  Object.assign(device, {
    wk,
    proxy,
    async close() {
      await wk.close();
      await proxy.close();
    },
  });
  await wk.navigate(`${helper.origin}/`);
  return device;
}

// In-page helpers for scripts run with `execute`: the focused element's
// text, and whether some element of a selector (with a text) is shown.
export const focusedText = () => {
  const el = document.activeElement;
  if (!el || el === document.body) return null;
  return (el.getAttribute('aria-label') ?? el.textContent ?? '').trim();
};
export const shown = (selector, text) =>
  [...document.querySelectorAll(selector)].some((e) => e.getClientRects().length > 0 && (!text || e.textContent.includes(text)));

// In-page: the signed-in session is put aside as the page keeps one the
// server refused (with a refresh token no server knows) and the live one is
// dropped, so that the next start shows the welcome screen with the reason.
export const keepUnknownSession = () => {
  const key = Object.keys(localStorage).find((k) => k.endsWith('-auth-token'));
  const session = JSON.parse(localStorage.getItem(key));
  localStorage.setItem('orlet.session.kept.v1', JSON.stringify({ refresh_token: 'unknown-here', user: { id: session.user.id } }));
  localStorage.removeItem(key);
};

// A few page actions by CSS selector, the same for both engines, so that a
// script reaches its screens in either: `forChromium(page)` wraps a
// playwright page, `forWebKit(wk)` a WebKitGTK session. `text` (a string,
// or a list of alternatives) keeps the elements holding it; `nth` picks one.
const pick = (selector, text, nth) => {
  const texts = text == null ? null : [].concat(text);
  const all = [...document.querySelectorAll(selector)].filter((e) => !texts || texts.some((t) => e.textContent.includes(t)));
  const el = all[nth ?? 0];
  return el && el.getClientRects().length > 0 ? el : null;
};

export function forChromium(page) {
  const locate = (selector, { text, nth = 0 } = {}) => {
    let l = page.locator(selector);
    if (text !== undefined) l = l.filter({ hasText: new RegExp([].concat(text).map((t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|')) });
    return l.nth(nth);
  };
  return {
    engine: 'chromium',
    click: (selector, o) => locate(selector, o).click(),
    press: (key) => page.keyboard.press(key),
    fill: (selector, value, o) => locate(selector, o).fill(value),
    visible: (selector, o) => locate(selector, o).isVisible(),
    count: (selector) => page.locator(selector).count(),
    text: (selector, o) => locate(selector, o).innerText(),
    waitFor: (selector, { timeout = 30000, ...o } = {}) => locate(selector, o).waitFor({ timeout }),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    reload: () => page.reload(),
    screenshot: (file) => page.screenshot({ path: file }),
    pause: (ms) => page.waitForTimeout(ms),
  };
}

export function forWebKit(wk) {
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const found = (selector, { text, nth, timeout = 30000 } = {}) =>
    wk.waitFor(pick, { timeout, what: `${selector} ${text ?? ''}` }, selector, text, nth);
  return {
    engine: 'webkit',
    click: async (selector, o) => wk.click(await found(selector, o)),
    press: (key) => wk.press(key),
    // Focuses the field and types the text with real key presses.
    async fill(selector, value, o) {
      const el = await found(selector, o);
      await wk.execute((el) => {
        el.focus();
        el.select?.();
      }, el);
      await wk.press('Backspace');
      if (value) await wk.type(value);
    },
    visible: async (selector, o = {}) => Boolean(await wk.execute(pick, selector, o.text, o.nth)),
    count: (selector) => wk.execute((s) => document.querySelectorAll(s).length, selector),
    text: async (selector, o) => wk.execute((el) => el.innerText, await found(selector, o)),
    waitFor: async (selector, o) => {
      await found(selector, o);
    },
    evaluate: (fn, arg) => wk.execute(fn, arg),
    reload: () => wk.reload(),
    screenshot: (file) => wk.screenshot(file),
    pause,
  };
}

// The signed-in app of lib/browseApp.mjs in WebKitGTK: the real helper,
// account server and test provider; the first start done with key presses
// (Enter on "Get started", the Xtream account typed into the form).
export async function startWebKitBrowseApp({ width = 1280, height = 800, tv = false, username = 'browse', providerArgs = [] } = {}) {
  const { startAccountServer } = await import('./accountServer.mjs');
  const { startHelper } = await import('./helper.mjs');
  const { startTestProvider } = await import('./testProvider.mjs');
  const [helper, provider, accounts] = await Promise.all([startHelper(), startTestProvider(providerArgs), startAccountServer({ subtitles: false })]);
  let device;
  try {
    device = await openWebKitDevice(helper, accounts, { width, height, tv });
  } catch (err) {
    await Promise.all([helper.stop(), provider.stop(), accounts.stop()]);
    throw err;
  }
  const identity = `x:${provider.origin}|${username}`;
  const app = {
    helper,
    provider,
    accounts,
    wk: device,
    identity,
    act: forWebKit(device),
    async loaded({ full = true, timeout = 180000 } = {}) {
      await device.waitFor(
        (full) => {
          if (!document.querySelector('.app') || document.querySelector('.app .loading-mark')) return false;
          if (!full) return true;
          // The home screen comes a moment after the frame.
          if (!document.querySelector('.hm-card')) return !document.querySelector('.app-home');
          const subs = [...document.querySelectorAll('.hm-card-sub')].map((e) => e.textContent);
          return subs.length === 3 && subs.every((t) => !t.startsWith('Loading'));
        },
        { timeout, what: 'the catalogue' },
        full,
      );
    },
    async recordProgress(entries) {
      await device.execute((entries) => {
        const record = JSON.parse(localStorage.getItem('orlet.user.v1'));
        localStorage.setItem('orlet.user.v1', JSON.stringify({ ...record, progress: { ...record.progress, ...entries } }));
      }, entries);
      await device.reload();
      await app.loaded();
    },
    setTelevision: (on) => device.execute((on) => document.documentElement.classList.toggle('tv', on), on),
    async stop() {
      await device.close();
      await Promise.all([helper.stop(), provider.stop(), accounts.stop()]);
    },
  };
  try {
    await device.waitFor(() => document.activeElement?.textContent?.trim() === 'Get started', { what: 'the focus on "Get started"' });
    await device.press('Enter');
    await app.act.waitFor('form.auth-card');
    await app.act.fill('form.auth-card input[aria-label="Server address"], form.auth-card input[placeholder="http://example.com:8080"]', provider.origin);
    await device.press('Tab');
    await device.type(username);
    await device.press('Tab');
    await device.type('secret');
    await device.press('Enter');
    await app.loaded();
  } catch (err) {
    await device.screenshot('/tmp/webkit-browse-start-failed.png').catch(() => {});
    await app.stop();
    throw err;
  }
  return app;
}
