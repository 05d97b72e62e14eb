// The program window's page from a script: the program started with its
// page reachable through WebKitGTK's remote inspector
// (WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT), expressions run in it, and
// a loopback server for the test page's script.
import { spawn } from 'node:child_process';
import { closeSync, existsSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { eventually } from '../lib/helper.mjs';
import { freePort } from '../lib/webkit.mjs';

// Runs `expression` in the window's page and gives its value.
export function remotePage(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/socket/1/1/WebPage`);
  let target = null;
  let next = 1;
  const waiting = new Map();
  // A web process that ended answers nothing: every wait has a limit.
  const fail = (error) => {
    for (const settle of waiting.values()) settle({ lost: error });
    waiting.clear();
  };
  const ready = new Promise((ok, no) => {
    const late = setTimeout(() => no(new Error('the inspector announced no page')), 30000);
    ws.onclose = () => {
      no(new Error('the inspector closed the connection'));
      fail(new Error('the inspector closed the connection'));
    };
    ws.onerror = () => no(new Error('the inspector refused the connection'));
    ws.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (m.method === 'Target.targetCreated') {
        target = m.params.targetInfo.targetId;
        clearTimeout(late);
        ok();
      } else if (m.method === 'Target.dispatchMessageFromTarget') {
        const inner = JSON.parse(m.params.message);
        waiting.get(inner.id)?.(inner);
        waiting.delete(inner.id);
      }
    };
  });
  return {
    ready,
    evaluate(expression) {
      const id = next++;
      ws.send(JSON.stringify({
        id: 1000 + id,
        method: 'Target.sendMessageToTarget',
        params: { targetId: target, message: JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression, returnByValue: true } }) },
      }));
      return new Promise((ok, no) => {
        const late = setTimeout(() => {
          waiting.delete(id);
          no(new Error('the page did not answer within 60 s (its web process may have ended)'));
        }, 60000);
        waiting.set(id, (m) => {
          clearTimeout(late);
          if (m.lost) no(m.lost);
          else if (m.result?.wasThrown) no(new Error(JSON.stringify(m.result.result)));
          else ok(m.result?.result?.value);
        });
      });
    },
    close: () => ws.close(),
  };
}

// Serves `text` as a script that a page of another origin may import.
export async function serveScript(text) {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/javascript', 'Access-Control-Allow-Origin': '*' });
    res.end(text);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${server.address().port}/player.js`, close: () => server.close() };
}

// Starts `program` with its data in a fresh directory (named from `prefix`)
// and, once its log tells that the page started, connects to the page.
// Gives { child, data, log(), page, stop() }; stop() ends the program and
// removes its data.
export async function startWindowProgram(program, { prefix = 'quorvellan-window-', env = {}, interval = 250 } = {}) {
  const data = mkdtempSync(join(tmpdir(), prefix));
  const port = await freePort();
  // The program's own output (the toolkit's and the engine's warnings) goes
  // to a file, for the message of a start that fails.
  const outputFile = join(data, 'output.txt');
  const output = openSync(outputFile, 'w');
  const child = spawn(program, [], {
    env: { ...process.env, LOCALAPPDATA: data, XDG_DATA_HOME: data, ...env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` },
    stdio: ['ignore', output, output],
  });
  closeSync(output);
  const log = () => {
    const file = join(data, 'Quorvellan', 'Logs', 'app.log');
    return existsSync(file) ? readFileSync(file, 'utf8') : '';
  };
  let page;
  const stop = async () => {
    page?.close();
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((ok) => child.once('exit', ok));
      child.kill('SIGTERM');
      const late = setTimeout(() => child.kill('SIGKILL'), 3000);
      await ended;
      clearTimeout(late);
    }
    rmSync(data, { recursive: true, force: true });
  };
  try {
    if (!(await eventually(() => log().includes(' page start: '), { timeout: 30000, interval }))) {
      throw new Error('the page did not start within 30 s');
    }
    page = remotePage(port);
    await page.ready;
  } catch (err) {
    const text = log();
    const said = existsSync(outputFile) ? readFileSync(outputFile, 'utf8').slice(-4000) : '';
    const state = child.exitCode ?? child.signalCode ?? 'still running';
    await stop();
    throw new Error(`${err.message} (the program: ${state}); its log:\n${text}\nits output:\n${said}`);
  }
  return { child, data, log, page, stop };
}
