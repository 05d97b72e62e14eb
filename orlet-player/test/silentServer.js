// A loopback server that takes every connection and never answers, as a
// stalled server or proxy does. `taken()`: the connections it took in all;
// `open()`: those it holds now; `drop()` ends them, as a server gone away
// does.
import { createServer } from 'node:net';

export async function silentServer() {
  const sockets = new Set();
  let taken = 0;
  const silent = createServer((socket) => {
    taken++;
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
  });
  await new Promise((ok) => silent.listen(0, '127.0.0.1', ok));
  const drop = () => {
    for (const socket of sockets) socket.destroy();
  };
  return {
    url: `http://127.0.0.1:${silent.address().port}`,
    taken: () => taken,
    open: () => sockets.size,
    drop,
    stop: () => {
      const closed = new Promise((ok) => silent.close(ok));
      drop();
      return closed;
    },
  };
}
