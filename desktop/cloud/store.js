// The account service's data: users (scrypt password hashes), sessions (hashes of
// refresh tokens) and pairing tickets, kept in one owner-only JSON file.
import { createHash, randomBytes, randomUUID, scryptSync, timingSafeEqual } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const SCRYPT = { N: 16384, r: 8, p: 1, keylen: 32 };
// Expired tickets are kept for a while so a late read still finds them, then dropped.
const TICKET_RETENTION_MS = 60 * 60 * 1000;

export function hashPassword(password) {
  const salt = randomBytes(16);
  const { N, r, p, keylen } = SCRYPT;
  const hash = scryptSync(password, salt, keylen, { N, r, p });
  return { algo: 'scrypt', N, r, p, salt: salt.toString('base64'), hash: hash.toString('base64') };
}

export function checkPassword(password, stored) {
  if (!stored || stored.algo !== 'scrypt') return false;
  const expected = Buffer.from(stored.hash, 'base64');
  const actual = scryptSync(String(password), Buffer.from(stored.salt, 'base64'), expected.length, {
    N: stored.N,
    r: stored.r,
    p: stored.p,
  });
  return timingSafeEqual(actual, expected);
}

export function tokenDigest(token) {
  return createHash('sha256').update(String(token)).digest('base64url');
}

function emptyData() {
  return { version: 1, jwtSecret: randomBytes(32).toString('base64'), users: [], sessions: [], tickets: [] };
}

export class Store {
  constructor(file) {
    this.file = file;
    this.created = !existsSync(file);
    if (this.created) {
      this.data = emptyData();
      this.save();
    } else {
      this.data = JSON.parse(readFileSync(file, 'utf8'));
      for (const key of ['users', 'sessions', 'tickets']) {
        if (!Array.isArray(this.data[key])) this.data[key] = [];
      }
      if (!this.data.jwtSecret) {
        this.data.jwtSecret = randomBytes(32).toString('base64');
        this.save();
      }
    }
  }

  get jwtSecret() {
    return Buffer.from(this.data.jwtSecret, 'base64');
  }

  // Whole-file replace through a temporary sibling: a crash never leaves half a file.
  save() {
    const dir = path.dirname(this.file);
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    const tmp = path.join(dir, `.${path.basename(this.file)}.${process.pid}.tmp`);
    writeFileSync(tmp, `${JSON.stringify(this.data, null, 2)}\n`, { mode: 0o600 });
    chmodSync(tmp, 0o600);
    renameSync(tmp, this.file);
  }

  findUserByEmail(email) {
    const wanted = String(email).trim().toLowerCase();
    return this.data.users.find((u) => u.email === wanted) || null;
  }

  findUser(id) {
    return this.data.users.find((u) => u.id === id) || null;
  }

  addUser(email, password, metadata = {}) {
    const normalized = String(email).trim().toLowerCase();
    if (!normalized.includes('@')) throw new Error('invalid e-mail address');
    if (typeof password !== 'string' || password.length < 6) throw new Error('password too short');
    if (this.findUserByEmail(normalized)) throw new Error('user already exists');
    const now = new Date().toISOString();
    const user = {
      id: randomUUID(),
      email: normalized,
      password: hashPassword(password),
      user_metadata: { ...metadata },
      created_at: now,
      updated_at: now,
    };
    this.data.users.push(user);
    this.save();
    return user;
  }

  updateMetadata(userId, patch) {
    const user = this.findUser(userId);
    if (!user) return null;
    const merged = { ...user.user_metadata };
    for (const [key, value] of Object.entries(patch)) {
      if (value === null) delete merged[key];
      else merged[key] = value;
    }
    user.user_metadata = merged;
    user.updated_at = new Date().toISOString();
    this.save();
    return user;
  }

  createSession(userId, refreshToken) {
    const session = {
      id: randomUUID(),
      user_id: userId,
      refresh: tokenDigest(refreshToken),
      created_at: new Date().toISOString(),
    };
    this.data.sessions.push(session);
    this.save();
    return session;
  }

  findSession(id) {
    return this.data.sessions.find((s) => s.id === id) || null;
  }

  // Refresh tokens are single use: the presented one is replaced by `next`.
  rotateRefresh(refreshToken, next) {
    const digest = tokenDigest(refreshToken);
    const session = this.data.sessions.find((s) => s.refresh === digest);
    if (!session) return null;
    session.refresh = tokenDigest(next);
    this.save();
    return session;
  }

  endSessions(userId, sessionId, scope) {
    this.data.sessions = this.data.sessions.filter((s) => {
      if (s.user_id !== userId) return true;
      if (scope === 'global') return false;
      if (scope === 'others') return s.id === sessionId;
      return s.id !== sessionId;
    });
    this.save();
  }

  addTicket(userId, lifetimeMs, nowMs) {
    this.pruneTickets(nowMs);
    const ticket = {
      id: randomUUID(),
      user_id: userId,
      created_at: new Date(nowMs).toISOString(),
      expires_at: new Date(nowMs + lifetimeMs).toISOString(),
      status: 'pending',
      device_label: null,
      redeemed_at: null,
    };
    this.data.tickets.push(ticket);
    this.save();
    return ticket;
  }

  findTicket(id) {
    return this.data.tickets.find((t) => t.id === id) || null;
  }

  redeemTicket(ticket, label, nowMs) {
    ticket.status = 'redeemed';
    ticket.device_label = label;
    ticket.redeemed_at = new Date(nowMs).toISOString();
    this.save();
    return ticket;
  }

  pruneTickets(nowMs) {
    const before = this.data.tickets.length;
    this.data.tickets = this.data.tickets.filter(
      (t) => Date.parse(t.expires_at) + TICKET_RETENTION_MS > nowMs,
    );
    return before !== this.data.tickets.length;
  }
}
