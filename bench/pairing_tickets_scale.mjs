// The pairing ticket table at scale, on a throwaway PostgreSQL 15 server with the migrations
// applied by a database owner that is not a superuser, as on a hosted project: what one insert
// (with its bound check and sweep), one poll and one redemption cost as the kept rows grow to
// 10^6, which index each uses, the table's size per row, and what the timer clean-up takes.
// Autovacuum is off on the table, so that the block counts hold only the requests' own.
//
//   node bench/pairing_tickets_scale.mjs [--rows 1000000] [--samples 300] [--json FILE]
import { execFile } from 'node:child_process';
import { readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import pg from 'pg';
import { asCaller } from '../tests/account-service/migrations/api-caller.mjs';
import { startCluster } from '../tests/account-service/postgres.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const PSQL = path.join(process.env.CORVANTA_TEST_PG_BIN || '/usr/lib/postgresql/15/bin', 'psql');
const OWNER = 'corvanta_owner';
const ACCOUNTS = 100_000;

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i === -1 ? fallback : process.argv[i + 1];
}
const TOTAL_ROWS = Number(option('rows', 1_000_000));
const SAMPLES = Number(option('samples', 300));
const JSON_FILE = option('json', null);
const STEPS = [500, 50_000, 500_000, TOTAL_ROWS].filter((n, i, all) => n <= TOTAL_ROWS && all.indexOf(n) === i);

const run = promisify(execFile);
const ms = (ns) => Number(ns) / 1e6;
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { median: percentile(sorted, 0.5), p95: percentile(sorted, 0.95), max: sorted.at(-1) };
}
const fmt = (s) => `median ${s.median.toFixed(3)} ms, p95 ${s.p95.toFixed(3)} ms, max ${s.max.toFixed(3)} ms`;

async function timed(fn) {
  const start = process.hrtime.bigint();
  await fn();
  return ms(process.hrtime.bigint() - start);
}

