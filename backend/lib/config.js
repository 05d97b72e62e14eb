// Command line, environment and defaults of the account server.
import path from 'node:path';

export const DEFAULT_PORT = 54321;
// The publishable key is public (the page carries it); it only tells this
// server's clients from strays. Self-hosters choose their own.
export const DEFAULT_PUBLISHABLE_KEY = 'quorvellan-local-publishable-key';
// Accounts started on a device get an address in this domain; `.invalid`
// never resolves, so no mail can ever be sent to one.
export const DEFAULT_DEVICES_DOMAIN = 'devices.quorvellan.invalid';
// New device accounts one client address may start in an hour: far more
// than a household needs, far fewer than a script filling the database.
export const DEFAULT_NEW_ACCOUNTS_PER_HOUR = 60;

// The application data folder, as the program's log uses it.
export function dataFolder(env = process.env) {
  const base = env.LOCALAPPDATA || env.XDG_DATA_HOME || (env.HOME ? path.join(env.HOME, '.local', 'share') : '');
  return base ? path.join(base, 'Quorvellan') : null;
}

function countValue(text, what) {
  if (!/^\d{1,9}$/.test(String(text))) throw new Error(`${what}: not a whole number: ${text}`);
  return Number(text);
}

function portValue(text, what) {
  if (!/^\d{1,5}$/.test(String(text)) || Number(text) > 65535) throw new Error(`${what}: not a port number: ${text}`);
  return Number(text);
}

// argv: the arguments after the script; env: the environment.
export function readConfig(argv, env = process.env) {
  const cfg = {
    port: env.QUORVELLAN_BACKEND_PORT !== undefined ? portValue(env.QUORVELLAN_BACKEND_PORT, 'QUORVELLAN_BACKEND_PORT') : DEFAULT_PORT,
    db: env.QUORVELLAN_BACKEND_DB || null,
    subtitles: env.QUORVELLAN_BACKEND_SUBTITLES || null,
    publishableKey: env.QUORVELLAN_BACKEND_KEY || DEFAULT_PUBLISHABLE_KEY,
    devicesDomain: (env.QUORVELLAN_BACKEND_DEVICES_DOMAIN || DEFAULT_DEVICES_DOMAIN).toLowerCase(),
    origins: (env.QUORVELLAN_BACKEND_ORIGINS || '').split(',').map((s) => s.trim()).filter(Boolean),
    testHooks: env.QUORVELLAN_BACKEND_TEST_HOOKS === '1',
    newAccountsPerHour:
      env.QUORVELLAN_BACKEND_NEW_ACCOUNTS_PER_HOUR !== undefined
        ? countValue(env.QUORVELLAN_BACKEND_NEW_ACCOUNTS_PER_HOUR, 'QUORVELLAN_BACKEND_NEW_ACCOUNTS_PER_HOUR')
        : DEFAULT_NEW_ACCOUNTS_PER_HOUR,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') cfg.port = portValue(next(), '--port');
    else if (a === '--db') cfg.db = next();
    else if (a === '--subtitles') cfg.subtitles = next();
    else throw new Error(`unknown argument ${a} (usage: server.js [--port N] [--db FILE] [--subtitles DIR])`);
  }
  const folder = dataFolder(env);
  if (!cfg.db) {
    if (!folder) throw new Error('no application data folder (set LOCALAPPDATA, XDG_DATA_HOME or HOME, or pass --db FILE)');
    cfg.db = path.join(folder, 'accounts.db');
  }
  if (!cfg.subtitles) cfg.subtitles = path.join(path.dirname(path.resolve(cfg.db)), 'subtitles');
  return cfg;
}
