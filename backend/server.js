#!/usr/bin/env node
// Quorvellan's account server.
//
//   node server.js [--port N] [--db FILE] [--subtitles DIR]
//
// Listens on 127.0.0.1 (port 54321 by default; 0 picks a free one) and prints
// "port N" as its first line once it listens. The database is one SQLite file,
// by default accounts.db in the application data folder (Quorvellan/ under
// LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share). Environment:
//   QUORVELLAN_BACKEND_PORT, QUORVELLAN_BACKEND_DB, QUORVELLAN_BACKEND_SUBTITLES
//                                        the same as the flags
//   QUORVELLAN_BACKEND_KEY               the publishable key clients send
//   QUORVELLAN_BACKEND_DEVICES_DOMAIN    the domain of device accounts' addresses
//   QUORVELLAN_BACKEND_ORIGINS           more browser origins (comma-separated)
//                                        beside http://127.0.0.1:*
//   QUORVELLAN_BACKEND_NEW_ACCOUNTS_PER_HOUR  new accounts one client address
//                                        may start in an hour (default 60)
//   QUORVELLAN_BACKEND_TEST_HOOKS=1      the test-only routes under /__test/
import http from 'node:http';
import { readConfig } from './lib/config.js';
import { openDatabase } from './lib/db.js';
import { makeApp } from './lib/app.js';

async function main() {
  let cfg;
  try {
    cfg = readConfig(process.argv.slice(2));
  } catch (e) {
    console.error(`account server: ${e.message}`);
    process.exit(2);
  }
  let db;
  let handle;
  try {
    db = openDatabase(cfg.db);
    handle = await makeApp(db, cfg);
  } catch (e) {
    console.error(`account server: cannot open the database ${cfg.db}: ${e.message}`);
    process.exit(1);
  }
  const server = http.createServer({ keepAliveTimeout: 30000 }, (req, res) => {
    handle(req, res).catch((e) => {
      console.error(`account server: ${e?.stack || e}`);
      if (!res.headersSent) res.writeHead(500);
      res.end();
    });
  });
  server.on('error', (e) => {
    console.error(`account server: cannot listen on 127.0.0.1:${cfg.port}: ${e.message}`);
    process.exit(1);
  });
  server.listen(cfg.port, '127.0.0.1', () => {
    process.stdout.write(`port ${server.address().port}\n`);
    if (cfg.testHooks) console.error('account server: test hooks are on');
  });
  const stop = () => {
    server.close();
    server.closeAllConnections();
    db.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main();
