// The page of the program window, through WebKitGTK's remote inspector
// (WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT in the program's environment).

// Runs `expression` in the window's page and gives its value.
export function inspector(port) {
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
