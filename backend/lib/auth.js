// /auth/v1: verification of one-time token hashes, refresh-token rotation,
// the user of a bearer token and sign-out with its scopes.
import { HttpError, readBody, parseJsonBody, sendJson } from './http.js';

export const API_VERSION = '2024-01-01';
const BODY_LIMIT = 64 * 1024;

export const authError = (status, code, message) =>
  new HttpError(status, { code, message }, { 'X-Supabase-Api-Version': API_VERSION });

const badJwt = (why) =>
  why === 'expired'
    ? authError(403, 'bad_jwt', 'invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired')
    : authError(403, 'bad_jwt', 'invalid JWT: unable to parse or verify signature');

async function jsonBody(req) {
  const buf = await readBody(req, BODY_LIMIT, () => authError(413, 'request_too_large', 'Request body is too large'));
  const body = parseJsonBody(buf, () => authError(400, 'bad_json', 'Could not parse request body as JSON'));
  if (body === undefined || body === null || typeof body !== 'object' || Array.isArray(body))
    throw authError(400, 'bad_json', 'Request body must be a JSON object');
  return body;
}

export function makeAuthRoutes(accounts) {
  async function verify(req) {
    const body = await jsonBody(req);
    if (body.type !== 'email') throw authError(400, 'validation_failed', 'Unsupported verification type');
    if (typeof body.token_hash !== 'string' || body.token_hash === '' || body.token_hash.length > 200)
      throw authError(400, 'validation_failed', 'Verify requires a token_hash');
    const userId = accounts.redeemOtp(body.token_hash, 'email');
    if (!userId) throw authError(403, 'otp_expired', 'Email link is invalid or has expired');
    const s = accounts.startSession(userId);
    return accounts.sessionJson(userId, s.sessionId, s.refreshToken);
  }

  async function token(req, query) {
    const grant = query.get('grant_type');
    if (grant !== 'refresh_token') throw authError(400, 'validation_failed', 'Unsupported grant type');
    const body = await jsonBody(req);
    if (typeof body.refresh_token !== 'string' || body.refresh_token === '' || body.refresh_token.length > 200)
      throw authError(400, 'validation_failed', 'Refresh Token is required');
    const r = accounts.rotate(body.refresh_token);
    if (r.error === 'not_found')
      throw authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
    if (r.error) throw authError(400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used');
    return accounts.sessionJson(r.userId, r.sessionId, r.refreshToken);
  }

  async function signedIn(req) {
    const c = await accounts.caller(req);
    if (c.anon) throw authError(401, 'no_authorization', 'This endpoint requires a valid Bearer token');
    if (c.error === 'ended')
      throw authError(403, 'session_not_found', 'Session from session_id claim in JWT does not exist');
    if (c.error) throw badJwt(c.error);
    return c;
  }

  async function user(req) {
    const c = await signedIn(req);
    const u = accounts.user(c.userId);
    if (!u) throw authError(403, 'user_not_found', 'User from sub claim in JWT does not exist');
    return accounts.userJson(u);
  }

  async function logout(req, query) {
    const scope = query.get('scope') ?? 'global';
    if (!['global', 'local', 'others'].includes(scope))
      throw authError(400, 'validation_failed', 'Parameter scope must be one of global, local, others');
    const c = await accounts.caller(req);
    if (c.anon) throw authError(401, 'no_authorization', 'This endpoint requires a valid Bearer token');
    // Signing out a session that has already ended has nothing left to do.
    if (c.error === 'ended') return undefined;
    if (c.error) throw badJwt(c.error);
    let ids;
    if (scope === 'local') ids = [c.sessionId];
    else {
      ids = accounts.sessionsOf(c.userId);
      if (scope === 'others') ids = ids.filter((id) => id !== c.sessionId);
    }
    accounts.endSessions(ids);
    return undefined;
  }

  const routes = {
    'POST /verify': verify,
    'POST /token': token,
    'GET /user': user,
    'POST /logout': logout,
  };

  return async function handle(req, res, subpath, query, cors) {
    const route = routes[`${req.method} ${subpath}`];
    if (!route) throw authError(404, 'not_found', 'Not found');
    const out = await route(req, query);
    const headers = { ...cors, 'X-Supabase-Api-Version': API_VERSION };
    if (out === undefined) sendJson(res, 204, undefined, headers);
    else sendJson(res, 200, out, headers);
  };
}
