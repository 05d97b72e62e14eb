// Random values, one-way hashes and the HS256 session tokens.
import crypto from 'node:crypto';
import { SignJWT, jwtVerify, errors as joseErrors } from 'jose';
import { metaValue } from './db.js';

export const randomToken = (bytes = 32) => crypto.randomBytes(bytes).toString('base64url');

// Texts the server only ever checks are kept as their SHA-256.
export const hashText = (text) => crypto.createHash('sha256').update(String(text), 'utf8').digest('hex');

export function sameText(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

// Codes people type: no 0/O, 1/I/L, so they read back without doubt.
const CODE_ALPHABET = 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';
export function randomCode(length) {
  let out = '';
  while (out.length < length) {
    const byte = crypto.randomBytes(1)[0];
    // Reject the top of the range so every symbol is equally likely.
    if (byte < 256 - (256 % CODE_ALPHABET.length)) out += CODE_ALPHABET[byte % CODE_ALPHABET.length];
  }
  return out;
}
export const codeFromHmac = (secret, text, length) => {
  const mac = crypto.createHmac('sha256', secret).update(text).digest();
  let out = '';
  for (let i = 0; out.length < length; i++) out += CODE_ALPHABET[mac[i] % CODE_ALPHABET.length];
  return out;
};

export const ACCESS_TOKEN_SECONDS = 3600;
const VERIFIED_MAX = 10000;

// The signing secret is made on first start and kept in the database, so
// sessions survive a restart.
export async function makeTokenSigner(db, issuer) {
  const raw = Buffer.from(metaValue(db, 'jwt_secret', () => crypto.randomBytes(32).toString('base64')), 'base64');
  const key = await crypto.webcrypto.subtle.importKey('raw', raw, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign', 'verify']);
  const webKeySecret = Buffer.from(metaValue(db, 'web_key_secret', () => crypto.randomBytes(32).toString('base64')), 'base64');
  // Tokens already checked, so each one's signature is computed once; the
  // expiry is still read at every use.
  const verified = new Map();
  return {
    webKeySecret,
    async sign(claims, nowSeconds) {
      return new SignJWT(claims)
        .setProtectedHeader({ alg: 'HS256', typ: 'JWT' })
        .setIssuer(issuer)
        .setAudience('authenticated')
        .setIssuedAt(nowSeconds)
        .setExpirationTime(nowSeconds + ACCESS_TOKEN_SECONDS)
        .sign(key);
    },
    // The claims of a valid, unexpired token, or { error } naming the fault.
    async verify(token, nowSeconds) {
      const known = verified.get(token);
      if (known) return known.exp > nowSeconds ? { claims: known } : { error: 'expired' };
      try {
        const { payload } = await jwtVerify(token, key, {
          algorithms: ['HS256'],
          audience: 'authenticated',
          issuer,
          currentDate: new Date(nowSeconds * 1000),
        });
        if (typeof payload.sub !== 'string' || typeof payload.session_id !== 'string') return { error: 'invalid' };
        if (verified.size >= VERIFIED_MAX) verified.clear();
        verified.set(token, payload);
        return { claims: payload };
      } catch (e) {
        return { error: e instanceof joseErrors.JWTExpired ? 'expired' : 'invalid' };
      }
    },
  };
}
