// The embedded interface as a person uses it: Debian's Chromium on the real
// helper's page, whose account server calls (built for the default local
// address) go to the account server of the test.
import { launchBrowser } from './browser.mjs';

// The web build's default account server address.
export const BUILT_ACCOUNT_SERVER = 'http://127.0.0.1:54321';

// Sends the page's account server traffic to `accounts` (started on a free
// port) instead of the built-in default.
export async function routeAccountServer(context, accounts) {
  await context.route(
    (url) => url.origin === BUILT_ACCOUNT_SERVER,
    (route) => route.continue({ url: accounts.url + route.request().url().slice(BUILT_ACCOUNT_SERVER.length) }),
  );
}

// One device: a fresh browser profile on the helper's page. `errors` holds
// the page's uncaught errors; confirmation dialogs are answered by
// `device.answer` (true accepts) and recorded in `device.dialogs`; a file
// chooser that opens gets the file `device.file`. The chooser is taken over
// from the start: asking for it only when it is about to open can come too
// late, and the browser's own dialog then opens instead.
export async function openDevice(helper, accounts, { width = 1280, height = 800, userAgent } = {}) {
  const browser = await launchBrowser({ viewport: { width, height }, ...(userAgent ? { userAgent } : {}) });
  if (accounts) await routeAccountServer(browser.context, accounts);
  const device = { ...browser, errors: [], dialogs: [], answer: true };
  browser.page.on('pageerror', (e) => { device.errors.push(e.message); if (process.env.STACKS) console.error('PAGEERROR', e.stack); });
  browser.page.on('dialog', async (dialog) => {
    device.dialogs.push(dialog.message());
    if (device.answer) await dialog.accept();
    else await dialog.dismiss();
  });
  browser.page.on('filechooser', async (chooser) => {
    device.choosers = (device.choosers ?? 0) + 1;
    if (device.file) await chooser.setFiles(device.file);
  });
  await browser.page.goto(`${helper.origin}/`);
  return device;
}

// The focused element's text and a few attributes, for following the focus
// as arrow keys move it.
export function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    return {
      tag: el.tagName.toLowerCase(),
      text: (el.textContent ?? '').trim(),
      label: el.getAttribute('aria-label') ?? undefined,
      placeholder: el.getAttribute('placeholder') ?? undefined,
      type: el.getAttribute('type') ?? undefined,
      value: 'value' in el ? el.value : undefined,
      rail: el.closest('[data-nav-group="rail"]') !== null,
    };
  });
}

// Presses `key` until `want(focused)` holds, at most `limit` times.
export async function pressUntil(page, key, want, limit = 12) {
  for (let i = 0; i < limit; i++) {
    const now = await focused(page);
    if (now && want(now)) return now;
    await page.keyboard.press(key);
  }
  const now = await focused(page);
  if (now && want(now)) return now;
  throw new Error(`pressing ${key} never reached the wanted element; focus is on ${JSON.stringify(now)}`);
}

// Presses arrow keys towards the element of `locator` until it has the
// focus, as a person would: up or down to its row, then along the row (Tab
// or Shift+Tab inside a text field, whose arrows move the caret). A key that
// was already pressed on the same element is not pressed there again; the
// other axis is tried instead. Fails after `limit` presses.
export async function walkTo(page, locator, limit = 24) {
  const target = await locator.elementHandle();
  await page.evaluate(() => {
    window.__walked = new Map();
  });
  for (let i = 0; i <= limit; i++) {
    const key = await page.evaluate((el) => {
      const active = document.activeElement;
      if (active === el) return null;
      const r = el.getBoundingClientRect();
      const f = (active ?? document.body).getBoundingClientRect();
      const dy = r.top + r.height / 2 - (f.top + f.height / 2);
      const dx = r.left + r.width / 2 - (f.left + f.width / 2);
      const inField = active?.matches('input:not([type=file]), textarea');
      const vertical = dy > 0 ? 'ArrowDown' : 'ArrowUp';
      const horizontal = inField ? (dx > 0 ? 'Tab' : 'Shift+Tab') : dx > 0 ? 'ArrowRight' : 'ArrowLeft';
      const rowsApart = Math.abs(dy) > Math.max(r.height, f.height) / 2;
      const order = rowsApart ? [vertical, horizontal] : [horizontal, vertical];
      const tried = window.__walked.get(active) ?? new Set();
      window.__walked.set(active, tried);
      const key = order.find((k) => !tried.has(k)) ?? order[0];
      tried.add(key);
      return key;
    }, target);
    if (key === null) return;
    if (i === limit) break;
    if (process.env.WALK_DEBUG) console.log('walk', key, JSON.stringify(await focused(page)));
    await page.keyboard.press(key);
  }
  throw new Error(`arrow keys never reached the element; focus is on ${JSON.stringify(await focused(page))}`);
}

// The page's own question (its confirmation dialog): waits for it and gives
// its heading, its text and the focused button's text.
export async function question(page, timeout = 10000) {
  const card = page.locator('[role=alertdialog][aria-modal=true]');
  await card.waitFor({ timeout });
  return {
    title: (await card.locator('h2').innerText()).trim(),
    text: (await card.locator('p').first().innerText()).trim(),
    focused: (await focused(page))?.text,
  };
}

// Answers the open question by arrow keys to the button labelled `label`
// and OK; the dialog then closes.
export async function answerQuestion(page, label) {
  await question(page);
  const card = page.locator('[role=alertdialog][aria-modal=true]');
  await walkTo(page, card.locator('button', { hasText: label }).first(), 6);
  await page.keyboard.press('Enter');
  await card.waitFor({ state: 'detached' });
}
