// WebKitGTK, the engine of the program's window, driven by W3C WebDriver:
// Debian's WebKitWebDriver starts MiniBrowser in automation mode on a
// display of its own (a private Xvfb unless `display` is given). Node's own
// fetch speaks to the driver; everything started here ends with `close()`,
// and also when the process exits or is interrupted.
//
//   const wk = await launchWebKit({ width: 1280, height: 800 });
//   await wk.navigate(url);
//   await wk.press('ArrowDown', 'Enter');
//   await wk.screenshot('home.png');
//   await wk.close();
//
// WebKitGTK's web process can end under the page (here the media framework
// and the software GL rasteriser of its compositor have crashed in it). The
// driver then answers the key action in flight with a bare "unknown error",
// takes later presses as if they had landed, fails scripts with "Could not
// parse script result" and returns black screenshots. MiniBrowser says
// "WebProcess CRASHED" on its standard error: from then on every call fails
// with an error that says so (`err.crashed`), and `wk.crashed` is set.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';

export const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
export const WEBDRIVER = '/usr/bin/WebKitWebDriver';
// The television user agent the page recognises (root class tv).
export const TV_AGENT =
  'Mozilla/5.0 (SMART-TV; Linux; Tizen 6.5) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/4.0 TV Safari/537.36';
// The sizes screens are judged at: the usual window, the window's minimum
// and a television (its user agent, so the page's root class tv).
export const WEBKIT_SIZES = [
  ['wk-wide', { width: 1280, height: 800 }],
  ['wk-min', { width: 960, height: 600 }],
  ['wk-tv', { width: 1280, height: 800, tv: true }],
];

// W3C key values for the keys the tests press.
const KEYS = {
  Enter: '\uE007',
  Escape: '\uE00C',
  Backspace: '\uE003',
  Tab: '\uE004',
  Shift: '\uE008',
  Control: '\uE009',
  Alt: '\uE00A',
  Space: ' ',
  ' ': ' ',
  PageUp: '\uE00E',
  PageDown: '\uE00F',
  End: '\uE010',
  Home: '\uE011',
  ArrowLeft: '\uE012',
  ArrowUp: '\uE013',
  ArrowRight: '\uE014',
  ArrowDown: '\uE015',
  Delete: '\uE017',
};
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export function webkitAvailable() {
  return existsSync(MINIBROWSER) && existsSync(WEBDRIVER) && (Boolean(process.env.DISPLAY) || hasXvfb());
}

function hasXvfb() {
  try {
    execFileSync('sh', ['-c', 'command -v Xvfb'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

export function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Children to end when this process ends without `close()`.
const living = new Set();
let hooked = false;
function track(child) {
  living.add(child);
  child.once('exit', () => living.delete(child));
  if (hooked) return;
  hooked = true;
  const endAll = () => {
    for (const c of living) {
      try {
        process.kill(-c.pid, 'SIGKILL');
      } catch {
        /* already gone */
      }
    }
  };
  process.once('exit', endAll);
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.once(signal, () => {
      endAll();
      process.exit(130);
    });
  }
}

// A child in its own process group, so that ending it also ends what it
// started (the driver starts MiniBrowser and WebKit's own processes).
function start(program, args, options = {}) {
  const child = spawn(program, args, { detached: true, stdio: ['ignore', 'pipe', 'pipe'], ...options });
  child.log = '';
  child.stdout?.on('data', (d) => (child.log = (child.log + d).slice(-4000)));
  child.stderr?.on('data', (d) => (child.log = (child.log + d).slice(-4000)));
  track(child);
  return child;
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((ok) => child.once('exit', ok));
  try {
    process.kill(-child.pid, 'SIGTERM');
  } catch {
    return;
  }
  const timer = setTimeout(() => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      /* gone */
    }
  }, 3000);
  await ended;
  clearTimeout(timer);
}

// A private X display: Xvfb tells its number through a pipe (-displayfd).
export async function startXvfb({ screen = '1920x1200' } = {}) {
  const child = start('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen}x24`, '-br', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let text = '';
  const display = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`Xvfb did not start: ${child.log}`)), 15000);
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        ok(`:${text.trim()}`);
      }
    });
    child.once('exit', (code) => fail(new Error(`Xvfb ended with ${code}: ${child.log}`)));
  });
  return { child, display };
}

