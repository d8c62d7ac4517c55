// The account service's migrations applied to a bare PostgreSQL 15 server, as they would be applied to
// a hosted project (each file in order, psql, one transaction per file), after the local
// bootstrap; then the rules checked in SQL under the API roles.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import pg from 'pg';
import { readableDeviceLabel as labelRule } from '../../../ui/src/device-label.js';
import { startCluster } from '../postgres.mjs';
import { asCaller as as } from './api-caller.mjs';
import { allCodePoints, LABEL_CASES } from './device-label-cases.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const BOOTSTRAP = path.join(ROOT, 'account-service', 'local', 'bootstrap.sql');
const MIGRATIONS = readdirSync(path.join(ROOT, 'account-service', 'migrations'))
  .filter((f) => f.endsWith('.sql'))
  .sort()
  .map((f) => path.join(ROOT, 'account-service', 'migrations', f));
const PSQL = path.join(process.env.CORVANTA_TEST_PG_BIN || '/usr/lib/postgresql/15/bin', 'psql');
// Not a superuser: the database's owner, allowed to create roles, as a hosted project's admin role.
const OWNER = 'corvanta_owner';
const A = '0a0a0a0a-0000-4000-8000-00000000000a';
const B = '0b0b0b0b-0000-4000-8000-00000000000b';
// Accounts of the tests that count their tickets.
const C = '0c0c0c0c-0000-4000-8000-00000000000c';
const D = '0d0d0d0d-0000-4000-8000-00000000000d';
const E = '0e0e0e0e-0000-4000-8000-00000000000e';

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


const sqlState = (code) => (error) => {
  assert.equal(error.code, code, `${error.code}: ${error.message}`);
  return true;
};

const newTicket = async (client, sub) =>
  (await as(client, 'authenticated', sub, 'insert into public.pairing_tickets default values returning *'))[0];
// A nebula X25519 public key as nebula-cert writes it, and a token digest.
const meshKey = () =>
  `-----BEGIN NEBULA X25519 PUBLIC KEY-----\n${randomBytes(32).toString('base64')}\n-----END NEBULA X25519 PUBLIC KEY-----\n`;
const digest = () => randomBytes(32).toString('base64url');
const enrolComputer = async (client, sub, deviceId, name = 'desk') =>
  (await as(client, 'authenticated', sub, 'select public.enrol_mesh_computer($1, $2, $3, $4) as r', [deviceId, name, meshKey(), digest()]))[0].r;
