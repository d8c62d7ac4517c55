// Local account service for development and tests: the slice of the hosted
// account backend's HTTP interface that the panel's client library and the phone
// simulator use, over PostgreSQL holding the same migrations as the hosted backend.
// Loopback only; every request must carry the publishable key.
//
//   node desktop/cloud/server.js            start (CORVANTA_CLOUD_PORT, default: product.json's)
//   node desktop/cloud/server.js add-user EMAIL [PASSWORD]
import http from 'node:http';
import { randomBytes, timingSafeEqual } from 'node:crypto';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { product } from '#companion/product.js';
import { authError, HttpError, restError } from './errors.js';
import { signJwt, verifyJwt } from './jwt.js';
import { createTicketApi } from './rest.js';
import { Store, checkPassword } from './store.js';

export const DEV_KEY = 'sb_publishable_CorvantaLocalDevelopmentKey0001';
export const DEFAULT_PORT = Number(new URL(product.accountService.developmentUrl).port);
export const DEV_EMAIL = 'dev@corvanta.local';
const MAX_BODY = 64 * 1024;
const ALLOWED_HEADERS = [
  'apikey',
  'authorization',
  'content-type',
  'accept',
  'accept-profile',
  'content-profile',
  'prefer',
  'range',
  'x-client-info',
  'x-supabase-api-version',
  'x-retry-count',
];

// The data folder of the embedded database.
export function defaultDataDir(home = process.env.HOME || os.homedir()) {
  return path.join(home, '.corvanta', 'cloud-db');
}

// Where earlier versions of the service kept their data; carried over once, then left as a backup.
export function defaultDataFile(home = process.env.HOME || os.homedir()) {
  return path.join(home, '.corvanta', 'cloud.json');
}

// The store the environment asks for: the server in CORVANTA_CLOUD_DATABASE_URL, otherwise
// the embedded database under `home`.
export function openStore({ env = process.env, home = env.HOME || os.homedir(), print = console.log } = {}) {
  const databaseUrl = env.CORVANTA_CLOUD_DATABASE_URL || null;
  return Store.open({
    databaseUrl,
    dataDir: databaseUrl ? null : defaultDataDir(home),
    legacyFile: defaultDataFile(home),
    print,
  });
}

function sameSecret(given, expected) {
  const a = Buffer.from(String(given ?? ''));
  const b = Buffer.from(expected);
  return a.length === b.length && timingSafeEqual(a, b);
}

// The panel runs under a custom scheme of the desktop shell; loopback pages are
// developer tools. Ordinary web sites get no CORS grant.
export function originAllowed(origin, extra = []) {
  if (!origin || origin === 'null') return false;
  if (extra.includes(origin)) return true;
  let url;
  try {
    url = new URL(origin);
  } catch {
    return false;
  }
  if (url.protocol === 'http:' || url.protocol === 'https:') {
    return ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname);
  }
  return url.protocol !== 'file:' && url.protocol !== 'data:' && url.protocol !== 'blob:';
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    // An oversized body is read to its end but not kept, so the client still gets the answer;
    // the server's request timeout bounds how long that can take.
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_BODY) chunks.push(chunk);
    });
    req.on('end', () => {
      if (size > MAX_BODY) {
        reject(new HttpError(413, { code: 'request_too_large', msg: 'request body too large', message: 'request body too large' }));
      } else {
        resolve(Buffer.concat(chunks).toString('utf8'));
      }
    });
    req.on('error', reject);
  });
}

async function readJson(req, onBad) {
  const text = await readBody(req);
  if (text.trim() === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    throw onBad();
  }
}

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function publicUser(user) {
  return {
    id: user.id,
    aud: 'authenticated',
    role: 'authenticated',
    email: user.email,
    email_confirmed_at: user.created_at,
    phone: '',
    app_metadata: { provider: 'email', providers: ['email'] },
    user_metadata: user.user_metadata || {},
    identities: [],
    created_at: user.created_at,
    updated_at: user.updated_at,
    is_anonymous: false,
  };
}

function wantsObject(req) {
  return String(req.headers.accept || '').startsWith('application/vnd.pgrst.object+json');
}

function preferences(req) {
  return String(req.headers.prefer || '')
    .split(',')
    .map((p) => p.trim())
    .filter(Boolean);
}

