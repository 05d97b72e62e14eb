// Accounts, sessions, one-time token hashes and refresh-token rotation.
import crypto from 'node:crypto';
import { hashText, randomToken, ACCESS_TOKEN_SECONDS } from './secrets.js';
import { nowMs, nowMicros, isoFromMicros } from './time.js';

const OTP_LIFETIME_MS = 10 * 60 * 1000;
// A refresh token used again this soon after its rotation is a race between
// two requests of the same client, not a stolen token.
const REUSE_INTERVAL_MS = 10 * 1000;

export function makeAccounts(db, signer, cfg) {
  const q = {
    insertUser: db.prepare(
      'INSERT INTO users (id, email, created_at, updated_at, terms_version, hardware_hash) VALUES (?, ?, ?, ?, ?, ?)',
    ),
    insertUserData: db.prepare('INSERT INTO user_data (user_id, updated_at) VALUES (?, ?)'),
    user: db.prepare('SELECT * FROM users WHERE id = ?'),
    signedIn: db.prepare('UPDATE users SET last_sign_in_at = ?, updated_at = ? WHERE id = ?'),
    insertOtp: db.prepare('INSERT INTO otp_tokens (token_hash, user_id, type, expires_at) VALUES (?, ?, ?, ?)'),
    otp: db.prepare('SELECT * FROM otp_tokens WHERE token_hash = ?'),
    deleteOtp: db.prepare('DELETE FROM otp_tokens WHERE token_hash = ?'),
    deleteStaleOtps: db.prepare('DELETE FROM otp_tokens WHERE expires_at < ?'),
    insertSession: db.prepare('INSERT INTO sessions (id, user_id, created_at) VALUES (?, ?, ?)'),
    session: db.prepare('SELECT * FROM sessions WHERE id = ?'),
    sessionsOf: db.prepare('SELECT id FROM sessions WHERE user_id = ?'),
    touchSession: db.prepare('UPDATE sessions SET refreshed_at = ? WHERE id = ?'),
    deleteSession: db.prepare('DELETE FROM sessions WHERE id = ?'),
    devicesOfSession: db.prepare('DELETE FROM devices WHERE session_id = ?'),
    insertRefresh: db.prepare('INSERT INTO refresh_tokens (token_hash, session_id, created_at) VALUES (?, ?, ?)'),
    refresh: db.prepare(
      'SELECT r.*, s.user_id FROM refresh_tokens r JOIN sessions s ON s.id = r.session_id WHERE r.token_hash = ?',
    ),
    revokeRefresh: db.prepare('UPDATE refresh_tokens SET revoked_at = ? WHERE token_hash = ? AND revoked_at IS NULL'),
  };

  const newEmail = (id) => `${id.replace(/-/g, '')}@${cfg.devicesDomain}`;

  // A new account with its user_data row, made together.
  const createUser = db.transaction(({ termsVersion, hardwareId }) => {
    const id = crypto.randomUUID();
    const now = nowMicros();
    q.insertUser.run(id, newEmail(id), now, now, termsVersion ?? null, hardwareId ? hashText(hardwareId) : null);
    q.insertUserData.run(id, now);
    return id;
  });

  // A one-time token hash that verifies as type "email" for this user.
  function issueOtp(userId) {
    const token = randomToken(32);
    q.deleteStaleOtps.run(nowMicros());
    q.insertOtp.run(hashText(token), userId, 'email', (nowMs() + OTP_LIFETIME_MS) * 1000);
    return token;
  }

  // Redeems a token hash once: the user id, or null when unknown, used or expired.
  const redeemOtp = db.transaction((token, type) => {
    const h = hashText(token);
    const row = q.otp.get(h);
    if (!row) return null;
    q.deleteOtp.run(h);
    if (row.type !== type || row.expires_at < nowMs() * 1000) return null;
    return row.user_id;
  });

  function newRefreshToken(sessionId) {
    const token = randomToken(32);
    q.insertRefresh.run(hashText(token), sessionId, nowMicros());
    return token;
  }

  const startSession = db.transaction((userId) => {
    const id = crypto.randomUUID();
    const now = nowMicros();
    q.insertSession.run(id, userId, now);
    q.signedIn.run(now, now, userId);
    return { sessionId: id, refreshToken: newRefreshToken(id) };
  });

  // Ends sessions; the devices registered under them leave the account.
  const endSessions = db.transaction((ids) => {
    for (const id of ids) {
      recentRotations.delete(id);
      q.devicesOfSession.run(id);
      q.deleteSession.run(id);
    }
  });

  // The refresh token each session handed out last, kept in memory (never
  // stored) while a rotated token may still come back within the reuse
  // interval: the late twin of a racing request gets this same token, so a
  // session keeps one refresh chain.
  const recentRotations = new Map(); // session id → { token, at (µs) }
  function forgetOldRotations(now) {
    for (const [id, r] of recentRotations) {
      if (now - r.at <= REUSE_INTERVAL_MS * 1000) break;
      recentRotations.delete(id);
    }
  }
  function remember(sessionId, token, now) {
    recentRotations.delete(sessionId);
    recentRotations.set(sessionId, { token, at: now });
  }

  // { userId, sessionId, refreshToken } or { error: 'not_found' | 'already_used' }.
  const rotate = db.transaction((token) => {
    const h = hashText(token);
    const row = q.refresh.get(h);
    if (!row) return { error: 'not_found' };
    const now = nowMicros();
    forgetOldRotations(now);
    if (row.revoked_at !== null) {
      if (now - row.revoked_at > REUSE_INTERVAL_MS * 1000) {
        // An old token came back: someone kept a copy. End the session.
        endSessions([row.session_id]);
        recentRotations.delete(row.session_id);
        return { error: 'already_used' };
      }
      // A race of one client: the token the session holds now, when it is
      // still live. Only after a restart of the server (the memory is gone)
      // does the twin get a token of its own.
      const current = recentRotations.get(row.session_id);
      const live = current && q.refresh.get(hashText(current.token));
      if (live && live.revoked_at === null) {
        q.touchSession.run(now, row.session_id);
        return { userId: row.user_id, sessionId: row.session_id, refreshToken: current.token };
      }
    } else {
      q.revokeRefresh.run(now, h);
    }
    q.touchSession.run(now, row.session_id);
    const next = newRefreshToken(row.session_id);
    remember(row.session_id, next, now);
    return { userId: row.user_id, sessionId: row.session_id, refreshToken: next };
  });

  function userJson(u) {
    return {
      id: u.id,
      aud: 'authenticated',
      role: 'authenticated',
      email: u.email,
      email_confirmed_at: isoFromMicros(u.created_at),
      phone: '',
      confirmed_at: isoFromMicros(u.created_at),
      last_sign_in_at: isoFromMicros(u.last_sign_in_at),
      app_metadata: { provider: 'email', providers: ['email'] },
      user_metadata: {},
      identities: [],
      created_at: isoFromMicros(u.created_at),
      updated_at: isoFromMicros(u.updated_at),
      is_anonymous: false,
    };
  }

  async function sessionJson(userId, sessionId, refreshToken) {
    const u = q.user.get(userId);
    const now = Math.floor(nowMs() / 1000);
    const accessToken = await signer.sign(
      {
        sub: u.id,
        email: u.email,
        phone: '',
        app_metadata: { provider: 'email', providers: ['email'] },
        user_metadata: {},
        role: 'authenticated',
        aal: 'aal1',
        amr: [{ method: 'otp', timestamp: now }],
        session_id: sessionId,
        is_anonymous: false,
      },
      now,
    );
    return {
      access_token: accessToken,
      token_type: 'bearer',
      expires_in: ACCESS_TOKEN_SECONDS,
      expires_at: now + ACCESS_TOKEN_SECONDS,
      refresh_token: refreshToken,
      user: userJson(u),
    };
  }

  // Who sent the request: { anon: true }, { userId, sessionId }, or
  // { error: 'expired' | 'invalid' | 'ended' } for a token that does not hold.
  async function caller(req) {
    const auth = req.headers.authorization;
    if (!auth) return { anon: true };
    const m = /^Bearer\s+(\S+)\s*$/i.exec(auth);
    if (!m) return { error: 'invalid' };
    if (m[1] === cfg.publishableKey) return { anon: true };
    const v = await signer.verify(m[1], Math.floor(nowMs() / 1000));
    if (v.error) return { error: v.error };
    const s = q.session.get(v.claims.session_id);
    if (!s || s.user_id !== v.claims.sub) return { error: 'ended', userId: v.claims.sub, sessionId: v.claims.session_id };
    return { userId: v.claims.sub, sessionId: v.claims.session_id };
  }

  return {
    createUser,
    issueOtp,
    redeemOtp,
    startSession,
    endSessions,
    rotate,
    sessionJson,
    caller,
    user: (id) => q.user.get(id),
    userJson,
    sessionsOf: (userId) => q.sessionsOf.all(userId).map((r) => r.id),
  };
}
