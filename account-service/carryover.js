// First start of a database: its token-signing secret, and the development data an earlier
// version of the service kept in ~/.corvanta/cloud.json. That file is read once, in the same
// transaction that creates the secret, so it is carried over exactly once per database; it is
// left where it is as a backup.
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const validDate = (v) => typeof v === 'string' && !Number.isNaN(Date.parse(v));

function readLegacy(file) {
  let data;
  try {
    data = JSON.parse(readFileSync(file, 'utf8'));
  } catch (error) {
    throw new Error(`无法读取旧数据文件 ${file}：${error.message}（修复或移走该文件后重试）`);
  }
  if (!isObject(data)) throw new Error(`旧数据文件 ${file} 的格式不对（修复或移走该文件后重试）`);
  return data;
}

function validUser(u) {
  return (
    isObject(u) &&
    UUID.test(u.id ?? '') &&
    typeof u.email === 'string' &&
    u.email.includes('@') &&
    isObject(u.password) &&
    u.password.algo === 'scrypt'
  );
}

function validTicket(t, userIds) {
  if (!isObject(t) || !UUID.test(t.id ?? '') || !userIds.has(t.user_id)) return false;
  if (!validDate(t.created_at) || !validDate(t.expires_at)) return false;
  if (t.status === 'pending') return t.device_label == null && t.redeemed_at == null;
  return t.status === 'redeemed' && typeof t.device_label === 'string' && validDate(t.redeemed_at);
}

async function carryOver(tx, data) {
  const counts = { users: 0, sessions: 0, tickets: 0 };
  const userIds = new Set();
  const emails = new Set();
  for (const u of Array.isArray(data.users) ? data.users : []) {
    const email = validUser(u) && u.email.trim().toLowerCase();
    if (!email || emails.has(email) || userIds.has(u.id)) continue;
    const now = new Date().toISOString();
    await tx.query(
      `insert into auth.users (id, email, password_hash, user_metadata, created_at, updated_at)
       values ($1, $2, $3::text::jsonb, $4::text::jsonb, $5, $6)`,
      [
        u.id,
        email,
        JSON.stringify(u.password),
        JSON.stringify(isObject(u.user_metadata) ? u.user_metadata : {}),
        validDate(u.created_at) ? u.created_at : now,
        validDate(u.updated_at) ? u.updated_at : now,
      ],
    );
    userIds.add(u.id);
    emails.add(email);
    counts.users += 1;
  }
  const digests = new Set();
  const sessionIds = new Set();
  for (const s of Array.isArray(data.sessions) ? data.sessions : []) {
    if (!isObject(s) || !UUID.test(s.id ?? '') || !userIds.has(s.user_id) || sessionIds.has(s.id)) continue;
    if (typeof s.refresh !== 'string' || !s.refresh || digests.has(s.refresh)) continue;
    await tx.query(
      'insert into auth.sessions (id, user_id, refresh_digest, created_at) values ($1, $2, $3, $4)',
      [s.id, s.user_id, s.refresh, validDate(s.created_at) ? s.created_at : new Date().toISOString()],
    );
    digests.add(s.refresh);
    sessionIds.add(s.id);
    counts.sessions += 1;
  }
  const ticketIds = new Set();
  for (const t of Array.isArray(data.tickets) ? data.tickets : []) {
    if (!validTicket(t, userIds) || ticketIds.has(t.id)) continue;
    // As the tables' owner: the row rules are for API callers, and these rows are already made.
    await tx.query(
      `insert into public.pairing_tickets (id, user_id, created_at, expires_at, status, device_label, redeemed_at)
       values ($1, $2, $3, $4, $5, $6, $7)`,
      [t.id, t.user_id, t.created_at, t.expires_at, t.status, t.device_label ?? null, t.redeemed_at ?? null],
    );
    ticketIds.add(t.id);
    counts.tickets += 1;
  }
  return counts;
}

// Returns the token-signing secret of the database, creating it (and carrying the old data
// over, when there is any) on the database's first start.
export async function initialiseInstance(tx, { legacyFile = null, print = console.log } = {}) {
  const existing = await tx.query('select jwt_secret from auth.instance');
  if (existing.length) return Buffer.from(existing[0].jwt_secret, 'base64');

  const legacy = legacyFile && existsSync(legacyFile) ? readLegacy(legacyFile) : null;
  // The old secret keeps tokens issued before the move valid.
  const oldSecret = legacy && typeof legacy.jwtSecret === 'string' ? Buffer.from(legacy.jwtSecret, 'base64') : null;
  const secret = oldSecret && oldSecret.length >= 32 ? oldSecret : randomBytes(32);
  await tx.query(
    'insert into auth.instance (jwt_secret, carried_over_from, carried_over_at) values ($1, $2, $3)',
    [secret.toString('base64'), legacy ? legacyFile : null, legacy ? new Date().toISOString() : null],
  );
  if (legacy) {
    const counts = await carryOver(tx, legacy);
    print(
      `已将 ${legacyFile} 中的开发数据迁入数据库：${counts.users} 个账号、${counts.sessions} 个登录会话、` +
        `${counts.tickets} 张配对票据。原文件保留作备份，不再读写。`,
    );
  }
  return secret;
}