const account = (n) => `00000000-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;

// Tickets of the last hour as a busy day leaves them: spread over the retention and the
// lifetime, about half redeemed, the rest expired unredeemed, a few still live.
async function generate(owner, from, to) {
  await owner.query(
    `insert into public.pairing_tickets (user_id, created_at, expires_at, status, device_label, redeemed_at)
     select ('00000000-0000-4000-8000-' || lpad(to_hex(1 + (g % ${ACCOUNTS})), 12, '0'))::uuid,
            at - interval '60 seconds', at,
            case when g % 2 = 0 then 'redeemed' else 'pending' end,
            case when g % 2 = 0 then 'Phone ' || g end,
            case when g % 2 = 0 then at - interval '30 seconds' end
       from generate_series($1::bigint, $2::bigint - 1) as g,
            lateral (select now() - interval '59 minutes' + (g % $3::bigint) * ($4::float8 / $3::bigint) * interval '1 millisecond' as at) as t`,
    [from, to, TOTAL_ROWS, 58 * 60_000],
  );
}

async function plan(owner, sql, params) {
  const { rows } = await owner.query(`explain (costs off) ${sql}`, params);
  return rows.map((r) => r['QUERY PLAN']).join('\n');
}

async function main() {
  const cluster = await startCluster();
  const clients = [];
  const connect = async (url) => {
    const c = new pg.Client({ connectionString: url });
    await c.connect();
    clients.push(c);
    return c;
  };
  const results = { rows: TOTAL_ROWS, samples: SAMPLES, steps: [] };
  try {
    const admin = await connect(cluster.url);
    const [{ server_version: version }] = (await admin.query('show server_version')).rows;
    const [{ jit }] = (await admin.query('select pg_jit_available() as jit')).rows;
    results.server = { version, jitAvailable: jit };
    console.log(`PostgreSQL ${version} (JIT ${jit ? 'available' : 'not available'}); ${TOTAL_ROWS} rows at most; ${SAMPLES} samples per figure`);
    await admin.query(`create role ${OWNER} login createrole`);
    await admin.query(`create database scale owner ${OWNER}`);
    const url = cluster.databaseUrl('scale').replace(/^postgresql:\/\/[^@]+@/, `postgresql://${OWNER}@`);
    const files = [
      path.join(ROOT, 'account-service', 'local', 'bootstrap.sql'),
      ...readdirSync(path.join(ROOT, 'account-service', 'migrations')).filter((f) => f.endsWith('.sql')).sort().map((f) => path.join(ROOT, 'account-service', 'migrations', f)),
    ];
    for (const file of files) await run(PSQL, ['--no-psqlrc', '-q', '-v', 'ON_ERROR_STOP=1', '--single-transaction', '-d', url, '-f', file]);
    const owner = await connect(url);
    await owner.query(
      `insert into auth.users (id, email, password_hash)
       select ('00000000-0000-4000-8000-' || lpad(to_hex(n), 12, '0'))::uuid, 'user' || n || '@example.com', '{}'
         from generate_series(1, ${ACCOUNTS + 12 * (SAMPLES + 1)}) as n`,
    );
    // Autovacuum would add its own block reads to the counters.
    await owner.query('alter table public.pairing_tickets set (autovacuum_enabled = false)');
    // Kept rows, all within the retention, so that the sweep finds nothing to delete and the
    // figures are the insert's own cost at that size.
    let kept = 0;
    let next = ACCOUNTS + 1;
    for (const step of STEPS) {
      await owner.query('alter table public.pairing_tickets disable trigger user');
      await generate(owner, kept, step);
      kept = step;
      await owner.query('alter table public.pairing_tickets enable trigger user');
      await owner.query('vacuum analyze public.pairing_tickets');

      const panel = await connect(url);
      const phone = await connect(url);
      // The first insert on a new connection: where JIT compilation would show.
      const firstUser = account(next++);
      const first = await timed(() => asCaller(panel, 'authenticated', firstUser, 'insert into public.pairing_tickets as t default values returning t.id'));
      const inserts = [];
      const polls = [];
      const redeems = [];
      for (let i = 0; i < SAMPLES; i++) {
        const user = account(next++);
        let id;
        inserts.push(await timed(async () => {
          [{ id }] = await asCaller(panel, 'authenticated', user, 'insert into public.pairing_tickets as t default values returning t.id');
        }));
        polls.push(await timed(() => asCaller(panel, 'authenticated', user, 'select status, device_label from public.pairing_tickets where id = $1', [id])));
        redeems.push(await timed(() => asCaller(phone, 'anon', null, 'select public.redeem_pairing_ticket($1, $2)', [id, 'Phone'])));
      }
      // Block accesses per insert, from the database's own counters: unlike times, they do not
      // change with what else the machine does.
      // Every connection hands in what it counted so far (the vacuum above included), so that
      // nothing lands late inside the window.
      const blocks = async () => {
        for (const c of clients) {
          await c.query('select pg_stat_force_next_flush()');
          await c.query('select 1');
        }
        await owner.query('select pg_stat_clear_snapshot()');
        const [row] = (await owner.query('select blks_hit + blks_read as n from pg_stat_database where datname = current_database()')).rows;
        return Number(row.n);
      };
      const blocksBefore = await blocks();
      for (let i = 0; i < SAMPLES; i++) {
        await asCaller(panel, 'authenticated', account(next++), 'insert into public.pairing_tickets as t default values returning t.id');
      }
      const blocksPerInsert = (await blocks() - blocksBefore) / SAMPLES;
      const [{ total, table }] = (await owner.query(
        `select pg_total_relation_size('public.pairing_tickets') as total, pg_relation_size('public.pairing_tickets') as table`,
      )).rows;
      const rows = kept + 2 * SAMPLES + 1;
      const entry = {
        keptRows: rows,
        firstInsertMs: first,
        insert: summary(inserts),
        poll: summary(polls),
        redeem: summary(redeems),
        blocksPerInsert,
        bytesPerRow: Number(total) / rows,
        tableBytes: Number(total),
        heapBytes: Number(table),
      };
      results.steps.push(entry);
      console.log(`\n${rows} kept rows (${(Number(total) / 2 ** 20).toFixed(1)} MiB with indexes, ${entry.bytesPerRow.toFixed(0)} bytes a row)`);
      console.log(`  first insert on a new connection: ${first.toFixed(3)} ms`);
      console.log(`  insert (bound check, sweep):      ${fmt(entry.insert)}; ${blocksPerInsert.toFixed(1)} blocks read`);
      console.log(`  poll of one ticket:               ${fmt(entry.poll)}`);
      console.log(`  redemption:                       ${fmt(entry.redeem)}`);
    }

    // The plans at the largest size, for the statements the functions and row rules run, with
    // their values as parameters as the functions pass them.
    const someone = account(ACCOUNTS + 1);
    const asRole = async (role, sub, sql, params) => {
      await owner.query('begin');
      try {
        await owner.query(`set local role ${role}`);
        await owner.query("select set_config('request.jwt.claims', $1, true)", [JSON.stringify({ sub, role })]);
        return await plan(owner, sql, params);
      } finally {
        await owner.query('rollback');
      }
    };
    results.plans = {
      boundCount: await plan(owner,
        `select count(*) from (select from public.pairing_tickets as t
          where t.user_id = $1 and t.expires_at > $2 and t.status = 'pending' limit $3) as held`, [someone, new Date(), 10]),
      poll: await asRole('authenticated', someone,
        'select status, device_label from public.pairing_tickets where id = $1', [someone]),
      redeem: await plan(owner,
        "update public.pairing_tickets as t set status = 'redeemed' where t.id = $1 and t.status = 'pending' and t.expires_at > $2", [someone, new Date()]),
      sweep: await plan(owner,
        `delete from public.pairing_tickets as t where t.id = any (array(select x.id from public.pairing_tickets as x
          where x.expires_at < $1 order by x.expires_at limit $2 for update skip locked))`, [new Date(Date.now() - 3_600_000), 20]),
    };
    for (const [name, text] of Object.entries(results.plans)) console.log(`\nplan, ${name}:\n${text}`);

    // A backlog past the retention: each insert still deletes at most its batch, and the timer
    // clears the rest.
    await owner.query("update public.pairing_tickets set expires_at = expires_at - interval '2 hours', created_at = created_at - interval '2 hours' where status = 'pending' and expires_at < now()");
    await owner.query('vacuum analyze public.pairing_tickets');
    const panel = await connect(url);
    const backlogInserts = [];
    for (let i = 0; i < SAMPLES; i++) {
      const user = account(next++);
      backlogInserts.push(await timed(() => asCaller(panel, 'authenticated', user, 'insert into public.pairing_tickets as t default values returning t.id')));
    }
    results.insertWithBacklog = summary(backlogInserts);
    console.log(`\ninsert while expired rows wait past the retention (each deletes 20): ${fmt(results.insertWithBacklog)}`);
    let gone = 0;
    const cleanupMs = await timed(async () => {
      [{ gone }] = (await owner.query('select private.delete_expired_pairing_tickets() as gone')).rows;
    });
    results.timerCleanup = { deleted: gone, ms: cleanupMs };
    console.log(`timer clean-up: ${gone} rows in ${cleanupMs.toFixed(0)} ms (${(cleanupMs / Math.max(1, gone) * 1000).toFixed(1)} µs a row)`);
  } finally {
    for (const c of clients) await c.end().catch(() => {});
    await cluster.stop();
  }
  if (JSON_FILE) writeFileSync(JSON_FILE, `${JSON.stringify(results, null, 2)}\n`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
