// Small HTTP helpers: bounded bodies, JSON answers, CORS.

export class HttpError extends Error {
  // body: the whole JSON body of the answer, in the shape of the area.
  constructor(status, body, headers = {}) {
    super(typeof body === 'object' && body ? body.message || body.error || 'error' : String(body));
    this.status = status;
    this.body = body;
    this.headers = headers;
  }
}

// The body as a Buffer, or an HttpError (413) past `limit` bytes.
export function readBody(req, limit, tooLarge) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      reject(tooLarge());
      return;
    }
    const chunks = [];
    let size = 0;
    let done = false;
    req.on('data', (c) => {
      if (done) return;
      size += c.length;
      if (size > limit) {
        done = true;
        reject(tooLarge());
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => {
      if (!done) {
        done = true;
        resolve(Buffer.concat(chunks));
      }
    });
    req.on('error', (e) => {
      if (!done) {
        done = true;
        reject(e);
      }
    });
  });
}

// Deeper than any body a client of this server sends; a deeper one would
// overflow the stack when it is written out again.
export const MAX_JSON_DEPTH = 64;

// Whether the JSON text opens more than `max` arrays and objects inside one
// another (strings skipped), read without recursion.
export function nestedDeeperThan(text, max) {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) inString = true;
    else if (c === 0x5b || c === 0x7b) {
      if (++depth > max) return true;
    } else if (c === 0x5d || c === 0x7d) depth--;
  }
  return false;
}

// undefined for an empty body; throws `bad()` when it does not parse or is
// nested too deeply.
export function parseJsonBody(buf, bad) {
  const text = buf.toString('utf8');
  if (text.trim() === '') return undefined;
  if (nestedDeeperThan(text, MAX_JSON_DEPTH)) throw bad();
  try {
    return JSON.parse(text);
  } catch {
    throw bad();
  }
}

export function sendJson(res, status, body, headers = {}) {
  const text = body === undefined ? '' : JSON.stringify(body);
  const h = { ...headers };
  if (text !== '') h['Content-Type'] = h['Content-Type'] || 'application/json; charset=utf-8';
  h['Content-Length'] = Buffer.byteLength(text);
  res.writeHead(status, h);
  res.end(text);
}

const LOOPBACK_ORIGIN = /^http:\/\/127\.0\.0\.1(?::\d{1,5})?$/;
const HEADER_LIST = /^\s*[A-Za-z0-9!#$%&'*+.^_`|~-]+(\s*,\s*[A-Za-z0-9!#$%&'*+.^_`|~-]+)*\s*$/;

// Browsers may call from the helper's origin (127.0.0.1 on whatever port it
// got) and from the origins the operator lists.
export function originAllowed(origin, extra) {
  return LOOPBACK_ORIGIN.test(origin) || extra.includes(origin);
}

export function corsHeaders(req, extraOrigins) {
  const origin = req.headers.origin;
  if (!origin || !originAllowed(origin, extraOrigins)) return {};
  return {
    'Access-Control-Allow-Origin': origin,
    'Access-Control-Expose-Headers': 'Content-Range, Content-Location, X-Supabase-Api-Version',
    Vary: 'Origin',
  };
}

export function preflightHeaders(req, extraOrigins) {
  const base = corsHeaders(req, extraOrigins);
  if (!base['Access-Control-Allow-Origin']) return null;
  const asked = req.headers['access-control-request-headers'];
  return {
    ...base,
    'Access-Control-Allow-Methods': 'GET, HEAD, POST, PATCH, PUT, DELETE, OPTIONS',
    'Access-Control-Allow-Headers':
      asked && HEADER_LIST.test(asked)
        ? asked
        : 'authorization, apikey, content-type, x-client-info, x-supabase-api-version, prefer, accept-profile, content-profile, x-region',
    'Access-Control-Max-Age': '86400',
    Vary: 'Origin, Access-Control-Request-Headers',
  };
}
