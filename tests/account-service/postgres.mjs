// A throwaway PostgreSQL 15 server in a temporary folder, reachable only through a Unix socket
// in that folder. initdb refuses to run as root, so under root the server runs as an
// unprivileged system user.
//
// As a program it wraps a command: the server is started, the command runs with
// CORVANTA_TEST_DATABASE_URL naming the server, and the server is stopped afterwards:
//
//   node tests/account-service/postgres.mjs -- node --test tests/account-service/service.test.mjs
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, chownSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import pg from 'pg';

const BIN = process.env.CORVANTA_TEST_PG_BIN || '/usr/lib/postgresql/15/bin';
const SUPERUSER = 'postgres';
const START_TIMEOUT_MS = 60_000;
const STOP_TIMEOUT_MS = 20_000;

// Under root: the first of these accounts that exists runs the server.
function unprivilegedUser() {
  for (const name of ['postgres', 'nobody']) {
    try {
      const uid = Number(execFileSync('id', ['-u', name], { encoding: 'utf8' }).trim());
      const gid = Number(execFileSync('id', ['-g', name], { encoding: 'utf8' }).trim());
      return { name, uid, gid };
    } catch {
      // try the next one
    }
  }
  throw new Error('no unprivileged account (postgres or nobody) to run the test server as');
}

// A command line that runs as `user` (null: as ourselves) and receives SIGTERM if we die first,
// so a killed test run leaves no server behind.
function asUser(user, program, args) {
  const drop = user ? ['--reuid', String(user.uid), '--regid', String(user.gid), '--clear-groups'] : [];
  return ['setpriv', [...drop, '--pdeathsig', 'SIGTERM', '--', program, ...args]];
}

function runBounded(command, args, timeoutMs) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', reject);
    child.on('close', (code) => {
      clearTimeout(timer);
      if (code === 0) resolve(output);
      else reject(new Error(`${path.basename(args.at(-1) ?? command)} failed (${code}): ${output}`));
    });
  });
}

export function databaseUrl(socketDir, database = SUPERUSER) {
  return `postgresql://${SUPERUSER}@/${encodeURIComponent(database)}?host=${encodeURIComponent(socketDir)}`;
}

// Starts a fresh server; `stop()` shuts it down and removes its folder.
export async function startCluster() {
  const initdb = path.join(BIN, 'initdb');
  if (!existsSync(initdb)) {
    throw new Error(`PostgreSQL 15 not found in ${BIN} (Debian package postgresql-15; scripts/setup.sh installs it)`);
  }
  const user = process.getuid() === 0 ? unprivilegedUser() : null;
  const root = mkdtempSync(path.join(os.tmpdir(), 'corvanta-pg-'));
  if (user) chownSync(root, user.uid, user.gid);
  chmodSync(root, 0o700);
  // The server's user must reach its folder; /tmp-style parents are world-traversable.
  const dataDir = path.join(root, 'data');
  const cleanup = () => rmSync(root, { recursive: true, force: true });

  try {
    const [cmd, args] = asUser(user, initdb, [
      '-D', dataDir, '-U', SUPERUSER, '--auth=trust', '--encoding=UTF8', '--no-locale', '--no-sync',
    ]);
    await runBounded(cmd, args, START_TIMEOUT_MS);
  } catch (error) {
    cleanup();
    throw error;
  }

  const [cmd, args] = asUser(user, path.join(BIN, 'postgres'), [
    '-D', dataDir,
    '-k', root,
    '-c', 'listen_addresses=',
    '-c', 'fsync=off',
    '-c', 'synchronous_commit=off',
    '-c', 'full_page_writes=off',
    '-c', 'max_connections=100',
    '-c', 'log_min_messages=warning',
  ]);
  const server = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  server.stderr.on('data', (d) => {
    log = (log + d).slice(-8000);
  });
  const exited = new Promise((resolve) => server.on('close', resolve));

  const stop = async () => {
    if (server.exitCode === null && server.signalCode === null) {
      // SIGINT: fast shutdown, open sessions are ended.
      server.kill('SIGINT');
      const killer = setTimeout(() => server.kill('SIGKILL'), STOP_TIMEOUT_MS);
      await exited;
      clearTimeout(killer);
    }
    cleanup();
  };

  const url = databaseUrl(root);
  const deadline = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    if (server.exitCode !== null || server.signalCode !== null) {
      cleanup();
      throw new Error(`the test server exited while starting: ${log}`);
    }
    const client = new pg.Client({ connectionString: url });
    try {
      await client.connect();
      await client.query('select 1');
      await client.end();
      break;
    } catch (error) {
      await client.end().catch(() => {});
      if (Date.now() > deadline) {
        await stop();
        throw new Error(`the test server did not accept connections in time: ${error.message}\n${log}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  return { url, socketDir: root, databaseUrl: (name) => databaseUrl(root, name), stop, log: () => log };
}

// Program mode: run a command beside a fresh server.
async function main(argv) {
  const dash = argv.indexOf('--');
  const command = dash === -1 ? argv : argv.slice(dash + 1);
  if (command.length === 0) throw new Error('usage: node tests/account-service/postgres.mjs -- COMMAND [ARGS...]');
  const cluster = await startCluster();
  const child = spawn(command[0], command.slice(1), {
    stdio: 'inherit',
    env: { ...process.env, CORVANTA_TEST_DATABASE_URL: cluster.url },
  });
  const forward = (signal) => child.kill(signal);
  process.on('SIGINT', forward);
  process.on('SIGTERM', forward);
  const code = await new Promise((resolve) => {
    child.on('error', (error) => {
      console.error(error.message);
      resolve(127);
    });
    child.on('close', (c, signal) => resolve(c ?? (signal ? 1 : 0)));
  });
  await cluster.stop();
  process.exit(code);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).catch((error) => {
    console.error(`test server: ${error.message}`);
    process.exit(1);
  });
}
