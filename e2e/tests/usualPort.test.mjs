// The program's usual port held by another program: the helper runs on
// another port, whose page has none of the saved sign-in and playlists, and
// the welcome screen says so in one line that names that program, in
// WebKitGTK at the window's sizes and on a television. Starting a new
// account or linking by key presses asks first (Cancel focused), and still
// works once agreed.
// A program named like markup is named as text, and the page works whole.
// SHOTS_DIR keeps the screenshots for looking at them.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { startAccountServer } from '../lib/accountServer.mjs';
import { eventually, pageLines, startHelper } from '../lib/helper.mjs';
import { WEBKIT_SIZES, webkitAvailable } from '../lib/webkit.mjs';
import { focusedText, keepUnknownSession, openWebKitDevice } from '../lib/webkitApp.mjs';

const HOLDER = 'port-holder';
const NOTICE = new RegExp(
  `^Another program \\(${HOLDER}\\) holds port (\\d+), where your sign-in and playlists are saved: close it and restart Quorvellan\\.$`,
);
const SAVED = 'Your sign-in and playlists are saved where another program now sits.';
const QUESTIONS = {
  start: { title: 'Start a new account', text: `${SAVED} Start a new account anyway?`, confirm: 'Start anyway' },
  link: { title: 'Link this device', text: `${SAVED} Link this device anyway?`, confirm: 'Link anyway' },
};
const kindOf = (label) => (/^(Get started|Start on this TV)$/.test(label) ? 'start' : 'link');

// Another program, of this user, with a name of its own, listening on a
// loopback port: the name it was started by, or `title`, which it gives
// itself (a name no file could have).
async function startPortHolder(dir, title) {
  const program = title ? process.execPath : join(dir, HOLDER);
  if (!title) symlinkSync(process.execPath, program);
  const child = spawn(
    program,
    [
      '-e',
      "if (process.argv[1]) process.title = process.argv[1]; const s = require('node:net').createServer(); s.listen(0, '127.0.0.1', () => console.log(s.address().port));",
      title ?? '',
    ],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const port = await new Promise((ok, fail) => {
    child.stdout.once('data', (d) => ok(Number(String(d).trim())));
    child.once('exit', (code) => fail(new Error(`the port holder ended with ${code}`)));
  });
  return {
    port,
    stop: () => {
      if (child.exitCode !== null) return Promise.resolve();
      const ended = new Promise((ok) => child.once('exit', ok));
      child.kill('SIGTERM');
      return ended;
    },
  };
}

// In the page: the open question and what has the focus, with its ring.
// The ring is drawn only in a window that has the keyboard: without a
// window manager, a window smaller than the screen does not cover the
// pointer, and so does not get it.
const question = () => {
  const card = document.querySelector('[role=alertdialog]');
  if (!card) return null;
  const el = document.activeElement;
  return {
    title: card.querySelector('h2')?.textContent,
    text: card.querySelector('p')?.textContent,
    focused: card.contains(el) ? el.textContent.trim() : null,
    ring: document.hasFocus() ? el.matches(':focus-visible') : 'no keyboard',
  };
};

test('the welcome screen tells that the usual port was taken', { skip: !webkitAvailable() && 'WebKitWebDriver, MiniBrowser or Xvfb missing', timeout: 300000 }, async () => {
  const shots = process.env.SHOTS_DIR ?? mkdtempSync(join(tmpdir(), 'quorvellan-port-'));
  const bin = mkdtempSync(join(tmpdir(), 'quorvellan-holder-'));
  const holder = await startPortHolder(bin);
  const usual = holder.port;
  const [helper, other, accounts] = await Promise.all([startHelper({ port: usual }), startHelper(), startAccountServer({ subtitles: false })]);
  try {
    assert.notEqual(helper.port, usual);
    assert.match(helper.log(), new RegExp(`port ${usual} was taken; using ${helper.port}`));
    assert.match(helper.log(), new RegExp(`port ${usual} is held by ${HOLDER}\n`));
    // Questions whose ring could be seen (in a window with the keyboard).
    let rings = 0;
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

        // The focused first action, then the other: Enter asks first, with
        // Cancel focused and its ring shown; Enter there keeps everything
        // as it was, the focus back on what asked.
        const first = await device.execute(focusedText);
        assert.ok(['Get started', 'Link to my phone'].includes(first), `${name}: ${first}`);
        const labels = {};
        for (const step of [0, 1]) {
          const label = await device.execute(focusedText);
          labels[kindOf(label)] = label;
          await device.press('Enter');
          await device.waitFor(() => document.querySelector('[role=alertdialog]'), { timeout: 10000 });
          const asked = QUESTIONS[kindOf(label)];
          const seenQuestion = await device.execute(question);
          if (seenQuestion?.ring === 'no keyboard') seenQuestion.ring = true;
          else rings += 1;
          assert.deepEqual(seenQuestion, { title: asked.title, text: asked.text, focused: 'Cancel', ring: true }, `${name}: ${label}`);
          if (step === 0) await device.screenshot(join(shots, `welcome-port-question-${name}.png`));
          await device.press('Enter');
          await device.waitFor(() => !document.querySelector('[role=alertdialog]'), { timeout: 10000 });
          assert.equal(await device.execute(focusedText), label, `${name}: the focus is back on ${label}`);
          assert.equal(await device.execute(() => document.querySelector('.foyer').dataset.door), 'welcome');
          if (step === 0) await device.press('Tab');
        }
        assert.deepEqual(Object.keys(labels).sort(), ['link', 'start']);
        const agree = async (kind) => {
          while ((await device.execute(focusedText)) !== labels[kind]) await device.press('Shift+Tab');
          await device.press('Enter');
          await device.waitFor(() => document.querySelector('[role=alertdialog]'), { timeout: 10000 });
          await device.press('Tab');
          assert.equal(await device.execute(focusedText), QUESTIONS[kind].confirm);
          await device.press('Enter');
        };

        // Agreed, linking shows the code; the linking card has the room to
        // itself, and back again starting works once agreed.
        await agree('link');
        await device.waitFor(() => document.querySelector('.foyer[data-door="link"] .big-code'), { timeout: 30000 });
        assert.equal(await device.execute(() => document.querySelector('.foyer-port')), null);
        await device.screenshot(join(shots, `welcome-link-port-taken-${name}.png`));
        await device.press('Escape');
        await device.waitFor(() => document.querySelector('.foyer[data-door="welcome"] .foyer-port'), { timeout: 30000 });
        await agree('start');
        await device.waitFor(() => document.querySelector('.onboarding, .add-row'), { timeout: 30000 });

        // That session refused later: both lines show, and the screen still
        // holds all of it.
        await device.execute(keepUnknownSession);
        await device.execute(() => location.reload());
        await device.waitFor(() => document.querySelector('.foyer-reason') && document.querySelector('.foyer-port'), { timeout: 30000 });
        const noteEnd = await device.execute(() => document.querySelector('.foyer-note').getBoundingClientRect().bottom);
        assert.ok(noteEnd <= size.height, `${name}: with both lines the note ends at ${noteEnd}`);
        await device.screenshot(join(shots, `welcome-port-taken-refused-${name}.png`));
      } finally {
        await device.close();
      }
    }
    assert.ok(rings >= 2, `the ring was looked at in ${rings} questions`);
    // A helper on the port it was asked for shows no notice.
    const device = await openWebKitDevice(other, accounts, WEBKIT_SIZES[0][1]);
    try {
      await device.waitFor(() => document.querySelector('.foyer-actions button'), { timeout: 30000 });
      assert.equal(await device.execute(() => document.querySelector('.foyer-port')), null);
    } finally {
      await device.close();
    }
  } finally {
    await Promise.all([helper.stop(), other.stop(), accounts.stop(), holder.stop()]);
    rmSync(bin, { recursive: true, force: true });
    if (!process.env.SHOTS_DIR) rmSync(shots, { recursive: true, force: true });
  }
});

