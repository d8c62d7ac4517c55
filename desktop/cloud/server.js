// Local account service for development and tests: the slice of the hosted
// account backend's HTTP interface that the panel's client library and the phone
// simulator use. Loopback only; every request must carry the publishable key.
//
//   node desktop/cloud/server.js            start (CORVANTA_CLOUD_PORT, default 54321)
//   node desktop/cloud/server.js add-user EMAIL [PASSWORD]
import http from 'node:http';
import { randomBytes, timingSafeEqual } from 'node:crypto';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { signJwt, verifyJwt } from './jwt.js';
import { Store, checkPassword } from './store.js';

export const DEV_KEY = 'sb_publishable_CorvantaLocalDevelopmentKey0001';
export const DEFAULT_PORT = 54321;
export const DEV_EMAIL = 'dev@corvanta.local';
const MAX_BODY = 64 * 1024;
const TICKET_COLUMNS = ['id', 'user_id', 'created_at', 'expires_at', 'status', 'device_label', 'redeemed_at'];
const LABEL_MAX = 64;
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

export function defaultDataFile(home = process.env.HOME || os.homedir()) {
  return path.join(home, '.corvanta', 'cloud.json');
}

class HttpError extends Error {
  constructor(status, body, headers = {}) {
    super(body.message || body.msg || `HTTP ${status}`);
    this.status = status;
    this.body = body;
    this.headers = headers;
  }
}

const authError = (status, code, msg) => new HttpError(status, { code, error_code: code, msg });
const restError = (status, code, message, details = null, hint = null) =>
  new HttpError(status, { code, details, hint, message });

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

function parseSelect(raw) {
  if (raw === null || raw === '' || raw === '*') return TICKET_COLUMNS;
  const columns = raw.split(',').map((c) => c.trim());
  for (const c of columns) {
    if (!TICKET_COLUMNS.includes(c)) {
      throw restError(400, '42703', `column pairing_tickets.${c} does not exist`);
    }
  }
  return columns;
}

function project(row, columns) {
  const out = {};
  for (const c of columns) out[c] = row[c];
  return out;
}