async function call(base, method, path, body) {
  let res;
  let text;
  try {
    res = await fetch(base + path, {
      // A browser that stops answering fails the call instead of hanging it.
      signal: AbortSignal.timeout(120000),
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    text = await res.text();
  } catch (err) {
    throw new Error(`WebDriver ${method} ${path}: ${err.message}`, { cause: err });
  }
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    throw new Error(`WebDriver ${method} ${path}: ${res.status} ${text.slice(0, 300)}`);
  }
  if (!res.ok || json.value?.error) {
    const err = new Error(`WebDriver ${method} ${path}: ${json.value?.error ?? res.status}: ${json.value?.message ?? text.slice(0, 300)}`);
    err.code = json.value?.error;
    throw err;
  }
  return json.value;
}

// Starts the driver and one MiniBrowser session.
// Options: width, height (the page's viewport), tv (television user agent),
//   userAgent, proxy ("http://127.0.0.1:PORT": all page traffic goes through
//   it, loopback included), display (use this X display instead of a
//   private Xvfb), lang (the browser's LANG), args (more MiniBrowser
//   arguments).
export async function launchWebKit({ width = 1280, height = 800, tv = false, userAgent, proxy, display, lang = 'en_US.UTF-8', args = [] } = {}) {
  const started = [];
  const wk = { sessionId: null };
  try {
    let env = { ...process.env };
    // On a display of its own no window manager gives the window the input
    // focus: Xvfb's focus follows the pointer, which rests in the middle of
    // the screen, outside a small window. Without it the page is never
    // focused (no :focus, no focus ring), unlike the program's window.
    let ownDisplay = false;
    if (!display && !process.env.WEBKIT_USE_DISPLAY) {
      const x = await startXvfb();
      started.push(x.child);
      display = x.display;
      ownDisplay = true;
    }
    env.DISPLAY = display ?? process.env.DISPLAY;
    // No proxy of the surroundings reaches the browser; WebKit's compositor
    // without a GPU.
    for (const name of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY']) delete env[name];
    // A user's locale (as Chromium's default): under the C locale WebKit's
    // page writes numbers without digit grouping.
    delete env.LC_ALL;
    // Software GL only: the page is painted on the processor, as the
    // program's window paints it on a machine without a GPU.
    env = { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1', ...env, LIBGL_ALWAYS_SOFTWARE: '1', LANG: lang };

    let base;
    let driver;
    for (let attempt = 0; ; attempt++) {
      const port = await freePort();
      driver = start(WEBDRIVER, [`--port=${port}`], { env });
      started.push(driver);
      base = `http://127.0.0.1:${port}`;
      const up = await waitFor(async () => {
        if (driver.exitCode !== null) return 'ended';
        try {
          const value = await call(base, 'GET', '/status');
          return value?.ready !== undefined ? 'up' : null;
        } catch {
          return null;
        }
      }, 10000);
      if (up === 'up') break;
      await stop(driver);
      if (attempt === 2) throw new Error(`WebKitWebDriver did not start: ${driver.log}`);
    }

    const agent = userAgent ?? (tv ? TV_AGENT : undefined);
    const browserArgs = [
      '--automation',
      '--autoplay-policy=allow',
      ...(agent ? [`--user-agent=${agent}`] : []),
      ...(proxy ? [`--proxy=${proxy}`, '--ignore-host='] : []),
      ...args,
    ];
    const session = await call(base, 'POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: MINIBROWSER, args: browserArgs },
          timeouts: { script: 60000, pageLoad: 60000 },
        },
      },
    });
    wk.sessionId = session.sessionId;
    // MiniBrowser writes to the driver's standard error.
    const noticeCrash = () => {
      if (!wk.crashed && driver.log.includes('WebProcess CRASHED')) wk.crashed = new Date();
    };
    driver.stdout.on('data', noticeCrash);
    driver.stderr.on('data', noticeCrash);
    const crashError = (cause) => {
      const err = new Error(
        `WebKitGTK: the page's web process crashed at ${wk.crashed.toISOString()} (MiniBrowser: "WebProcess CRASHED"; ` +
          `the kernel log says where)${cause ? `; the driver answered: ${cause.message}` : ''}`,
      );
      err.code = 'web process crashed';
      err.crashed = true;
      return err;
    };
    const s = async (method, path, body) => {
      if (wk.crashed && method !== 'DELETE') throw crashError();
      try {
        return await call(base, method, `/session/${wk.sessionId}${path}`, body);
      } catch (err) {
        // The notice can come a moment after the failed answer.
        if (!wk.crashed && method !== 'DELETE' && ['unknown error', 'invalid session id'].includes(err.code)) await waitFor(async () => wk.crashed, 1000);
        throw wk.crashed && method !== 'DELETE' ? crashError(err) : err;
      }
    };

    Object.assign(wk, {
      base,
      display: env.DISPLAY,
      capabilities: session.capabilities,
      // Resizes the window so that the page's viewport is width x height
      // (the window has a tool bar above the page).
      async setSize(w, h) {
        let target = { width: w, height: h };
        for (let i = 0; i < 4; i++) {
          await s('POST', '/window/rect', target);
          await pause(100);
          const got = await wk.execute('return [innerWidth, innerHeight]');
          if (got[0] === w && got[1] === h) {
            if (ownDisplay && (await focusWindow(env))) await waitFor(() => wk.execute('return document.hasFocus()'), 5000);
            return;
          }
          target = { width: target.width + (w - got[0]), height: target.height + (h - got[1]) };
        }
        const got = await wk.execute('return [innerWidth, innerHeight]');
        throw new Error(`the viewport stays ${got[0]}x${got[1]}, not ${w}x${h}`);
      },
      navigate: (url) => s('POST', '/url', { url }),
      url: () => s('GET', '/url'),
      reload: () => s('POST', '/refresh', {}),
      // Runs `script` (a function body, or a function whose source is sent)
      // with `args`; an async function's promise is awaited.
      execute(script, ...argv) {
        if (typeof script === 'function') {
          return s('POST', '/execute/async', {
            script: `const done = arguments[arguments.length - 1];
              Promise.resolve((${script.toString()}).apply(null, Array.from(arguments).slice(0, -1)))
                .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ error: String(e && e.stack || e) }));`,
            args: argv,
          }).then((r) => {
            if (r?.error) throw new Error(`page script failed: ${r.error}`);
            return r?.ok;
          });
        }
        return s('POST', '/execute/sync', { script, args: argv });
      },
      // Waits until `fn(...argv)` in the page returns a truthy value.
      async waitFor(fn, { timeout = 30000, interval = 100, what } = {}, ...argv) {
        const end = Date.now() + timeout;
        for (;;) {
          let value;
          try {
            value = await wk.execute(fn, ...argv);
          } catch (err) {
            // A page that is navigating has no script context for a moment.
            if (err.crashed || Date.now() > end) throw err;
          }
          if (value) return value;
          if (Date.now() > end) throw new Error(`WebKitGTK: gave up waiting for ${what ?? fn.toString().slice(0, 120)}`);
          await pause(interval);
        }
      },
      // Real key presses through the driver's input (W3C actions): each
      // argument a key name (as in KEYS, or one character) or "Shift+Tab".
      async press(...names) {
        for (const name of names) {
          const parts = name.length > 1 && name.includes('+') ? name.split('+') : [name];
          const codes = parts.map((p) => KEYS[p] ?? (p.length === 1 ? p : null));
          if (codes.includes(null)) throw new Error(`unknown key ${name}`);
          const actions = [...codes.map((value) => ({ type: 'keyDown', value })), ...codes.reverse().map((value) => ({ type: 'keyUp', value }))];
          await s('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: actions }] });
        }
      },
      // Types text into the focused element, key by key.
      async type(text) {
        const actions = [];
        for (const ch of text) actions.push({ type: 'keyDown', value: ch }, { type: 'keyUp', value: ch });
        await s('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
      },
      // A real pointer click at the centre of the first element of
      // `selector`, or of an element a script returned.
      async click(target) {
        const el = typeof target === 'string' ? await s('POST', '/element', { using: 'css selector', value: target }) : target;
        if (!el?.[ELEMENT]) throw new Error(`no element to click: ${JSON.stringify(target)}`);
        await s('POST', `/element/${el[ELEMENT]}/click`, {});
      },
      // The page's viewport as PNG bytes; written to `file` when given.
      // The page is let paint twice first: a screenshot taken at once after a
      // change can show the frame before it.
      async screenshot(file) {
        await wk.execute(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)))).catch(() => {});
        const png = Buffer.from(await s('GET', '/screenshot'), 'base64');
        if (file) writeFileSync(file, png);
        return png;
      },
      async close() {
        if (wk.closed) return;
        wk.closed = true;
        if (wk.sessionId) await s('DELETE', '').catch(() => {});
        for (const child of started.reverse()) await stop(child);
      },
    });
    if (width && height) await wk.setSize(width, height);
    return wk;
  } catch (err) {
    for (const child of started.reverse()) await stop(child);
    throw err;
  }
}

// Gives the browser's window on `env.DISPLAY` the input focus; false when
// xdotool is missing (scripts/setup installs it).
let noXdotool = false;
async function focusWindow(env) {
  if (noXdotool) return false;
  try {
    execFileSync('sh', ['-c', 'command -v xdotool'], { stdio: 'ignore' });
  } catch {
    noXdotool = true;
    console.warn('xdotool missing: the WebKitGTK window is left without the input focus (no focus ring)');
    return false;
  }
  const run = (args) =>
    new Promise((ok, fail) =>
      execFile('xdotool', args, { env, timeout: 15000 }, (err, stdout) => (err ? fail(new Error(`xdotool ${args.join(' ')}: ${err.message}`)) : ok(stdout))),
    );
  const windows = (await run(['search', '--sync', '--onlyvisible', '--class', 'MiniBrowser'])).trim().split('\n').filter(Boolean);
  for (const id of windows) await run(['windowfocus', '--sync', id]);
  return true;
}

async function waitFor(check, timeout) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) return null;
    await pause(100);
  }
}

// For scripts that run other programs on a private display: a child in its
// own process group, ended (with what it started) by `endChild`.
export { start as startChild, stop as endChild };
