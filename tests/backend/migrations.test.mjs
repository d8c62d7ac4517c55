// The migrations in backend/ applied to a bare PostgreSQL 15 server, as they would be applied to
// a hosted project (each file in order, psql, one transaction per file), after the local
// bootstrap; then the rules checked in SQL under the API roles.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import pg from 'pg';
import { startCluster } from '../cloud/postgres.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const BOOTSTRAP = path.join(ROOT, 'backend', 'local', 'bootstrap.sql');
const MIGRATIONS = readdirSync(path.join(ROOT, 'backend', 'migrations'))
  .filter((f) => f.endsWith('.sql'))
  .sort()
  .map((f) => path.join(ROOT, 'backend', 'migrations', f));
const PSQL = path.join(process.env.CORVANTA_TEST_PG_BIN || '/usr/lib/postgresql/15/bin', 'psql');
// Not a superuser: the database's owner, allowed to create roles, as a hosted project's admin role.
const OWNER = 'corvanta_owner';
const A = '0a0a0a0a-0000-4000-8000-00000000000a';
const B = '0b0b0b0b-0000-4000-8000-00000000000b';

const run = promisify(execFile);

async function applyFile(url, file) {
  await run(PSQL, ['--no-psqlrc', '-q', '-v', 'ON_ERROR_STOP=1', '--single-transaction', '-d', url, '-f', file], {
    timeout: 60_000,
  });
}

let cluster;
let admin;
const clients = [];

async function connect(url) {
  const client = new pg.Client({ connectionString: url });
  await client.connect();
  clients.push(client);
  return client;
}

// A new database owned by OWNER with bootstrap and migrations applied; returns the owner's client.
async function freshDatabase(name) {
  await admin.query(`create database ${name} owner ${OWNER}`);
  const url = cluster.databaseUrl(name).replace(/^postgresql:\/\/[^@]+@/, `postgresql://${OWNER}@`);
  for (const file of [BOOTSTRAP, ...MIGRATIONS]) await applyFile(url, file);
  return { url, owner: await connect(url) };
}

// One statement as the hosted API runs it: a transaction, the caller's role and JWT claims.
async function as(client, role, sub, sql, params = []) {
  await client.query('begin');
  try {
    await client.query(`set local role ${role}`);
    await client.query("select set_config('request.jwt.claims', $1, true)", [
      JSON.stringify(sub ? { sub, role } : { role }),
    ]);
    const result = await client.query(sql, params);
    await client.query('commit');
    return result.rows;
  } catch (error) {
    await client.query('rollback');
    throw error;
  }
}

const sqlState = (code) => (error) => {
  assert.equal(error.code, code, `${error.code}: ${error.message}`);
  return true;
};

const newTicket = async (client, sub) =>
  (await as(client, 'authenticated', sub, 'insert into public.pairing_tickets default values returning *'))[0];
const redeem = (client, id, label, role = 'anon') =>
  as(client, role, null, 'select public.redeem_pairing_ticket($1, $2) as result', [id, label]);