// PostgREST-style horizontal filters: only `eq.` on the ticket columns.
function parseFilters(params) {
  const filters = [];
  for (const [name, value] of params) {
    if (['select', 'order', 'limit', 'offset', 'columns'].includes(name)) continue;
    if (!TICKET_COLUMNS.includes(name)) {
      throw restError(400, '42703', `column pairing_tickets.${name} does not exist`);
    }
    if (!value.startsWith('eq.')) {
      throw restError(400, 'PGRST100', `unsupported filter "${name}=${value.split('.')[0]}"`, 'only eq. filters are supported');
    }
    filters.push([name, value.slice(3)]);
  }
  return filters;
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

function validLabel(label) {
  if (typeof label !== 'string') return null;
  const trimmed = label.trim();
  if (!trimmed || [...trimmed].length > LABEL_MAX) return null;
  if (/[\u0000-\u001f\u007f]/.test(trimmed)) return null;
  return trimmed;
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
  const ticketTtlMs = options.ticketTtlMs ?? 60_000;
  const accessTtlSec = options.accessTtlSec ?? 3600;
  const now = options.now ?? (() => Date.now());
  const extraOrigins = options.allowedOrigins ?? [];
  const store = options.store ?? new Store(options.dataFile ?? defaultDataFile());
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

  // The caller behind the Authorization header: a signed-in user, or null for the
  // anonymous role (no header, or the publishable key itself as bearer).
  function caller(req, onInvalid) {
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
    const user = store.findUser(claims.sub);
    const session = store.findSession(claims.session_id);
    // A signed-out session's tokens stop working at once, not at their expiry.
    if (!user || !session || session.user_id !== user.id) throw onInvalid('session not found', false);
    return { user, session };
  }

  const authInvalid = (message) => authError(403, 'bad_jwt', `invalid JWT: ${message}`);
  const restInvalid = (message, expired) =>
    restError(401, expired ? 'PGRST303' : 'PGRST301', message);

  function requireUser(req) {
    const who = caller(req, authInvalid);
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
      const user = store.findUserByEmail(body.email);
      // Hash even for an unknown address so timing does not reveal which accounts exist.
      const ok = user ? checkPassword(body.password, user.password) : checkPassword(body.password, DUMMY_HASH);
      if (!user || !ok) throw authError(400, 'invalid_credentials', 'Invalid login credentials');
      const refreshToken = randomBytes(24).toString('base64url');
      const session = store.createSession(user.id, refreshToken);
      return [200, issueSession(user, session, refreshToken)];
    }
    if (grant === 'refresh_token') {
      if (typeof body.refresh_token !== 'string' || !body.refresh_token) {
        throw authError(400, 'validation_failed', 'refresh_token is required');
      }
      const next = randomBytes(24).toString('base64url');
      const session = store.rotateRefresh(body.refresh_token, next);
      const user = session && store.findUser(session.user_id);
      if (!session || !user) throw authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
      return [200, issueSession(user, session, next)];
    }
    throw authError(400, 'unsupported_grant_type', 'unsupported grant_type');
  }

  async function updateUser(req) {
    const { user } = requireUser(req);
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
    const updated = body.data ? store.updateMetadata(user.id, body.data) : user;
    return [200, publicUser(updated)];
  }

  async function logout(req, url) {
    const { user, session } = requireUser(req);
    const scope = url.searchParams.get('scope') || 'global';
    if (!['global', 'local', 'others'].includes(scope)) {
      throw authError(400, 'validation_failed', 'scope must be global, local or others');
    }
    store.endSessions(user.id, session.id, scope);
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

  function readTickets(req, url) {
    const who = caller(req, restInvalid);
    const columns = parseSelect(url.searchParams.get('select'));
    const filters = parseFilters(url.searchParams);
    // Row-level rule: a user sees only their own tickets; the anonymous role sees none.
    const rows = who
      ? store.data.tickets.filter(
          (t) => t.user_id === who.user.id && filters.every(([name, value]) => String(t[name]) === value),
        )
      : [];
    return respondRows(req, rows.map((t) => project(t, columns)), 200);
  }

  async function insertTickets(req, url) {
    const who = caller(req, restInvalid);
    const body = await readJson(req, () => restError(400, 'PGRST102', 'Empty or invalid json'));
    if (!who) {
      throw restError(401, '42501', 'new row violates row-level security policy for table "pairing_tickets"');
    }
    const rows = Array.isArray(body) ? body : [body];
    if (rows.length === 0 || rows.length > 10 || !rows.every(isPlainObject)) {
      throw restError(400, 'PGRST102', 'expected one to ten JSON objects');
    }
    for (const row of rows) {
      const given = Object.keys(row);
      if (given.length) {
        throw restError(400, '42501', `pairing_tickets columns are set by the service: ${given.join(', ')}`);
      }
    }
    const columns = parseSelect(url.searchParams.get('select'));
    const created = rows.map(() => store.addTicket(who.user.id, ticketTtlMs, now()));
    if (!preferences(req).includes('return=representation')) return [201, null];
    return respondRows(req, created.map((t) => project(t, columns)), 201);
  }

  // The phone knows only the ticket id from the QR code; that id is the secret.
  async function redeemTicket(req) {
    const body = await readJson(req, () => restError(400, 'PGRST102', 'Empty or invalid json'));
    if (!isPlainObject(body) || typeof body.ticket_id !== 'string' || !body.ticket_id) {
      throw restError(400, 'PGRST102', 'ticket_id is required');
    }
    const label = validLabel(body.device_label);
    if (!label) {
      throw restError(400, '22023', `device_label must be 1 to ${LABEL_MAX} printable characters`);
    }
    const ticket = store.findTicket(body.ticket_id);
    if (!ticket) throw restError(404, 'P0002', 'pairing ticket not found');
    if (Date.parse(ticket.expires_at) <= now()) throw restError(410, 'P0001', 'pairing ticket expired');
    if (ticket.status !== 'pending') throw restError(409, 'P0001', 'pairing ticket already redeemed');
    store.redeemTicket(ticket, label, now());
    return [200, { id: ticket.id, status: ticket.status, device_label: ticket.device_label, redeemed_at: ticket.redeemed_at }];
  }

  async function route(req, url) {
    const p = url.pathname.replace(/\/+$/, '');
    const m = req.method;
    if (p === '/auth/v1/token' && m === 'POST') return tokenGrant(req, url);
    if (p === '/auth/v1/user' && m === 'GET') return [200, publicUser(requireUser(req).user)];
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
    listen() {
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
export function ensureDevAccount(store, env = process.env, print = console.log) {
  if (store.data.users.length > 0) return null;
  const email = env.CORVANTA_CLOUD_DEV_EMAIL || DEV_EMAIL;
  const fixed = env.CORVANTA_CLOUD_DEV_PASSWORD;
  const password = fixed || generatedPassword();
  store.addUser(email, password);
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

async function main(argv) {
  const store = new Store(defaultDataFile());
  if (argv[0] === 'add-user') {
    const email = argv[1];
    if (!email) throw new Error('usage: node desktop/cloud/server.js add-user EMAIL [PASSWORD]');
    const password = argv[2] || generatedPassword();
    store.addUser(email, password);
    console.log(argv[2] ? `已创建账号：${email}` : `已创建账号：${email}  密码：${password}（只显示这一次，请保存）`);
    return;
  }
  if (argv.length) throw new Error(`unknown argument: ${argv[0]}`);
  ensureDevAccount(store);
  const rawPort = process.env.CORVANTA_CLOUD_PORT;
  const port = rawPort === undefined || rawPort === '' ? DEFAULT_PORT : Number(rawPort);
  // 0 asks for any free port (tests read the address from the start-up line).
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`CORVANTA_CLOUD_PORT 无效：${rawPort}`);
  const ttl = positiveNumber(process.env.CORVANTA_CLOUD_TICKET_TTL, 'CORVANTA_CLOUD_TICKET_TTL');
  const accessTtl = positiveNumber(process.env.CORVANTA_CLOUD_TOKEN_TTL, 'CORVANTA_CLOUD_TOKEN_TTL');
  const extra = (process.env.CORVANTA_CLOUD_ORIGINS || '').split(',').map((s) => s.trim()).filter(Boolean);
  const service = createCloudService({
    store,
    port,
    ticketTtlMs: ttl === undefined ? undefined : ttl * 1000,
    accessTtlSec: accessTtl === undefined ? undefined : Math.floor(accessTtl),
    allowedOrigins: extra,
  });
  const url = await service.listen();
  console.log(`账号服务已启动：${url}`);
  const stop = () => {
    service.close().then(() => process.exit(0));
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