const CLAIM_PAGE = `<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>Corvanta 账号领取（开发环境）</title>
<style>body{font:14px/1.7 -apple-system,"PingFang SC",sans-serif;max-width:560px;margin:40px auto;color:#111}code{border:1px dashed #666;padding:1px 6px}</style>
</head><body>
<h1>Corvanta 账号领取（开发环境）</h1>
<p>本机账号服务首次启动时已创建一个开发账号，并在终端里打印了它的邮箱和密码（只打印这一次）。</p>
<p>需要更多账号时，在仓库根目录执行：<code>node desktop/cloud/server.js add-user 邮箱</code></p>
</body></html>
`;

export function createCloudService(options = {}) {
  const key = options.key ?? process.env.CORVANTA_ACCOUNT_KEY ?? DEV_KEY;
  const host = '127.0.0.1';
  const port = options.port ?? DEFAULT_PORT;
  // Unset: the lifetime stays as the database has it.
  const ticketTtlMs = options.ticketTtlMs;
  const accessTtlSec = options.accessTtlSec ?? 3600;
  // Token times only: ticket times are the database's.
  const now = options.now ?? (() => Date.now());
  const extraOrigins = options.allowedOrigins ?? [];
  const store = options.store;
  if (!store) throw new Error('createCloudService needs an open store (openStore)');
  const tickets = createTicketApi(store);
  let issuer = `http://${host}:${port}/auth/v1`;

  function issueSession(user, session, refreshToken) {
    const iat = Math.floor(now() / 1000);
    const exp = iat + accessTtlSec;
    const accessToken = signJwt(
      {
        aud: 'authenticated',
        exp,
        iat,
        iss: issuer,
        sub: user.id,
        email: user.email,
        role: 'authenticated',
        session_id: session.id,
        aal: 'aal1',
        is_anonymous: false,
      },
      store.jwtSecret,
    );
    return {
      access_token: accessToken,
      token_type: 'bearer',
      expires_in: accessTtlSec,
      expires_at: exp,
      refresh_token: refreshToken,
      user: publicUser(user),
    };
  }

  // The caller behind the Authorization header: a signed-in user with the token's claims, or
  // null for the anonymous role (no header, or the publishable key itself as bearer).
  async function caller(req, onInvalid) {
    const header = req.headers.authorization;
    if (!header) return null;
    const match = /^Bearer\s+(\S+)$/i.exec(header);
    if (!match) throw onInvalid('invalid authorization header', false);
    if (sameSecret(match[1], key)) return null;
    let claims;
    try {
      claims = verifyJwt(match[1], store.jwtSecret, Math.floor(now() / 1000));
    } catch (error) {
      throw onInvalid(error.message, error.expired);
    }
    const [user, session] = await Promise.all([store.findUser(claims.sub), store.findSession(claims.session_id)]);
    // A signed-out session's tokens stop working at once, not at their expiry.
    if (!user || !session || session.user_id !== user.id) throw onInvalid('session not found', false);
    return { user, session, claims };
  }

  const authInvalid = (message) => authError(403, 'bad_jwt', `invalid JWT: ${message}`);
  const restInvalid = (message, expired) =>
    restError(401, expired ? 'PGRST303' : 'PGRST301', message);

  async function requireUser(req) {
    const who = await caller(req, authInvalid);
    if (!who) throw authError(401, 'no_authorization', 'This endpoint requires a valid Bearer token');
    return who;
  }

  async function tokenGrant(req, url) {
    const grant = url.searchParams.get('grant_type');
    const body = await readJson(req, () => authError(400, 'bad_json', 'Could not parse request body as JSON'));
    if (!isPlainObject(body)) throw authError(400, 'bad_json', 'request body must be a JSON object');
    if (grant === 'password') {
      if (typeof body.email !== 'string' || typeof body.password !== 'string') {
        throw authError(400, 'validation_failed', 'email and password are required');
      }
      const user = await store.findUserByEmail(body.email);
      // Hash even for an unknown address so timing does not reveal which accounts exist.
      const ok = user ? checkPassword(body.password, user.password) : checkPassword(body.password, DUMMY_HASH);
      if (!user || !ok) throw authError(400, 'invalid_credentials', 'Invalid login credentials');
      const refreshToken = randomBytes(24).toString('base64url');
      const session = await store.createSession(user.id, refreshToken);
      return [200, issueSession(user, session, refreshToken)];
    }
    if (grant === 'refresh_token') {
      if (typeof body.refresh_token !== 'string' || !body.refresh_token) {
        throw authError(400, 'validation_failed', 'refresh_token is required');
      }
      const next = randomBytes(24).toString('base64url');
      const session = await store.rotateRefresh(body.refresh_token, next);
      const user = session && (await store.findUser(session.user_id));
      if (!session || !user) throw authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
      return [200, issueSession(user, session, next)];
    }
    throw authError(400, 'unsupported_grant_type', 'unsupported grant_type');
  }

  async function updateUser(req) {
    const { user } = await requireUser(req);
    const body = await readJson(req, () => authError(400, 'bad_json', 'Could not parse request body as JSON'));
    if (!isPlainObject(body)) throw authError(400, 'bad_json', 'request body must be a JSON object');
    for (const field of ['email', 'password', 'phone', 'nonce']) {
      if (body[field] !== undefined && body[field] !== null) {
        throw authError(422, 'not_supported', `changing ${field} is not supported by the development account service`);
      }
    }
    if (body.data !== undefined && !isPlainObject(body.data)) {
      throw authError(400, 'validation_failed', 'data must be a JSON object');
    }
    const updated = body.data ? await store.updateMetadata(user.id, body.data) : user;
    return [200, publicUser(updated)];
  }

  async function logout(req, url) {
    const { user, session } = await requireUser(req);
    const scope = url.searchParams.get('scope') || 'global';
    if (!['global', 'local', 'others'].includes(scope)) {
      throw authError(400, 'validation_failed', 'scope must be global, local or others');
    }
    await store.endSessions(user.id, session.id, scope);
    return [204, null];
  }

  function respondRows(req, rows, status) {
    if (wantsObject(req)) {
      if (rows.length !== 1) {
        throw restError(406, 'PGRST116', 'JSON object requested, multiple (or no) rows returned', `The result contains ${rows.length} rows`);
      }
      return [status, rows[0]];
    }
    return [status, rows];
  }

  // Row rules (a user sees only their own tickets, the anonymous role none) are the database's.
  async function readTickets(req, url) {
    const who = await caller(req, restInvalid);
    return respondRows(req, await tickets.read(who, url.searchParams), 200);
  }

  async function insertTickets(req, url) {
    const who = await caller(req, restInvalid);
    const body = await readJson(req, () => restError(400, 'PGRST102', 'Empty or invalid json'));
    const created = await tickets.insert(who, body, url.searchParams);
    if (!preferences(req).includes('return=representation')) return [201, null];
    return respondRows(req, created, 201);
  }

  // The phone knows only the ticket id from the QR code; that id is the secret. The database
  // function checks the label, the expiry and that the ticket is redeemed only once.
  async function redeemTicket(req) {
    const who = await caller(req, restInvalid);
    const body = await readJson(req, () => restError(400, 'PGRST102', 'Empty or invalid json'));
    return [200, await tickets.redeem(who, body)];
  }

  async function route(req, url) {
    const p = url.pathname.replace(/\/+$/, '');
    const m = req.method;
    if (p === '/auth/v1/token' && m === 'POST') return tokenGrant(req, url);
    if (p === '/auth/v1/user' && m === 'GET') return [200, publicUser((await requireUser(req)).user)];
    if (p === '/auth/v1/user' && m === 'PUT') return updateUser(req);
    if (p === '/auth/v1/logout' && m === 'POST') return logout(req, url);
    if (p === '/rest/v1/pairing_tickets' && m === 'GET') return readTickets(req, url);
    if (p === '/rest/v1/pairing_tickets' && m === 'POST') return insertTickets(req, url);
    if (p === '/rest/v1/pairing_tickets') {
      throw restError(405, '42501', 'pairing tickets can only be created and read; phones redeem them through rpc/redeem_pairing_ticket');
    }
    if (p === '/rest/v1/rpc/redeem_pairing_ticket' && m === 'POST') return redeemTicket(req);
    throw new HttpError(404, { code: 'not_found', msg: 'not found', message: 'not found' });
  }

  function send(res, status, body, headers = {}) {
    for (const [name, value] of Object.entries(headers)) res.setHeader(name, value);
    if (body === null || body === undefined) {
      res.writeHead(status);
      res.end();
      return;
    }
    const text = JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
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

    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'OPTIONS') {
      // Preflights carry no key; they only learn which headers may be sent.
      if (!corsOk) return send(res, 403, { message: 'origin not allowed' });
      res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, PATCH, DELETE, OPTIONS');
      res.setHeader('Access-Control-Allow-Headers', ALLOWED_HEADERS.join(', '));
      res.setHeader('Access-Control-Max-Age', '600');
      return send(res, 204, null);
    }
    if (req.method === 'GET' && url.pathname === '/claim') {
      res.writeHead(200, {
        'Content-Type': 'text/html; charset=utf-8',
        'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'",
      });
      res.end(CLAIM_PAGE);
      return;
    }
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

  return {
    server,
    store,
    key,
    get url() {
      const address = server.address();
      return address ? `http://${host}:${address.port}` : null;
    },
    async listen() {
      if (ticketTtlMs !== undefined) await store.setTicketLife(ticketTtlMs);
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => {
          server.off('error', reject);
          issuer = `http://${host}:${server.address().port}/auth/v1`;
          resolve(`http://${host}:${server.address().port}`);
        });
      });
    },
    close() {
      return new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
    },
  };
}