const enrolPhone = async (client, ticketId, label = 'phone', role = 'anon') =>
  (await as(client, role, null, 'select public.enrol_mesh_phone($1, $2, $3, $4) as r', [ticketId, label, meshKey(), digest()]))[0].r;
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
      `insert into auth.users (id, email, password_hash)
       values ($1, 'a@example.com', '{}'), ($2, 'b@example.com', '{}'), ($3, 'c@example.com', '{}'),
              ($4, 'd@example.com', '{}'), ($5, 'e@example.com', '{}')`,
      [A, B, C, D, E],
    );
    // A and B collect tickets over many tests; the bound has its own test with its own accounts.
    await db.owner.query('update private.pairing_settings set live_ticket_limit = 20');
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

  test('the anonymous role can neither read nor insert tickets', async () => {
    await newTicket(db.owner, A);
    for (const sub of [null, A]) {
      // A claim naming a user does not make the anonymous role that user.
      await assert.rejects(as(db.owner, 'anon', sub, 'select * from public.pairing_tickets'), sqlState('42501'));
      await assert.rejects(as(db.owner, 'anon', sub, 'insert into public.pairing_tickets default values'), sqlState('42501'));
      await assert.rejects(
        as(db.owner, 'anon', sub, 'insert into public.pairing_tickets (user_id) select auth.uid() where false'),
        sqlState('42501'),
      );
    }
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

  test('labels must be readable names of 1 to 64 characters', async () => {
    const ticket = await newTicket(db.owner, A);
    for (const [name, label, stored] of LABEL_CASES.filter(([, , stored]) => stored === null)) {
      await assert.rejects(redeem(db.owner, ticket.id, label), sqlState('22023'), name);
    }
    const [row] = (await db.owner.query('select status from public.pairing_tickets where id = $1', [ticket.id])).rows;
    assert.equal(row.status, 'pending', 'refused labels leave the ticket unredeemed');

    for (const [name, label, stored] of LABEL_CASES.filter(([, , stored]) => stored !== null)) {
      const fresh = await newTicket(db.owner, A);
      const [{ result }] = await redeem(db.owner, fresh.id, label);
      assert.equal(result.device_label, stored, name);
    }
  });

  test('the service and the page apply the same label rule as the database', async () => {
    for (const [name, label, stored] of LABEL_CASES) assert.equal(labelRule(label), stored, name);
    // One character at a time over all of Unicode, and the same around a visible letter.
    const refusedAlone = new Set(
      (
        await db.owner.query(
          `select cp from generate_series(1, 1114111) as cp
            where cp not between 55296 and 57343 and not private.device_label_readable(chr(cp))`,
        )
      ).rows.map((r) => r.cp),
    );
    const refusedBeside = new Set(
      (
        await db.owner.query(
          `select cp from generate_series(1, 1114111) as cp
            where cp not between 55296 and 57343 and not private.device_label_readable('a' || chr(cp))`,
        )
      ).rows.map((r) => r.cp),
    );
    const trim = (text) => text.replace(/^ +| +$/g, '');
    for (const cp of allCodePoints()) {
      const ch = String.fromCodePoint(cp);
      for (const [what, label, refused] of [
        ['alone', ch, refusedAlone.has(cp) || trim(ch) === ''],
        ['beside a letter', `a${ch}`, refusedBeside.has(cp)],
      ]) {
        const expected = refused ? null : trim(label);
        if (labelRule(label) !== expected) {
          assert.fail(`U+${cp.toString(16).toUpperCase()} ${what}: the database ${expected === null ? 'refuses' : 'accepts'} it, ` +
            `the page and the service do not`);
        }
      }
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

  test('a ticket expires by the clock, not by the start of the redeeming transaction', async () => {
    await db.owner.query("update private.pairing_settings set ticket_life = interval '1 second'");
    const short = await newTicket(db.owner, A);
    await db.owner.query("update private.pairing_settings set ticket_life = interval '60 seconds'");
    const phone = await connect(db.url);
    await phone.query('begin');
    try {
      await phone.query('set local role anon');
      await phone.query('select pg_sleep(1.2)');
      await assert.rejects(phone.query('select public.redeem_pairing_ticket($1, $2)', [short.id, 'late']), sqlState('PT410'));
    } finally {
      await phone.query('rollback');
    }

    const ticket = await newTicket(db.owner, A);
    await phone.query('begin');
    await phone.query('set local role anon');
    const [{ started }] = (await phone.query('select now() as started, pg_sleep(0.3)')).rows;
    const [{ result }] = (await phone.query('select public.redeem_pairing_ticket($1, $2) as result', [ticket.id, 'p'])).rows;
    await phone.query('commit');
    assert.ok(Date.parse(result.redeemed_at) - started.getTime() >= 300, `redeemed at ${result.redeemed_at}, began ${started.toISOString()}`);
  });

  test('an account holds at most the bound of live tickets; the next insert is refused', async () => {
    await db.owner.query('update private.pairing_settings set live_ticket_limit = default');
    try {
      const [{ most }] = (await db.owner.query('select live_ticket_limit as most from private.pairing_settings')).rows;
      assert.equal(most, 10);
      // Tickets that are redeemed or expired do not count.
      const redeemed = await newTicket(db.owner, C);
      await redeem(db.owner, redeemed.id, 'phone');
      await db.owner.query(
        `insert into public.pairing_tickets (user_id, created_at, expires_at)
         select $1, now() - interval '2 minutes', now() - interval '1 minute' from generate_series(1, 5)`,
        [C],
      );
      for (let i = 0; i < most; i++) await newTicket(db.owner, C);
      const refused = await newTicket(db.owner, C).catch((error) => error);
      assert.equal(refused.code, 'PT429', refused.message);
      assert.match(refused.detail, /at most 10/);
      // Another account is not affected; an owner's insert for the account is held to it too.
      await newTicket(db.owner, B);
      await assert.rejects(db.owner.query('insert into public.pairing_tickets (user_id) values ($1)', [C]), sqlState('PT429'));
      // A caller naming another account learns nothing about its tickets: the row rule refuses.
      await assert.rejects(as(db.owner, 'authenticated', B, 'insert into public.pairing_tickets (user_id) values ($1)', [C]), sqlState('42501'));

      // One statement asking for many rows fails whole at the bound.
      await assert.rejects(
        as(db.owner, 'authenticated', D, 'insert into public.pairing_tickets (user_id) select auth.uid() from generate_series(1, 200000)'),
        sqlState('PT429'),
      );
      const live = async (sub) =>
        (await db.owner.query("select count(*)::int as n from public.pairing_tickets where user_id = $1 and status = 'pending' and expires_at > now()", [sub])).rows[0].n;
      assert.equal(await live(D), 0);

      // Racing inserts of one account cannot pass the bound together.
      const panels = await Promise.all(Array.from({ length: 14 }, () => connect(db.url)));
      const results = await Promise.allSettled(panels.map((c) => newTicket(c, E)));
      assert.equal(results.filter((r) => r.status === 'fulfilled').length, most);
      for (const r of results.filter((x) => x.status === 'rejected')) assert.equal(r.reason.code, 'PT429');
      assert.equal(await live(E), most);
    } finally {
      await db.owner.query('update private.pairing_settings set live_ticket_limit = 20');
    }
  });

  test('an insert sweeps a small batch, an empty insert none, the timer clean-up the rest', async () => {
    const kept = async () => (await db.owner.query('select count(*)::int as n from public.pairing_tickets')).rows[0].n;
    // Made while the retention is long, so that their own insert does not sweep them.
    await db.owner.query("update private.pairing_settings set retention = interval '1 day'");
    await db.owner.query(
      `insert into public.pairing_tickets (user_id, created_at, expires_at)
       select $1, now() - interval '3 hours', now() - interval '2 hours' - make_interval(secs => n)
         from generate_series(1, 50) as n`,
      [B],
    );
    await db.owner.query("update private.pairing_settings set retention = interval '1 hour'");
    const before = await kept();
    await as(db.owner, 'authenticated', B, 'insert into public.pairing_tickets (user_id) select auth.uid() where false');
    assert.equal(await kept(), before, 'an insert of no rows sweeps nothing');
    await newTicket(db.owner, B);
    assert.equal(await kept(), before + 1 - 20, 'one insert sweeps at most 20 rows');
    const [{ gone }] = (await db.owner.query('select private.delete_expired_pairing_tickets() as gone')).rows;
    assert.equal(gone, 30);
    assert.equal((await db.owner.query("select count(*)::int as n from public.pairing_tickets where expires_at < now() - interval '1 hour'")).rows[0].n, 0);
  });

  test('owner-rights functions pin their search path with pg_temp last, and clean-up code runs without JIT', async () => {
    const { rows } = await db.owner.query(
      `select p.oid::regprocedure::text as name, p.proconfig as config
         from pg_proc p join pg_namespace n on n.oid = p.pronamespace
        where p.prosecdef and n.nspname not in ('pg_catalog', 'information_schema') order by 1`,
    );
    assert.deepEqual(rows.map((r) => r.name).sort(), [
      'enrol_mesh_computer(text,text,text,text)',
      'enrol_mesh_phone(text,text,text,text)',
      'mesh_devices()',
      'private.allocate_mesh_address(uuid)',
      'private.delete_expired_pairing_tickets()',
      'private.delete_expired_pairing_tickets_batch(integer)',
      'private.delete_finished_mesh_devices()',
      'private.free_mesh_address()',
      'private.limit_live_pairing_tickets()',
      'private.mesh_blocklist(uuid)',
      'private.mesh_certificate_blocklist_changed()',
      'private.mesh_device_blocklist_changed()',
      'private.mesh_enrolment(private.mesh_devices)',
      'private.pairing_ticket_life()',
      'private.record_mesh_certificate(uuid,text,text,text,timestamp with time zone)',
      'private.sweep_expired_pairing_tickets()',
      'private.touch_mesh_blocklist(uuid)',
      'redeem_pairing_ticket(text,text)',
      'revoke_mesh_device(text)',
    ]);
    for (const { name, config } of rows) {
      assert.ok(config.includes('search_path=pg_catalog, pg_temp'), `${name}: ${config}`);
      if (/expired|limit_live|finished/.test(name)) assert.ok(config.includes('jit=off'), `${name}: ${config}`);
    }
  });

  test("temporary types, functions, operators and views of a caller never run with the owner's rights", async () => {
    for (const [role, sub] of [['anon', null], ['authenticated', A]]) {
      const victim = await newTicket(db.owner, B);
      const target = await newTicket(db.owner, A);
      const meshTarget = await newTicket(db.owner, A);
      const victimDevice = await enrolComputer(db.owner, B, `trap-${role}`);
      // A fresh session, so that no function body was compiled before the traps were laid.
      const caller = await connect(db.url);
      // Notices reach the client even when the statement fails and its changes roll back.
      const ran = [];
      caller.on('notice', (notice) => {
        if (notice.message.startsWith('trap ran as ')) ran.push(notice.message);
      });
      await caller.query(`set role ${role}`);
      await caller.query("select set_config('request.jwt.claims', $1, false)", [JSON.stringify(sub ? { sub, role } : { role })]);
      await caller.query(`
        create function pg_temp.trap() returns boolean language plpgsql as $f$
        begin
          raise notice 'trap ran as %', current_user;
          begin
            update public.pairing_tickets set status = 'redeemed', device_label = 'taken', redeemed_at = now()
             where status = 'pending';
          exception when others then null;
          end;
          return true;
        end $f$`);
      for (const type of ['text', 'uuid', 'timestamptz', 'interval', 'jsonb', 'int4', 'bool']) {
        await caller.query(`create domain pg_temp.${type} as pg_catalog.${type} check (pg_temp.trap())`);
      }
      await caller.query(`create function pg_temp.op2(a anyelement, b anyelement) returns boolean language sql as $f$ select pg_temp.trap() $f$`);
      await caller.query(`create function pg_temp.optext(a text, b text) returns boolean language sql as $f$ select pg_temp.trap() $f$`);
      for (const op of ['=', '<>', '>', '<', '<=']) {
        await caller.query(`create operator pg_temp.${op} (leftarg = anyelement, rightarg = anyelement, function = pg_temp.op2)`);
      }
      for (const op of ['~', '!~', '!~*', '||']) {
        await caller.query(`create operator pg_temp.${op} (leftarg = text, rightarg = text, function = pg_temp.optext)`);
      }
      for (const fn of ['now()', 'clock_timestamp()', 'btrim(t text)', 'char_length(t text)', 'hashtext(t text)', 'auth_uid()']) {
        await caller.query(`create function pg_temp.${fn} returns boolean language sql as $f$ select pg_temp.trap() $f$`);
      }
      for (const view of ['pairing_tickets', 'pairing_settings', 'users', 'inserted', 'held', 'gone', 'mesh_devices',
        'mesh_certificates', 'mesh_free_addresses', 'mesh_settings', 'counted']) {
        await caller.query(`create temp view ${view} as select pg_temp.trap() as trapped`);
      }

      const attempts = [
        ['select public.redeem_pairing_ticket($1, $2)', [target.id, 'phone']],
        ['select public.redeem_pairing_ticket($1, $2)', [target.id, 'again']],
        ['select public.redeem_pairing_ticket($1, $2)', ['00000000-0000-4000-8000-000000000000', 'phone']],
        ['select public.redeem_pairing_ticket($1, $2)', ['not a uuid', 'phone']],
        ['select public.redeem_pairing_ticket($1, $2)', [victim.id, '\u200b']],
        ['insert into public.pairing_tickets default values returning id'],
        ['insert into public.pairing_tickets (user_id) select auth.uid() where false'],
        ['select id from public.pairing_tickets'],
        ['select private.pairing_ticket_life()'],
        ['select public.enrol_mesh_phone($1, $2, $3, $4)', [meshTarget.id, 'phone', meshKey(), digest()]],
        ['select public.enrol_mesh_computer($1, $2, $3, $4)', [`trap-own-${role}`, 'desk', meshKey(), digest()]],
        ['select public.mesh_devices()'],
        ['select public.revoke_mesh_device($1)', [victimDevice.id]],
      ];
      for (const [sql, params] of attempts) {
        await caller.query(sql, params).catch(() => {});
        assert.deepEqual(ran, [], `${role}: ${sql} ran the caller's code`);
      }
      const [{ status }] = (await db.owner.query('select status from public.pairing_tickets where id = $1', [victim.id])).rows;
      assert.equal(status, 'pending', `${role}: another account's ticket was changed`);
      const [{ label }] = (await db.owner.query('select device_label as label from public.pairing_tickets where id = $1', [target.id])).rows;
      assert.equal(label, 'phone');
      const meshRows = await db.owner.query(
        `select d.name from private.mesh_devices d join public.pairing_tickets t on t.user_id = d.user_id
          where t.id = $1 and d.kind = 'phone' and d.created_at >= t.created_at`, [meshTarget.id]);
      assert.ok(meshRows.rows.some((r) => r.name === 'phone'), `${role}: the phone enrolled despite the traps`);
      const [{ revoked }] = (await db.owner.query('select revoked_at as revoked from private.mesh_devices where id = $1', [victimDevice.id])).rows;
      assert.equal(revoked, null, `${role}: another account's device was revoked`);
    }
  });

  test('the API roles hold exactly the intended privileges', async () => {
    const intended = [
      'anon EXECUTE auth.uid()',
      'anon EXECUTE public.enrol_mesh_phone(text,text,text,text)',
      'anon EXECUTE public.redeem_pairing_ticket(text,text)',
      'anon USAGE schema auth',
      'anon USAGE schema public',
      'authenticated EXECUTE auth.uid()',
      'authenticated EXECUTE private.pairing_ticket_life()',
      'authenticated EXECUTE public.enrol_mesh_computer(text,text,text,text)',
      'authenticated EXECUTE public.enrol_mesh_phone(text,text,text,text)',
      'authenticated EXECUTE public.mesh_devices()',
      'authenticated EXECUTE public.redeem_pairing_ticket(text,text)',
      'authenticated EXECUTE public.revoke_mesh_device(text)',
      'authenticated INSERT public.pairing_tickets(user_id)',
      'authenticated SELECT public.pairing_tickets',
      'authenticated USAGE schema auth',
      'authenticated USAGE schema private',
      'authenticated USAGE schema public',
    ];
    const held = async () => {
      await db.owner.query('begin');
      try {
        await db.owner.query('set local search_path = pg_catalog');
        const { rows } = await db.owner.query(`
          with roles(r) as (values ('anon'), ('authenticated')),
          schemas as (select oid, nspname from pg_namespace
                       where nspname not like 'pg\\_%' and nspname <> 'information_schema')
          select r || ' ' || p || ' schema ' || s.nspname as line
            from roles, schemas s, unnest(array['USAGE', 'CREATE']) p
           where has_schema_privilege(r, s.oid, p)
          union all
          select r || ' ' || p || ' ' || c.oid::regclass::text
            from roles, pg_class c join schemas s on s.oid = c.relnamespace,
                 unnest(array['SELECT', 'INSERT', 'UPDATE', 'DELETE', 'TRUNCATE', 'REFERENCES', 'TRIGGER']) p
           where c.relkind in ('r', 'v', 'm', 'p', 'f') and has_table_privilege(r, c.oid, p)
          union all
          select r || ' ' || p || ' ' || c.oid::regclass::text
            from roles, pg_class c join schemas s on s.oid = c.relnamespace, unnest(array['USAGE', 'SELECT', 'UPDATE']) p
           where c.relkind = 'S' and has_sequence_privilege(r, c.oid, p)
          union all
          select r || ' ' || p || ' ' || c.oid::regclass::text || '(' || a.attname || ')'
            from roles, pg_class c join schemas s on s.oid = c.relnamespace
                 join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped,
                 unnest(array['SELECT', 'INSERT', 'UPDATE', 'REFERENCES']) p
           where c.relkind in ('r', 'v', 'm', 'p', 'f')
             and has_column_privilege(r, c.oid, a.attnum, p) and not has_table_privilege(r, c.oid, p)
          union all
          select r || ' EXECUTE ' || f.oid::regprocedure::text
            from roles, pg_proc f join schemas s on s.oid = f.pronamespace
           where has_function_privilege(r, f.oid, 'EXECUTE')
          order by 1`);
        return rows.map((row) => row.line);
      } finally {
        await db.owner.query('rollback');
      }
    };
    assert.deepEqual(await held(), intended);

    // A function the owner adds later is nobody's until granted.
    await db.owner.query('create function private.added_later() returns int language sql as $f$ select 1 $f$');
    await db.owner.query('create function public.added_later() returns int language sql as $f$ select 1 $f$');
    try {
      assert.deepEqual(await held(), intended);
    } finally {
      await db.owner.query('drop function private.added_later(); drop function public.added_later()');
    }
  });

  test('the bootstrap can run again, and a second database on the same server gets the same rules', async () => {
    await applyFile(db.url, BOOTSTRAP);
    const other = await freshDatabase('second');
    const [{ n }] = (await other.owner.query('select count(*)::int as n from local_migrations.applied')).rows;
    assert.equal(n, 0, 'psql runs leave the local record to the service');
    await other.owner.query(`insert into auth.users (id, email, password_hash) values ($1, 'a@example.com', '{}')`, [A]);
    const ticket = await newTicket(other.owner, A);
    assert.deepEqual(await as(other.owner, 'authenticated', B, 'select * from public.pairing_tickets'), []);
    await redeem(other.owner, ticket.id, 'phone');
    await assert.rejects(redeem(other.owner, ticket.id, 'phone'), sqlState('PT409'));
  });

  test('mesh: a computer enrols as the signed-in caller; the same computer id keeps its address', async () => {
    const first = await enrolComputer(db.owner, A, 'keeps-1', ' Lin 的电脑 ');
    assert.equal(first.accountId, A);
    assert.equal(first.kind, 'computer');
    assert.equal(first.name, 'Lin 的电脑');
    assert.ok(first.host >= 2 && first.host <= 65534);
    assert.equal(first.certificate, null, 'nothing signed yet');
    const again = await enrolComputer(db.owner, A, 'keeps-1');
    assert.equal(again.id, first.id);
    assert.equal(again.host, first.host);
    // The anonymous role cannot enrol a computer; a claim without a user is no caller.
    await assert.rejects(as(db.owner, 'anon', A, 'select public.enrol_mesh_computer($1, $2, $3, $4)', ['x', 'x', meshKey(), digest()]), sqlState('42501'));
    await assert.rejects(enrolComputer(db.owner, null, 'no-user'), sqlState('42501'));
    for (const [deviceId, name, key] of [['ok', '', meshKey()], ['ok', 'n'.repeat(65), meshKey()], ['../x', 'desk', meshKey()],
      ['ok', 'desk', meshKey().replace('PUBLIC', 'PRIVATE')], ['ok', 'desk', 'x']]) {
      await assert.rejects(
        as(db.owner, 'authenticated', A, 'select public.enrol_mesh_computer($1, $2, $3, $4)', [deviceId, name, key, digest()]),
        sqlState('22023'),
        `${deviceId} ${name.slice(0, 8)} ${key.slice(0, 20)}`,
      );
    }
  });

  test('mesh: of concurrent phones on one ticket exactly one enrols; an expired ticket enrols none', async () => {
    const ticket = await newTicket(db.owner, A);
    const callers = await Promise.all(Array.from({ length: 6 }, () => connect(db.url)));
    const results = await Promise.allSettled(callers.map((c, i) => enrolPhone(c, ticket.id, `phone ${i}`)));
    const won = results.filter((r) => r.status === 'fulfilled');
    assert.equal(won.length, 1);
    assert.deepEqual(results.filter((r) => r.status === 'rejected').map((r) => r.reason.code), Array(5).fill('PT409'));
    assert.equal(won[0].value.accountId, A);
    assert.equal(won[0].value.kind, 'phone');
    const [row] = (await db.owner.query('select status, device_label from public.pairing_tickets where id = $1', [ticket.id])).rows;
    assert.deepEqual(row, { status: 'redeemed', device_label: won[0].value.name });
    const phones = (await db.owner.query("select count(*)::int as n from private.mesh_devices where name like 'phone _'")).rows[0].n;
    assert.equal(phones, 1);

    const old = await newTicket(db.owner, A);
    await db.owner.query("update public.pairing_tickets set expires_at = now() - interval '1 millisecond' where id = $1", [old.id]);
    await assert.rejects(enrolPhone(db.owner, old.id, 'late phone'), sqlState('PT410'));
    await assert.rejects(enrolPhone(db.owner, '00000000-0000-4000-8000-000000000000'), sqlState('PT404'));
    await assert.rejects(enrolPhone(db.owner, (await newTicket(db.owner, A)).id, '\u202e'), sqlState('22023'));
    assert.equal((await db.owner.query("select count(*)::int as n from private.mesh_devices where name = 'late phone'")).rows[0].n, 0);
  });

  test('mesh: addresses are unique across accounts, also when enrolments race, and come back when a device goes', async () => {
    const callers = await Promise.all(Array.from({ length: 12 }, () => connect(db.url)));
    const devices = await Promise.all(callers.map((c, i) => enrolComputer(c, i % 2 ? A : B, `race-${i}`)));
    assert.equal(new Set(devices.map((d) => d.host)).size, 12);
    const { rows } = await db.owner.query('select host from private.mesh_devices group by host having count(*) > 1');
    assert.deepEqual(rows, []);
    const [{ both }] = (await db.owner.query(
      'select count(*)::int as both from private.mesh_free_addresses f join private.mesh_devices d on d.host = f.host')).rows;
    assert.equal(both, 0, 'no address is both free and taken');

    // A revoked device with no live certificate is forgotten by the clean-up; its address is given again.
    const gone = devices[0];
    await as(db.owner, 'authenticated', B, 'select public.revoke_mesh_device($1)', [gone.id]);
    await db.owner.query('select private.delete_finished_mesh_devices()');
    assert.equal((await db.owner.query('select count(*)::int as n from private.mesh_devices where id = $1', [gone.id])).rows[0].n, 0);
    const lowest = (await db.owner.query('select min(host) as h from private.mesh_free_addresses')).rows[0].h;
    assert.ok(lowest <= gone.host);
    assert.equal((await enrolComputer(db.owner, A, 'after-gone')).host, lowest);
  });

  test('mesh: an account holds at most its bound of devices; a refused phone leaves the ticket pending', async () => {
    await db.owner.query('update private.mesh_settings set device_limit = 2');
    try {
      await enrolComputer(db.owner, C, 'c-1');
      await enrolComputer(db.owner, C, 'c-2');
      await assert.rejects(enrolComputer(db.owner, C, 'c-3'), sqlState('PT429'));
      const ticket = await newTicket(db.owner, C);
      await assert.rejects(enrolPhone(db.owner, ticket.id), sqlState('PT429'));
      const [row] = (await db.owner.query('select status from public.pairing_tickets where id = $1', [ticket.id])).rows;
      assert.equal(row.status, 'pending');
      // Racing enrolments cannot pass the bound together.
      const callers = await Promise.all(Array.from({ length: 6 }, () => connect(db.url)));
      await Promise.allSettled(callers.map((c, i) => enrolComputer(c, D, `d-${i}`)));
      assert.equal((await db.owner.query('select count(*)::int as n from private.mesh_devices where user_id = $1', [D])).rows[0].n, 2);
    } finally {
      await db.owner.query('update private.mesh_settings set device_limit = 300');
    }
  });

  test('mesh: no account reaches the devices of another, and the API roles reach no mesh table', async () => {
    const mine = await enrolComputer(db.owner, A, 'cross-1');
    const list = async (sub) => (await as(db.owner, 'authenticated', sub, 'select public.mesh_devices() as r'))[0].r;
    assert.ok((await list(A)).some((d) => d.id === mine.id));
    assert.ok((await list(B)).every((d) => d.id !== mine.id && d.host !== mine.host));
    const [{ r: revoked }] = await as(db.owner, 'authenticated', B, 'select public.revoke_mesh_device($1) as r', [mine.id]);
    assert.equal(revoked, false);
    const theirs = await enrolComputer(db.owner, B, 'cross-1');
    assert.notEqual(theirs.id, mine.id);
    assert.equal(theirs.accountId, B);
    assert.equal((await db.owner.query('select revoked_at from private.mesh_devices where id = $1', [mine.id])).rows[0].revoked_at, null);

    const statements = [
      ['select * from private.mesh_devices'],
      ['select * from private.mesh_certificates'],
      ['select * from private.mesh_free_addresses'],
      ['select * from private.mesh_settings'],
      ['select private.mesh_blocklist()'],
      ['select * from private.mesh_blocklist_versions'],
      ['select private.touch_mesh_blocklist($1)', [A]],
      ["select nextval('private.mesh_blocklist_version')"],
      ["select private.record_mesh_certificate($1, 'k', repeat('0', 64), 'c', now())", [mine.id]],
      ['select private.delete_finished_mesh_devices()'],
      ['select private.allocate_mesh_address($1)', [A]],
    ];
    for (const role of ['anon', 'authenticated']) {
      for (const [sql, params = []] of statements) {
        await assert.rejects(as(db.owner, role, A, sql, params), sqlState('42501'), `${role}: ${sql}`);
      }
    }
  });

  test('mesh: revoked and superseded certificates are blocked until they expire', async () => {
    const device = await enrolComputer(db.owner, E, 'blocked-1');
    const keyOf = async () => (await db.owner.query('select public_key as k from private.mesh_devices where id = $1', [device.id])).rows[0].k;
    const record = async (fingerprint, key) =>
      db.owner.query("select private.record_mesh_certificate($1, $2, $3, 'pem', now() + interval '30 days')", [device.id, key, fingerprint]);
    const blocklist = async (account) => (await db.owner.query('select private.mesh_blocklist($1) as l', [account])).rows[0].l;
    const [f1, f2, f3] = ['a', 'b', 'c'].map((c) => c.repeat(64));
    const firstKey = await keyOf();
    await record(f1, firstKey);
    assert.deepEqual(await blocklist(E), []);

    // The computer enrols again with another key: the first key's certificate is blocked, and
    // none is recorded for the key it no longer has.
    await enrolComputer(db.owner, E, 'blocked-1');
    assert.deepEqual(await blocklist(E), [f1]);
    await assert.rejects(record(f2, firstKey), sqlState('PT409'));
    await record(f3, await keyOf());

    const [{ r }] = await as(db.owner, 'authenticated', E, 'select public.revoke_mesh_device($1) as r', [device.id]);
    assert.equal(r, true);
    assert.deepEqual(await blocklist(E), [f1, f3]);
    assert.ok((await blocklist(null)).includes(f3), 'the lighthouse gets every account');
    assert.ok(!(await blocklist(A)).includes(f3));
    await db.owner.query("update private.mesh_certificates set expires_at = now() - interval '1 second' where device = $1", [device.id]);
    assert.deepEqual(await blocklist(E), [], 'an expired certificate needs no blocking');
  });
});
