// The program's usual port held by another program: the helper runs on
// another port, whose page has none of the saved sign-in and playlists, and
// the welcome screen says so in one line, in WebKitGTK at the window's sizes
// and on a television. The start by key presses still works below it.
// SHOTS_DIR keeps the screenshots for looking at them.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { startAccountServer } from '../lib/accountServer.mjs';
import { startHelper } from '../lib/helper.mjs';
import { WEBKIT_SIZES, webkitAvailable } from '../lib/webkit.mjs';
import { focusedText, openWebKitDevice } from '../lib/webkitApp.mjs';

const NOTICE = /^Another program holds port (\d+), where your sign-in and playlists are saved: close it and restart Quorvellan\.$/;

test('the welcome screen tells that the usual port was taken', { skip: !webkitAvailable() && 'WebKitWebDriver, MiniBrowser or Xvfb missing', timeout: 300000 }, async () => {
  const holder = createServer();
  await new Promise((ok) => holder.listen(0, '127.0.0.1', ok));
  const usual = holder.address().port;
  const shots = process.env.SHOTS_DIR ?? mkdtempSync(join(tmpdir(), 'quorvellan-port-'));
  const [helper, other, accounts] = await Promise.all([startHelper({ port: usual }), startHelper(), startAccountServer({ subtitles: false })]);
  try {
    assert.notEqual(helper.port, usual);
    assert.match(helper.log(), new RegExp(`port ${usual} was taken; using ${helper.port}`));
    for (const [name, size] of WEBKIT_SIZES) {
      const device = await openWebKitDevice(helper, accounts, size);
      try {
        await device.waitFor(() => document.querySelector('.foyer-port') && document.activeElement?.tagName === 'BUTTON', { timeout: 30000 });
        const seen = await device.execute(() => {
          const notice = document.querySelector('.foyer-port');
          const box = notice.getBoundingClientRect();
          const main = document.querySelector('.foyer-main').getBoundingClientRect();
          const note = document.querySelector('.foyer-note').getBoundingClientRect();
          return { text: notice.textContent, role: notice.getAttribute('role'), box: [box.left, box.right, box.top, box.bottom], main: [main.left, main.right], note: note.bottom };
        });
        assert.match(seen.text, NOTICE, name);
        assert.equal(seen.text.match(NOTICE)[1], String(usual));
        assert.equal(seen.role, 'status');
        assert.ok(seen.box[0] >= seen.main[0] && seen.box[1] <= seen.main[1] && seen.box[2] >= 0 && seen.box[3] <= size.height, `${name}: the notice lies inside the screen`);
        // Nothing of the screen is pushed out of it by the notice.
        assert.ok(seen.note <= size.height, `${name}: the note under the actions ends at ${seen.note}`);
        await device.screenshot(join(shots, `welcome-port-taken-${name}.png`));
        // The first action keeps the focus; the linking card has the room
        // to itself, and back again Enter still starts.
        const first = await device.execute(focusedText);
        assert.ok(['Get started', 'Link to my phone'].includes(first), `${name}: ${first}`);
        if (first === 'Get started') {
          await device.press('Tab');
          assert.match(await device.execute(focusedText), /another device/);
          await device.press('Enter');
          await device.waitFor(() => document.querySelector('.foyer[data-door="link"] .big-code'), { timeout: 30000 });
          assert.equal(await device.execute(() => document.querySelector('.foyer-port')), null);
          await device.screenshot(join(shots, `welcome-link-port-taken-${name}.png`));
          await device.press('Escape');
          await device.waitFor(() => document.querySelector('.foyer[data-door="welcome"] .foyer-port'), { timeout: 30000 });
          if ((await device.execute(focusedText)) !== 'Get started') await device.press('Shift+Tab');
          await device.press('Enter');
          await device.waitFor(() => document.querySelector('.onboarding, .add-row'), { timeout: 30000 });
        }
      } finally {
        await device.close();
      }
    }
    // A helper on the port it was asked for shows no notice.
    const device = await openWebKitDevice(other, accounts, WEBKIT_SIZES[0][1]);
    try {
      await device.waitFor(() => document.querySelector('.foyer-actions button'), { timeout: 30000 });
      assert.equal(await device.execute(() => document.querySelector('.foyer-port')), null);
    } finally {
      await device.close();
    }
  } finally {
    await Promise.all([helper.stop(), other.stop(), accounts.stop()]);
    holder.close();
    if (!process.env.SHOTS_DIR) rmSync(shots, { recursive: true, force: true });
  }
});