const DUMMY_HASH = {
  algo: 'scrypt',
  N: 16384,
  r: 8,
  p: 1,
  salt: Buffer.alloc(16).toString('base64'),
  hash: Buffer.alloc(32).toString('base64'),
};

function generatedPassword() {
  return randomBytes(12).toString('base64url');
}

// First start: one development account whose password is shown exactly once.
export async function ensureDevAccount(store, env = process.env, print = console.log) {
  if ((await store.countUsers()) > 0) return null;
  const email = env.CORVANTA_CLOUD_DEV_EMAIL || DEV_EMAIL;
  const fixed = env.CORVANTA_CLOUD_DEV_PASSWORD;
  const password = fixed || generatedPassword();
  await store.addUser(email, password);
  if (fixed) print(`已创建开发账号：${email}（密码取自 CORVANTA_CLOUD_DEV_PASSWORD）`);
  else print(`已创建开发账号：${email}  密码：${password}（只显示这一次，请保存）`);
  return { email };
}

function positiveNumber(text, name) {
  if (text === undefined || text === '') return undefined;
  const n = Number(text);
  if (!Number.isFinite(n) || n <= 0) throw new Error(`${name} must be a positive number`);
  return n;
}

async function addUserCommand(argv) {
  const email = argv[1];
  if (!email || argv.length > 3) throw new Error('usage: node desktop/cloud/server.js add-user EMAIL [PASSWORD]');
  const store = await openStore();
  try {
    const password = argv[2] || generatedPassword();
    await store.addUser(email, password);
    console.log(argv[2] ? `已创建账号：${email}` : `已创建账号：${email}  密码：${password}（只显示这一次，请保存）`);
  } finally {
    await store.close();
  }
}

