// The account server's request handler: CORS, the publishable key, and the
// three areas /auth/v1, /rest/v1 and /functions/v1 (plus test hooks).
import { HttpError, sendJson, corsHeaders, preflightHeaders, originAllowed } from './http.js';
import { makeAccounts } from './accounts.js';
import { makeAuthRoutes, authError } from './auth.js';
import { makeRestRoutes, restError } from './rest.js';
import { makeFunctionRoutes, fnError } from './functions.js';
import { makeTestHooks } from './testHooks.js';
import { makeTokenSigner } from './secrets.js';
import { makeSubtitleStore } from './subtitleStore.js';

// Sessions name this issuer whatever port the server listens on, so a
// restart on another port keeps everyone signed in.
const ISSUER = 'quorvellan-accounts';

const AREAS = {
  '/auth/v1': { failure: () => authError(500, 'unexpected_failure', 'Unexpected failure, please check server logs for more information') },
  '/rest/v1': { failure: () => restError(500, 'XX000', 'Internal server error') },
  '/functions/v1': { failure: () => fnError(500, 'Server error. Please try again.') },
};

export async function makeApp(db, cfg) {
  const signer = await makeTokenSigner(db, ISSUER);
  const accounts = makeAccounts(db, signer, cfg);
  const handlers = {
    '/auth/v1': makeAuthRoutes(accounts),
    '/rest/v1': makeRestRoutes(db, accounts),
    '/functions/v1': makeFunctionRoutes(db, accounts, signer, makeSubtitleStore(cfg.subtitles), cfg),
  };
  const testHooks = cfg.testHooks ? makeTestHooks(db) : null;

  function apiKeyProblem(req, query) {
    const key = req.headers.apikey ?? query.get('apikey');
    if (!key)
      return new HttpError(401, { message: 'No API key found in request', hint: 'No `apikey` request header or url param was found.' });
    if (key !== cfg.publishableKey)
      return new HttpError(401, { message: 'Invalid API key', hint: 'Check the publishable key in the web build configuration.' });
    return null;
  }

  return async function handle(req, res) {
    let url;
    try {
      url = new URL(req.url, 'http://server');
    } catch {
      sendJson(res, 400, { message: 'Bad request' });
      return;
    }
    const origin = req.headers.origin;
    if (req.method === 'OPTIONS') {
      const h = preflightHeaders(req, cfg.origins);
      res.writeHead(h ? 204 : 403, h ?? {});
      res.end();
      return;
    }
    // Calls from pages of other origins are refused before they do anything.
    if (origin && !originAllowed(origin, cfg.origins)) {
      sendJson(res, 403, { message: 'Origin not allowed' });
      return;
    }
    const cors = corsHeaders(req, cfg.origins);
    const path = url.pathname;
    const areaName = Object.keys(AREAS).find((a) => path === a || path.startsWith(`${a}/`));
    try {
      if (testHooks && path.startsWith('/__test/')) {
        await testHooks(req, res, path.slice('/__test/'.length));
        return;
      }
      if (!areaName) throw new HttpError(404, { message: 'Not found' });
      const keyProblem = apiKeyProblem(req, url.searchParams);
      if (keyProblem) throw keyProblem;
      await handlers[areaName](req, res, path.slice(areaName.length) || '/', url.searchParams, cors);
    } catch (e) {
      let err = e;
      if (!(e instanceof HttpError)) {
        console.error(`${req.method} ${path}: ${e?.stack || e}`);
        err = areaName ? AREAS[areaName].failure() : new HttpError(500, { message: 'Internal server error' });
      }
      if (res.headersSent) {
        res.destroy();
        return;
      }
      // A body that was refused part-way cannot be read to its end: close.
      const close = err.status === 413 ? { Connection: 'close' } : {};
      sendJson(res, err.status, err.body, { ...cors, ...err.headers, ...close });
    }
  };
}