describe('pairing ticket migrations on PostgreSQL 15', { concurrency: false }, () => {
  let db;

  before(async () => {
    cluster = await startCluster();
    admin = await connect(cluster.url);
    await admin.query(`create role ${OWNER} login createrole`);
    db = await freshDatabase('rules');
    await db.owner.query(
      `insert into auth.users (id, email, password_hash) values ($1, 'a@example.com', '{}'), ($2, 'b@example.com', '{}')`,
      [A, B],
    );
  });

  after(async () => {
    for (const c of clients) await c.end().catch(() => {});
    if (cluster) await cluster.stop();
  });

  test('the server is PostgreSQL 15 and the owner is no superuser', async () => {
    const [{ server_version_num: version }] = (await admin.query('show server_version_num')).rows;
    assert.match(version, /^15\d{4}$/);
    const [{ rolsuper }] = (await db.owner.query('select rolsuper from pg_roles where rolname = current_user')).rows;
    assert.equal(rolsuper, false);
  });

  test('a new ticket is an empty row the defaults fill for the caller', async () => {
    const row = await newTicket(db.owner, A);
    assert.match(row.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(row.user_id, A);
    assert.equal(row.status, 'pending');
    assert.equal(row.device_label, null);
    assert.equal(row.redeemed_at, null);
    assert.equal(row.expires_at - row.created_at, 60_000);
    assert.notEqual((await newTicket(db.owner, A)).id, row.id);
  });

  test('a user reads only their own tickets and cannot create one for someone else', async () => {
    const mine = await newTicket(db.owner, A);
    const theirs = await newTicket(db.owner, B);
    const readById = (sub, id) => as(db.owner, 'authenticated', sub, 'select id from public.pairing_tickets where id = $1', [id]);
    assert.equal((await readById(A, mine.id)).length, 1);
    assert.equal((await readById(B, mine.id)).length, 0);
    assert.equal((await readById(A, theirs.id)).length, 0);
    const all = await as(db.owner, 'authenticated', B, 'select distinct user_id from public.pairing_tickets');
    assert.deepEqual(all.map((r) => r.user_id), [B]);

    await assert.rejects(
      as(db.owner, 'authenticated', B, 'insert into public.pairing_tickets (user_id) values ($1)', [A]),
      sqlState('42501'),
    );
    // Naming oneself is allowed; it is what the default would have filled in.
    const named = await as(db.owner, 'authenticated', B, 'insert into public.pairing_tickets (user_id) values ($1) returning user_id', [B]);
    assert.deepEqual(named, [{ user_id: B }]);
  });

  test('no column but user_id can be set on insert, and nothing changes or deletes a ticket', async () => {
    const ticket = await newTicket(db.owner, A);
    const statements = [
      ['insert into public.pairing_tickets (id) values (gen_random_uuid())'],
      ["insert into public.pairing_tickets (status) values ('redeemed')"],
      ["insert into public.pairing_tickets (device_label) values ('x')"],
      ['insert into public.pairing_tickets (redeemed_at) values (now())'],
      ["insert into public.pairing_tickets (expires_at) values (now() + interval '1 year')"],
      ['insert into public.pairing_tickets (created_at) values (now())'],
      ["update public.pairing_tickets set status = 'redeemed', device_label = 'x' where id = $1", [ticket.id]],
      ["update public.pairing_tickets set expires_at = now() + interval '1 year' where id = $1", [ticket.id]],
      ['delete from public.pairing_tickets where id = $1', [ticket.id]],
    ];
    for (const role of ['authenticated', 'anon']) {
      for (const [sql, params] of statements) {
        await assert.rejects(as(db.owner, role, role === 'anon' ? null : A, sql, params), sqlState('42501'), `${role}: ${sql}`);
      }
    }
    const [row] = (await db.owner.query('select status, expires_at from public.pairing_tickets where id = $1', [ticket.id])).rows;
    assert.equal(row.status, 'pending');
    assert.equal(row.expires_at.getTime(), ticket.expires_at.getTime());
  });

  test('the anonymous role reads nothing and creates nothing', async () => {
    await newTicket(db.owner, A);
    assert.deepEqual(await as(db.owner, 'anon', null, 'select * from public.pairing_tickets'), []);
    await assert.rejects(as(db.owner, 'anon', null, 'insert into public.pairing_tickets default values'), (error) => {
      assert.equal(error.code, '42501');
      assert.match(error.message, /row-level security/);
      return true;
    });
    // A claim naming a user does not make the anonymous role that user.
    assert.deepEqual(await as(db.owner, 'anon', A, 'select * from public.pairing_tickets'), []);
  });

  test('accounts, settings and the clean-up are out of reach of both API roles', async () => {
    const statements = [
      'select * from auth.users',
      'select * from auth.sessions',
      'select * from auth.instance',
      'select * from private.pairing_settings',
      "update private.pairing_settings set ticket_life = interval '1 year'",
      'select private.delete_expired_pairing_tickets()',
    ];
    for (const role of ['anon', 'authenticated']) {
      for (const sql of statements) {
        await assert.rejects(as(db.owner, role, A, sql), sqlState('42501'), `${role}: ${sql}`);
      }
    }
  });

  test('a ticket is redeemed once, trimmed label and time recorded, visible to its owner', async () => {
    const ticket = await newTicket(db.owner, A);
    const [{ result }] = await redeem(db.owner, ticket.id, '  Lin 的 iPhone  ');
    assert.equal(result.id, ticket.id);
    assert.equal(result.status, 'redeemed');
    assert.equal(result.device_label, 'Lin 的 iPhone');
    assert.ok(Date.parse(result.redeemed_at) >= ticket.created_at.getTime());
    assert.deepEqual(
      await as(db.owner, 'authenticated', A, 'select status, device_label from public.pairing_tickets where id = $1', [ticket.id]),
      [{ status: 'redeemed', device_label: 'Lin 的 iPhone' }],
    );
    await assert.rejects(redeem(db.owner, ticket.id, 'second phone'), sqlState('PT409'));
    // A signed-in caller is no different.
    await assert.rejects(redeem(db.owner, ticket.id, 'second phone', 'authenticated'), sqlState('PT409'));
  });

  test('unknown and expired tickets are refused with their own errors', async () => {
    await assert.rejects(redeem(db.owner, '00000000-0000-4000-8000-000000000000', 'p'), sqlState('PT404'));
    await assert.rejects(redeem(db.owner, 'not-a-ticket', 'p'), sqlState('PT404'));
    await assert.rejects(redeem(db.owner, null, 'p'), sqlState('PT404'));
    const [expired] = (
      await db.owner.query(
        `insert into public.pairing_tickets (user_id, created_at, expires_at)
         values ($1, now() - interval '2 minutes', now() - interval '1 minute') returning id`,
        [A],
      )
    ).rows;
    await assert.rejects(redeem(db.owner, expired.id, 'p'), sqlState('PT410'));
    const [row] = (await db.owner.query('select status, device_label from public.pairing_tickets where id = $1', [expired.id])).rows;
    assert.deepEqual(row, { status: 'pending', device_label: null });
  });

  test('labels must be 1 to 64 printable characters', async () => {
    const refused = {
      '65 characters': 'x'.repeat(65),
      '65 CJK characters': '的'.repeat(65),
      empty: '',
      'only spaces': '   ',
      missing: null,
      'line feed': 'Lin\nPhone',
      tab: 'Lin\tPhone',
      'C0 control': 'Lin\u0001Phone',
      delete: 'Lin\u007fPhone',
      'C1 control': 'Lin\u0085Phone',
      'line separator': 'Lin\u2028Phone',
      'right-to-left override': 'Lin\u202ePhone',
      'isolate': 'Lin\u2066Phone',
    };
    const ticket = await newTicket(db.owner, A);
    for (const [name, label] of Object.entries(refused)) {
      await assert.rejects(redeem(db.owner, ticket.id, label), sqlState('22023'), name);
    }
    const [row] = (await db.owner.query('select status from public.pairing_tickets where id = $1', [ticket.id])).rows;
    assert.equal(row.status, 'pending', 'refused labels leave the ticket unredeemed');

    for (const label of ['x'.repeat(64), '的'.repeat(64), 'Pixel 8 Pro (工作)', '📱']) {
      const fresh = await newTicket(db.owner, A);
      const [{ result }] = await redeem(db.owner, fresh.id, label);
      assert.equal(result.device_label, label);
    }
  });

  test('of concurrent redemptions of one ticket exactly one wins', async () => {
    const phones = await Promise.all(Array.from({ length: 6 }, () => connect(db.url)));
    for (let round = 0; round < 3; round++) {
      const ticket = await newTicket(db.owner, A);
      const results = await Promise.allSettled(phones.map((c, i) => redeem(c, ticket.id, `phone ${i}`)));
      const won = results.filter((r) => r.status === 'fulfilled');
      assert.equal(won.length, 1, `round ${round}`);
      for (const r of results.filter((x) => x.status === 'rejected')) assert.equal(r.reason.code, 'PT409');
      const [row] = (await db.owner.query('select device_label from public.pairing_tickets where id = $1', [ticket.id])).rows;
      assert.equal(row.device_label, won[0].value[0].result.device_label);
    }
  });

  test('a redemption waits for one in progress and then loses to it', async () => {
    const [first, second] = await Promise.all([connect(db.url), connect(db.url)]);
    const ticket = await newTicket(db.owner, A);
    await first.query('begin');
    await first.query('set local role anon');
    await first.query('select public.redeem_pairing_ticket($1, $2)', [ticket.id, 'first']);
    const [{ pid }] = (await second.query('select pg_backend_pid() as pid')).rows;
    const racing = redeem(second, ticket.id, 'second');
    racing.catch(() => {});
    // The second caller is blocked on the ticket's row until the first commits.
    let waiting = false;
    for (let i = 0; i < 100 && !waiting; i++) {
      const rows = (await admin.query("select 1 from pg_stat_activity where pid = $1 and wait_event_type = 'Lock'", [pid])).rows;
      waiting = rows.length === 1;
      if (!waiting) await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(waiting, 'the second redemption waits for the first');
    await first.query('commit');
    await assert.rejects(racing, sqlState('PT409'));
    const [row] = (await db.owner.query('select device_label from public.pairing_tickets where id = $1', [ticket.id])).rows;
    assert.equal(row.device_label, 'first');
  });

  test('a rolled-back redemption leaves the ticket to the next phone', async () => {
    const phone = await connect(db.url);
    const ticket = await newTicket(db.owner, A);
    await phone.query('begin');
    await phone.query('set local role anon');
    await phone.query('select public.redeem_pairing_ticket($1, $2)', [ticket.id, 'gone']);
    await phone.query('rollback');
    const [{ result }] = await redeem(db.owner, ticket.id, 'next');
    assert.equal(result.device_label, 'next');
  });

  test('the ticket life is a setting, and long-expired tickets are swept by new inserts', async () => {
    await db.owner.query("update private.pairing_settings set ticket_life = interval '5 minutes'");
    const ticket = await newTicket(db.owner, A);
    assert.equal(ticket.expires_at - ticket.created_at, 5 * 60_000);
    await db.owner.query("update private.pairing_settings set ticket_life = interval '60 seconds'");

    const expiredAgo = async (minutes) =>
      (
        await db.owner.query(
          `insert into public.pairing_tickets (user_id, created_at, expires_at)
           values ($1, now() - make_interval(mins => $2 + 1), now() - make_interval(mins => $2)) returning id`,
          [A, minutes],
        )
      ).rows[0].id;
    // Made while the retention is long, so that their own inserts do not sweep them.
    await db.owner.query("update private.pairing_settings set retention = interval '1 day'");
    const recent = await expiredAgo(10);
    const ancient = await expiredAgo(120);
    await db.owner.query("update private.pairing_settings set retention = interval '1 hour'");
    const left = async () =>
      (await db.owner.query('select id from public.pairing_tickets where id = any($1)', [[recent, ancient]])).rows.map((r) => r.id).sort();
    assert.deepEqual(await left(), [recent, ancient].sort());
    await newTicket(db.owner, B);
    assert.deepEqual(await left(), [recent]);
  });

  test('the bootstrap can run again, and a second database on the same server gets the same rules', async () => {
    await applyFile(db.url, BOOTSTRAP);
    const other = await freshDatabase('second');
    const [{ n }] = (await other.owner.query('select count(*)::int as n from local_migrations.applied')).rows;
    assert.equal(n, 0, 'psql runs leave the local record to the service');
    await other.owner.query(`insert into auth.users (id, email, password_hash) values ($1, 'a@example.com', '{}')`, [A]);
    const ticket = await newTicket(other.owner, A);
    assert.deepEqual(await as(other.owner, 'anon', null, 'select * from public.pairing_tickets'), []);
    await redeem(other.owner, ticket.id, 'phone');
    await assert.rejects(redeem(other.owner, ticket.id, 'phone'), sqlState('PT409'));
  });
});
