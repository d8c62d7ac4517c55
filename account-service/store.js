// The account service's data, all in PostgreSQL: accounts (users with scrypt password hashes,
// sessions holding hashes of refresh tokens, user metadata) in the auth schema, and the tables
// the migrations define, which API callers reach only through `asCaller`.
import { createHash, randomBytes, scrypt, scryptSync, timingSafeEqual } from 'node:crypto';
import { initialiseInstance } from './carryover.js';
import { openDatabase } from './database.js';
import { migrate, migrationsDigest } from './migrations.js';

const SCRYPT = { N: 16384, r: 8, p: 1, keylen: 32 };
// A signed-in account keeps this many sessions; a new sign-in beyond them ends the oldest.
export const SESSION_LIMIT = 20;
// The whole user metadata of an account, as JSON text (the panel keeps one flag there).
export const METADATA_LIMIT = 16 * 1024;
// Password checks at once (each about 50 ms of a worker thread, off the event loop), and how many
// may wait for one; beyond that a sign-in is refused as busy rather than queued without end.
const PASSWORD_CHECKS = 2;
const PASSWORD_QUEUE = 64;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const API_ROLES = new Set(['anon', 'authenticated']);

export function hashPassword(password) {
  const salt = randomBytes(16);
  const { N, r, p, keylen } = SCRYPT;
  const hash = scryptSync(password, salt, keylen, { N, r, p });
  return { algo: 'scrypt', N, r, p, salt: salt.toString('base64'), hash: hash.toString('base64') };
}

let checking = 0;
const waitingChecks = [];

export class BusyError extends Error {}

// Whether `password` matches; the hash runs on libuv's worker threads, never on the event loop.
export async function checkPassword(password, stored) {
  if (!stored || stored.algo !== 'scrypt') return false;
  if (checking >= PASSWORD_CHECKS) {
    if (waitingChecks.length >= PASSWORD_QUEUE) throw new BusyError('too many sign-ins at once');
    await new Promise((resolve) => waitingChecks.push(resolve));
  }
  checking += 1;
  try {
    const expected = Buffer.from(stored.hash, 'base64');
    const actual = await new Promise((resolve, reject) =>
      scrypt(String(password), Buffer.from(stored.salt, 'base64'), expected.length, { N: stored.N, r: stored.r, p: stored.p }, (error, key) =>
        error ? reject(error) : resolve(key),
      ),
    );
    return timingSafeEqual(actual, expected);
  } finally {
    checking -= 1;
    waitingChecks.shift()?.();
  }
}

export function tokenDigest(token) {
  return createHash('sha256').update(String(token)).digest('base64url');
}

const iso = (value) => (value === null || value === undefined ? value : new Date(value).toISOString());

function toUser(row) {
  if (!row) return null;
  return {
    id: row.id,
    email: row.email,
    password: row.password_hash,
    user_metadata: row.user_metadata || {},
    created_at: iso(row.created_at),
    updated_at: iso(row.updated_at),
  };
}

function toSession(row) {
  return row ? { id: row.id, user_id: row.user_id, created_at: iso(row.created_at) } : null;
}

export class Store {
  // options: databaseUrl (a PostgreSQL server) or dataDir (embedded PostgreSQL in that folder);
  // legacyFile: an older service's JSON data, carried over on the database's first start.
  static async open({ databaseUrl, dataDir, legacyFile = null, print = console.log } = {}) {
    if (!databaseUrl && !dataDir) throw new Error('Store.open needs databaseUrl or dataDir');
    const seed = { key: migrationsDigest(), prepare: (fresh) => fresh.transaction((tx) => migrate(tx)) };
    const db = await openDatabase({ databaseUrl, dataDir, seed });
    try {
      const secret = await db.transaction(async (tx) => {
        await migrate(tx);
        return initialiseInstance(tx, { legacyFile, print });
      });
      const columns = await db.query(
        `select column_name from information_schema.columns
          where table_schema = 'public' and table_name = 'pairing_tickets' order by ordinal_position`,
      );
      return new Store(db, secret, columns.map((c) => c.column_name));
    } catch (error) {
      await db.close().catch(() => {});
      throw error;
    }
  }

  constructor(db, jwtSecret, ticketColumns) {
    this.db = db;
    this.jwtSecret = jwtSecret;
    this.ticketColumns = ticketColumns;
  }

  // Where the data lives, for messages (a folder, or the server URL without its password).
  get location() {
    return this.db.location;
  }

  get embedded() {
    return this.db.kind === 'embedded';
  }

  close() {
    return this.db.close();
  }

  async countUsers() {
    const [row] = await this.db.query('select count(*)::integer as n from auth.users');
    return row.n;
  }

  async findUserByEmail(email) {
    const wanted = String(email).trim().toLowerCase();
    const [row] = await this.db.query('select * from auth.users where email = $1', [wanted]);
    return toUser(row);
  }