async function main(argv) {
  if (argv[0] === 'add-user') return addUserCommand(argv);
  if (argv.length) throw new Error(`unknown argument: ${argv[0]}`);
  const rawPort = process.env.CORVANTA_CLOUD_PORT;
  const port = rawPort === undefined || rawPort === '' ? DEFAULT_PORT : Number(rawPort);
  // 0 asks for any free port (tests read the address from the start-up line).
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`CORVANTA_CLOUD_PORT 无效：${rawPort}`);
  const ttl = positiveNumber(process.env.CORVANTA_CLOUD_TICKET_TTL, 'CORVANTA_CLOUD_TICKET_TTL');
  const accessTtl = positiveNumber(process.env.CORVANTA_CLOUD_TOKEN_TTL, 'CORVANTA_CLOUD_TOKEN_TTL');
  const extra = (process.env.CORVANTA_CLOUD_ORIGINS || '').split(',').map((s) => s.trim()).filter(Boolean);
  const store = await openStore();
  let service;
  let url;
  try {
    console.log(`账号数据：${store.embedded ? '内嵌 PostgreSQL，' : 'PostgreSQL 服务器 '}${store.location}`);
    await ensureDevAccount(store);
    service = createCloudService({
      store,
      port,
      ticketTtlMs: ttl === undefined ? undefined : ttl * 1000,
      accessTtlSec: accessTtl === undefined ? undefined : Math.floor(accessTtl),
      allowedOrigins: extra,
    });
    url = await service.listen();
  } catch (error) {
    await store.close().catch(() => {});
    throw error;
  }
  console.log(`账号服务已启动：${url}`);
  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    service
      .close()
      .then(() => store.close())
      .finally(() => process.exit(0));
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).catch((error) => {
    console.error(`账号服务启动失败：${error.message}`);
    process.exit(1);
  });
}
