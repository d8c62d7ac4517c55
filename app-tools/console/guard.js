// Who may use the console. A browser session needs three things at once: the HttpOnly cookie,
// the page secret the page keeps in its own origin's storage (a cookie alone is sent to every
// port of the host, so it proves nothing), and the console's own Host and Origin (DNS
// rebinding, other sites).
import crypto from 'node:crypto';
import { sameSecret } from '../lib/settings.js';

export const SESSION_COOKIE = 'tidedeck_session';
export const SECRET_HEADER = 'x-tidedeck-key';
export const SECRET_PROTOCOL_PREFIX = 'k.';
const SESSION_TTL_MS = 12 * 3600 * 1000;
const MAX_SIGNINS = 32;
// Password guesses: at most this many failures in the window, for all callers together.
const FAILURE_LIMIT = 5;
const FAILURE_WINDOW_MS = 60 * 1000;

export function parseCookies(header) {
  const out = {};
  for (const part of String(header ?? '').split(';')) {
    const i = part.indexOf('=');
    if (i > 0) out[part.slice(0, i).trim()] = part.slice(i + 1).trim();
  }
  return out;
}

/** The host names this console answers to: loopback and, while the mesh is up, its address. */
export class HostRule {
  constructor(port) {
    this.port = port;
    this.meshAddress = null;
  }

  /** The request's own origin ("http://host:port") when its Host is ours, else null. */
  originOf(hostHeader) {
    const host = String(hostHeader ?? '').toLowerCase();
    const m = /^(\[[0-9a-f:]+\]|[a-z0-9.-]+):(\d+)$/.exec(host);
    if (!m || Number(m[2]) !== this.port) return null;
    const names = ['127.0.0.1', 'localhost', '[::1]'];
    if (this.meshAddress) names.push(this.meshAddress);
    return names.includes(m[1]) ? `http://${host}` : null;
  }
}

export class SignIns {
  constructor(ttlMs = SESSION_TTL_MS) {
    // Max-Age is whole seconds; a bound under one second still leaves the cookie a second.
    this.ttlMs = ttlMs;
    this.byId = new Map(); // id → {secret, expires}
    this.failures = [];
  }

  create() {
    const now = Date.now();
    for (const [id, s] of this.byId) if (s.expires < now) this.byId.delete(id);
    while (this.byId.size >= MAX_SIGNINS) this.byId.delete(this.byId.keys().next().value);
    const id = crypto.randomBytes(32).toString('base64url');
    const secret = crypto.randomBytes(32).toString('base64url');
    this.byId.set(id, { secret, expires: now + this.ttlMs });
    const cookie = `${SESSION_COOKIE}=${id}; HttpOnly; SameSite=Strict; Path=/; Max-Age=${Math.max(1, Math.floor(this.ttlMs / 1000))}`;
    return { id, secret, cookie };
  }

  /** The sign-in the cookie names, if it has not expired. */
  fromCookie(req) {
    const id = parseCookies(req.headers.cookie)[SESSION_COOKIE];
    const s = id && this.byId.get(id);
    if (!s) return null;
    if (s.expires < Date.now()) {
      this.byId.delete(id);
      return null;
    }
    return { id, ...s };
  }

  /** The sign-in when both the cookie and the page secret are presented. */
  check(req, presentedSecret) {
    const s = this.fromCookie(req);
    return s && sameSecret(presentedSecret, s.secret) ? s : null;
  }

  live(id) {
    const s = this.byId.get(id);
    return Boolean(s && s.expires >= Date.now());
  }

  end(id) {
    this.byId.delete(id);
  }

  clear() {
    this.byId.clear();
  }

  /** Seconds to wait before the next password attempt, 0 when one may be tried now. */
  passwordWait() {
    const now = Date.now();
    this.failures = this.failures.filter((t) => t > now - FAILURE_WINDOW_MS);
    if (this.failures.length < FAILURE_LIMIT) return 0;
    return Math.ceil((this.failures[0] + FAILURE_WINDOW_MS - now) / 1000);
  }

  passwordFailed() {
    this.failures.push(Date.now());
  }
}

/** The page secret a WebSocket offers as one of its subprotocols ("k.<secret>"). */
export function secretFromProtocols(header) {
  for (const p of String(header ?? '').split(',')) {
    const t = p.trim();
    if (t.startsWith(SECRET_PROTOCOL_PREFIX)) return t.slice(SECRET_PROTOCOL_PREFIX.length);
  }
  return null;
}