  async findUser(id) {
    if (typeof id !== 'string' || !UUID.test(id)) return null;
    const [row] = await this.db.query('select * from auth.users where id = $1', [id]);
    return toUser(row);
  }

  async addUser(email, password, metadata = {}) {
    const normalized = String(email).trim().toLowerCase();
    if (!normalized.includes('@') || normalized.startsWith('@')) throw new Error('invalid e-mail address');
    if (typeof password !== 'string' || password.length < 6) throw new Error('password too short');
    try {
      const [row] = await this.db.query(
        `insert into auth.users (email, password_hash, user_metadata)
         values ($1, $2::text::jsonb, $3::text::jsonb) returning *`,
        [normalized, JSON.stringify(hashPassword(password)), JSON.stringify(metadata)],
      );
      return toUser(row);
    } catch (error) {
      if (error.code === '23505') throw new Error('user already exists');
      throw error;
    }
  }

  // Merges `patch` into the metadata in one statement; a null value removes its key. Returns
  // 'too large' (and changes nothing) when the result would exceed METADATA_LIMIT.
  async updateMetadata(userId, patch) {
    if (!UUID.test(String(userId))) return null;
    const set = {};
    const remove = [];
    for (const [key, value] of Object.entries(patch)) {
      if (value === null) remove.push(key);
      else set[key] = value;
    }
    const [row] = await this.db.query(
      `with merged as (
         select (u.user_metadata || $2::text::jsonb) - array(select jsonb_array_elements_text($3::text::jsonb)) as value
           from auth.users as u where u.id = $1)
       update auth.users as u
          set user_metadata = merged.value, updated_at = now()
         from merged
        where u.id = $1 and octet_length(merged.value::text) <= $4
        returning u.*`,
      [userId, JSON.stringify(set), JSON.stringify(remove), METADATA_LIMIT],
    );
    if (!row) return (await this.findUser(userId)) ? 'too large' : null;
    return toUser(row);
  }

  // A new session; the account's oldest beyond SESSION_LIMIT end in the same transaction.
  async createSession(userId, refreshToken) {
    return this.db.transaction(async (tx) => {
      await tx.query('select pg_advisory_xact_lock(727403, hashtext($1::text))', [userId]);
      const [row] = await tx.query('insert into auth.sessions (user_id, refresh_digest) values ($1, $2) returning *', [
        userId,
        tokenDigest(refreshToken),
      ]);
      await tx.query(
        `delete from auth.sessions where user_id = $1 and id not in (
           select id from auth.sessions where user_id = $1 order by created_at desc, id desc limit $2)`,
        [userId, SESSION_LIMIT],
      );
      return toSession(row);
    });
  }

  async findSession(id) {
    if (typeof id !== 'string' || !UUID.test(id)) return null;
    const [row] = await this.db.query('select * from auth.sessions where id = $1', [id]);
    return toSession(row);
  }

  // Refresh tokens are single use: the presented one is replaced by `next` in one statement, so
  // two renewals racing with the same token cannot both succeed.
  async rotateRefresh(refreshToken, next) {
    const [row] = await this.db.query(
      'update auth.sessions set refresh_digest = $2 where refresh_digest = $1 returning *',
      [tokenDigest(refreshToken), tokenDigest(next)],
    );
    return toSession(row);
  }

  async endSessions(userId, sessionId, scope) {
    if (scope === 'global') {
      await this.db.query('delete from auth.sessions where user_id = $1', [userId]);
    } else if (scope === 'others') {
      await this.db.query('delete from auth.sessions where user_id = $1 and id <> $2', [userId, sessionId]);
    } else {
      await this.db.query('delete from auth.sessions where user_id = $1 and id = $2', [userId, sessionId]);
    }
  }

  // The ticket lifetime the table's default uses from now on.
  async setTicketLife(ms) {
    await this.db.query('update private.pairing_settings set ticket_life = make_interval(secs => $1)', [ms / 1000]);
  }

  // Deletes the tickets kept past the retention; returns how many went.
  async deleteExpiredTickets() {
    const [row] = await this.db.query('select private.delete_expired_pairing_tickets() as gone');
    return row.gone;
  }

  // Every ticket, as the tables' owner sees them (for tooling and tests, never for API callers).
  async allTickets() {
    const rows = await this.db.query('select * from public.pairing_tickets order by created_at, id');
    return rows.map((r) => ({
      ...r,
      created_at: iso(r.created_at),
      expires_at: iso(r.expires_at),
      redeemed_at: iso(r.redeemed_at),
    }));
  }

  // Runs `fn` as the hosted API runs a request: one transaction, switched to the caller's role,
  // with the caller's JWT claims where auth.uid() reads them.
  asCaller(role, claims, fn) {
    if (!API_ROLES.has(role)) throw new Error(`not an API role: ${role}`);
    return this.db.transaction(async (tx) => {
      await tx.query(`set local role ${role}`);
      await tx.query("select set_config('request.jwt.claims', $1, true)", [JSON.stringify(claims)]);
      return fn(tx);
    });
  }
}