// Names that, put into the page's script as they are, would end it early or
// make the rest of it markup.
const MARKUP_NAMES = ['<!--<script>', 'x</script><!--', '</script><b>'];

test('a holder named like markup is named as text, and the page works whole', { skip: !webkitAvailable() && 'WebKitWebDriver, MiniBrowser or Xvfb missing', timeout: 300000 }, async () => {
  const shots = process.env.SHOTS_DIR ?? mkdtempSync(join(tmpdir(), 'quorvellan-port-'));
  // What the page fetches through the helper, as it does a provider.
  const target = createServer((req, res) => res.writeHead(200, { 'content-type': 'text/plain' }).end('reached'));
  await new Promise((ok) => target.listen(0, '127.0.0.1', ok));
  const accounts = await startAccountServer({ subtitles: false });
  try {
    for (const [i, name] of MARKUP_NAMES.entries()) {
      const holder = await startPortHolder(null, name);
      const helper = await startHelper({ port: holder.port });
      try {
        assert.notEqual(helper.port, holder.port);
        assert.ok(helper.log().includes(`port ${holder.port} is held by ${name}\n`), name);
        const device = await openWebKitDevice(helper, accounts, WEBKIT_SIZES[0][1]);
        try {
          await device.waitFor(() => document.querySelector('.foyer-port') && document.activeElement?.tagName === 'BUTTON', { timeout: 30000 });
          const seen = await device.execute(async (url) => {
            const notice = document.querySelector('.foyer-port');
            const named = notice.querySelector('.foyer-holder');
            const answer = await fetch(`${window.__BRELLOWIND_HELPER__}?url=${encodeURIComponent(url)}`).then(
              async (r) => `${r.status} ${await r.text()}`,
              (e) => String(e),
            );
            return {
              notice: notice.textContent,
              holder: named?.textContent,
              inside: named?.children.length,
              helper: window.__BRELLOWIND_HELPER__,
              global: window.__BRELLOWIND_PORT_HOLDER__,
              // Nothing of the page's script shows as text.
              script: document.body.textContent.includes('sendBeacon'),
              answer,
            };
          }, `http://127.0.0.1:${target.address().port}/film`);
          assert.deepEqual(
            { ...seen, notice: seen.notice.replace(/\d+/, 'N') },
            {
              notice: `Another program (${name}) holds port N, where your sign-in and playlists are saved: close it and restart Quorvellan.`,
              holder: name,
              inside: 0,
              helper: helper.prefix,
              global: name,
              script: false,
              answer: '200 reached',
            },
            name,
          );
          // The page log's script ran to its end.
          assert.ok(await eventually(() => pageLines(helper.log()).some((l) => l.startsWith('page start: '))), `${name}: the page log's start`);
          await device.screenshot(join(shots, `welcome-port-markup-name-${i}.png`));
        } finally {
          await device.close();
        }
      } finally {
        await Promise.all([helper.stop(), holder.stop()]);
      }
    }
  } finally {
    await accounts.stop();
    await new Promise((ok) => target.close(ok));
    if (!process.env.SHOTS_DIR) rmSync(shots, { recursive: true, force: true });
  }
});
