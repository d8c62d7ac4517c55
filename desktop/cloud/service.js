// The local account service's HTTP server: CORS, the publishable key, routing to the sign-in and
// table routes and the claim page, error answers, and starting and stopping. Loopback only.
import http from 'node:http';
import { product } from '#companion/product.js';
import { createAuthRoutes } from './auth-routes.js';
import { isClaimPage, sendClaimPage } from './claim-page.js';
import { ALLOWED_HEADERS, originAllowed } from './cors.js';
import { HttpError } from './errors.js';
import { sameSecret, send } from './http-io.js';
import { createRestRoutes } from './rest-routes.js';

export const DEV_KEY = product.accountService.developmentKey;
export const DEFAULT_PORT = Number(new URL(product.accountService.developmentUrl).port);
const HOST = '127.0.0.1';
// Inserts sweep a few expired tickets each; the timer removes the rest while nobody inserts.
const CLEANUP_INTERVAL_MS = 5 * 60_000;

export function createCloudService(options = {}) {
  const key = options.key ?? process.env.CORVANTA_ACCOUNT_KEY ?? DEV_KEY;
  const port = options.port ?? DEFAULT_PORT;
  // Unset: the lifetime stays as the database has it.
  const ticketTtlMs = options.ticketTtlMs;
  const accessTtlSec = options.accessTtlSec ?? 3600;
  // Token times only: ticket times are the database's.
  const now = options.now ?? (() => Date.now());
  const extraOrigins = options.allowedOrigins ?? [];
  const cleanupIntervalMs = options.cleanupIntervalMs ?? CLEANUP_INTERVAL_MS;
  let cleanupTimer = null;
  const store = options.store;
  if (!store) throw new Error('createCloudService needs an open store (openStore)');
  let issuer = `http://${HOST}:${port}/auth/v1`;

  const auth = createAuthRoutes({ store, key, now, accessTtlSec, issuer: () => issuer });
  const rest = createRestRoutes({ store, caller: (req) => auth.caller(req, auth.restInvalid) });

  async function route(req, url) {
    const p = url.pathname.replace(/\/+$/, '');
    const handler = auth.route(req.method, p) ?? rest.route(req.method, p);
    if (!handler) throw new HttpError(404, { code: 'not_found', msg: 'not found', message: 'not found' });
    return handler(req, url);
  }

  async function handle(req, res) {
    const origin = req.headers.origin;
    const corsOk = originAllowed(origin, extraOrigins);
    if (corsOk) {
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Vary', 'Origin');
      res.setHeader('Access-Control-Expose-Headers', 'Content-Range, X-Supabase-Api-Version');
    }
    res.setHeader('X-Supabase-Api-Version', '2024-01-01');
    res.setHeader('Cache-Control', 'no-store');

    const url = new URL(req.url, `http://${HOST}`);
    if (req.method === 'OPTIONS') {
      // Preflights carry no key; they only learn which headers may be sent.
      if (!corsOk) return send(res, 403, { message: 'origin not allowed' });
      res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, PATCH, DELETE, OPTIONS');
      res.setHeader('Access-Control-Allow-Headers', ALLOWED_HEADERS.join(', '));
      res.setHeader('Access-Control-Max-Age', '600');
      return send(res, 204, null);
    }
    if (isClaimPage(req, url)) return sendClaimPage(res);
    if (!sameSecret(req.headers.apikey, key)) {
      req.resume();
      return send(res, 401, {
        message: 'Invalid API key',
        hint: 'Send the publishable key in the apikey header.',
      });
    }
    try {
      const [status, body] = await route(req, url);
      send(res, status, body);
    } catch (error) {
      if (error instanceof HttpError) {
        req.resume();
        send(res, error.status, error.body, error.headers);
      } else {
        // Never echo internals (they could hold request data); the console gets the cause.
        console.error(`账号服务内部错误：${error && error.message}`);
        send(res, 500, { code: 'unexpected_failure', msg: 'internal error', message: 'internal error' });
      }
    }
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch(() => {
      if (!res.headersSent) res.destroy();
    });
  });
  server.requestTimeout = 15_000;
  server.headersTimeout = 10_000;
  server.keepAliveTimeout = 2_000;

  let sweeping = null;
  function startCleanup() {
    cleanupTimer = setInterval(() => {
      if (sweeping) return;
      sweeping = store
        .deleteExpiredTickets()
        .catch((error) => console.error(`过期票据清理失败：${error.message}`))
        .finally(() => {
          sweeping = null;
        });
    }, cleanupIntervalMs);
    // The timer alone does not keep the process alive.
    cleanupTimer.unref();
  }

  return {
    server,
    store,
    key,
    get url() {
      const address = server.address();
      return address ? `http://${HOST}:${address.port}` : null;
    },
    async listen() {
      if (ticketTtlMs !== undefined) await store.setTicketLife(ticketTtlMs);
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, HOST, () => {
          server.off('error', reject);
          issuer = `http://${HOST}:${server.address().port}/auth/v1`;
          startCleanup();
          resolve(`http://${HOST}:${server.address().port}`);
        });
      });
    },
    async close() {
      clearInterval(cleanupTimer);
      await new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
      // The store may be closed next; a clean-up in progress finishes first.
      await sweeping;
    },
  };
}
