// The local account service's HTTP server: CORS, the publishable key, routing to the sign-in and
// table and mesh routes and the claim page, error answers, and starting and stopping (with the
// mesh's lighthouse when one is configured). Plain HTTP on loopback, HTTPS elsewhere.
import http from 'node:http';
import https from 'node:https';
import { product } from '#companion/product.js';
import { createAuthRoutes } from './auth-routes.js';
import { isClaimPage, sendClaimPage } from './claim-page.js';
import { ALLOWED_HEADERS, originAllowed } from './cors.js';
import { HttpError } from './errors.js';
import { sameSecret, send } from './http-io.js';
import { Lighthouse, parseEndpoint } from './lighthouse.js';
import { MeshAuthority } from './mesh-ca.js';
import { createMeshRoutes } from './mesh-routes.js';
import { createRestRoutes } from './rest-routes.js';

export const DEV_KEY = product.accountService.developmentKey;
export const DEFAULT_PORT = Number(new URL(product.accountService.developmentUrl).port);
const LOOPBACK = '127.0.0.1';

// CORVANTA_MESH_LISTEN: "HOST:PORT", or a host alone (the public endpoint's port).
function parseListen(text, port) {
  const endpoint = parseEndpoint(text);
  if (endpoint) return endpoint;
  if (/^(\[[0-9A-Fa-f:.]+\]|[0-9A-Za-z.:-]{1,253})$/.test(text)) return { host: text, port };
  throw new Error(`CORVANTA_MESH_LISTEN 无效：${text}`);
}

const isLoopback = (host) => /^(127\.\d+\.\d+\.\d+|::1|localhost)$/.test(host);
// Inserts sweep a few expired tickets each; the timer removes the rest while nobody inserts.
const CLEANUP_INTERVAL_MS = 5 * 60_000;

export function createAccountService(options = {}) {
  const key = options.key ?? process.env.CORVANTA_ACCOUNT_KEY ?? DEV_KEY;
  const port = options.port ?? DEFAULT_PORT;
  const HOST = options.host ?? LOOPBACK;
  // {cert, key} (PEM): HTTPS. Outside loopback the service refuses plain HTTP unless told it sits
  // behind a proxy that terminates TLS.
  const tls = options.tls ?? null;
  if (!tls && !isLoopback(HOST) && !options.plainHttp) {
    throw new Error(`在回环地址以外（${HOST}）只提供 HTTPS：请设置 CORVANTA_CLOUD_TLS_CERT 与 CORVANTA_CLOUD_TLS_KEY，或在终结 TLS 的反向代理之后设置 CORVANTA_CLOUD_PLAIN_HTTP=1`);
  }
  const scheme = tls ? 'https' : 'http';
  // Unset: the lifetime stays as the database has it.
  const ticketTtlMs = options.ticketTtlMs;
  const accessTtlSec = options.accessTtlSec ?? 3600;
  // Token times only: ticket times are the database's.
  const now = options.now ?? (() => Date.now());
  const extraOrigins = options.allowedOrigins ?? [];
  const cleanupIntervalMs = options.cleanupIntervalMs ?? CLEANUP_INTERVAL_MS;
  let cleanupTimer = null;
  const store = options.store;
  if (!store) throw new Error('createAccountService needs an open store (openStore)');
  let issuer = `${scheme}://${HOST}:${port}/auth/v1`;

  // Behind a reverse proxy every request comes from the proxy; the client is the address the
  // proxy appended last to X-Forwarded-For (earlier entries are the client's own word).
  const clientAddress = options.trustProxy
    ? (req) => String(req.headers['x-forwarded-for'] ?? '').split(',').pop().trim() || req.socket.remoteAddress
    : (req) => req.socket.remoteAddress;
  const auth = createAuthRoutes({ store, key, now, accessTtlSec, issuer: () => issuer, clientAddress });
  const rest = createRestRoutes({ store, caller: (req) => auth.caller(req, auth.restInvalid) });
  // The mesh's authority and lighthouse exist once `listen` made them, and only when a public
  // lighthouse endpoint is configured (enrolment answers 503 otherwise).
  const meshOptions = options.mesh ?? null;
  const mesh = { authority: null, lighthouse: null };
  const meshRoutes = createMeshRoutes({ store, mesh, caller: (req, onInvalid) => auth.caller(req, onInvalid) });

  async function startMesh() {
    if (!meshOptions) return;
    const endpoint = parseEndpoint(meshOptions.lighthouse);
    if (!endpoint) throw new Error(`CORVANTA_MESH_LIGHTHOUSE 须为 主机:端口，收到：${meshOptions.lighthouse}`);
    const listen = meshOptions.listen ? parseListen(meshOptions.listen, endpoint.port) : { host: '0.0.0.0', port: endpoint.port };
    mesh.authority = await MeshAuthority.open({ dir: meshOptions.caDir, env: meshOptions.env });
    const lighthouse = new Lighthouse({
      authority: mesh.authority,
      endpoint,
      listen,
      env: meshOptions.env,
      blocklist: async () => (await store.db.query('select private.mesh_blocklist() as list'))[0].list,
    });
    await lighthouse.start();
    mesh.lighthouse = lighthouse;
  }

  async function route(req, url) {
    const p = url.pathname.replace(/\/+$/, '');
    const handler = auth.route(req.method, p) ?? rest.route(req.method, p) ?? meshRoutes.route(req.method, p);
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

    const url = new URL(req.url, 'http://service');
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
      const [status, body, headers] = await route(req, url);
      send(res, status, body, headers);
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

  const onRequest = (req, res) => {
    handle(req, res).catch(() => {
      if (!res.headersSent) res.destroy();
    });
  };
  const server = tls ? https.createServer({ cert: tls.cert, key: tls.key }, onRequest) : http.createServer(onRequest);
  server.requestTimeout = 15_000;
  server.headersTimeout = 10_000;
  server.keepAliveTimeout = 2_000;
  server.maxConnections = options.maxConnections ?? 1024;

  const urlOf = (p) => `${scheme}://${HOST.includes(':') ? `[${HOST}]` : HOST}:${p}`;

  let sweeping = null;
  function startCleanup() {
    cleanupTimer = setInterval(() => {
      if (sweeping) return;
      sweeping = Promise.all([
        store.deleteExpiredTickets(),
        store.db.query('select private.delete_finished_mesh_devices()'),
        mesh.lighthouse?.refresh(),
      ])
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
    mesh,
    get url() {
      const address = server.address();
      return address ? urlOf(address.port) : null;
    },
    async listen() {
      if (ticketTtlMs !== undefined) await store.setTicketLife(ticketTtlMs);
      await startMesh();
      try {
        return await new Promise((resolve, reject) => {
          server.once('error', reject);
          server.listen(port, HOST, () => {
            server.off('error', reject);
            issuer = `${urlOf(server.address().port)}/auth/v1`;
            startCleanup();
            resolve(urlOf(server.address().port));
          });
        });
      } catch (error) {
        await mesh.lighthouse?.stop();
        throw error;
      }
    },
    async close() {
      clearInterval(cleanupTimer);
      await mesh.lighthouse?.stop();
      await new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
      // The store may be closed next; a clean-up in progress finishes first.
      await sweeping;
    },
  };
}
