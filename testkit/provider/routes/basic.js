// Statuses on demand and redirects.
//   /status/N                   answers status N with the text "status N"
//   /redirect/N/rest...         302 to /redirect/N-1/rest..., the last to /rest... (query kept)
//   /redirect-second/rest...    302 to the same path on the second port (--second-port)
//   /goto?url=U[&status=S]      redirect (302 unless S) to U, as given
'use strict';

function text(res, status, body, headers = {}) {
  const b = Buffer.from(body);
  res.writeHead(status, { 'Content-Type': 'text/plain', 'Content-Length': String(b.length), ...headers });
  res.end(b);
}

function register(app) {
  app.get('/status/:n', (req, res, ctx) => {
    const n = Number(ctx.params.n);
    if (!Number.isInteger(n) || n < 100 || n > 999) return text(res, 400, 'bad status');
    text(res, n, `status ${n}`);
  });

  app.get(/^\/redirect\/(\d+)(\/.*)$/, (req, res, ctx) => {
    const n = Number(ctx.params[1]);
    const rest = ctx.params[2];
    if (n < 1) return text(res, 400, 'a redirect chain needs a length of 1 or more');
    const to = (n > 1 ? `/redirect/${n - 1}${rest}` : rest) + ctx.url.search;
    text(res, 302, 'redirecting', { Location: to });
  });

  app.get(/^\/redirect-second(\/.*)$/, (req, res, ctx) => {
    if (!app.ports.second) return text(res, 500, 'no second port');
    text(res, 302, 'redirecting', { Location: `http://127.0.0.1:${app.ports.second}${ctx.params[1]}${ctx.url.search}` });
  });

  app.get('/goto', (req, res, ctx) => {
    const to = ctx.query.get('url');
    if (!to) return text(res, 400, 'goto needs url');
    const status = Number(ctx.query.get('status') || 302);
    text(res, status, 'redirecting', { Location: to });
  });
}

module.exports = { register };
