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
// `device.answer` (true accepts) and recorded in `device.dialogs`.
export async function openDevice(helper, accounts, { width = 1280, height = 800, userAgent } = {}) {
  const browser = await launchBrowser({ viewport: { width, height }, ...(userAgent ? { userAgent } : {}) });
  if (accounts) await routeAccountServer(browser.context, accounts);
  const device = { ...browser, errors: [], dialogs: [], answer: true };
  browser.page.on('pageerror', (e) => device.errors.push(e.message));
  browser.page.on('dialog', async (dialog) => {
    device.dialogs.push(dialog.message());
    if (device.answer) await dialog.accept();
    else await dialog.dismiss();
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
