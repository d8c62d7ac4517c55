// Shared pieces of the account-service tests: a temporary home, a store of the kind the run
// asks for, an in-process service with an adjustable clock, and bounded child processes.
//
// The store is the embedded database unless CORVANTA_TEST_DATABASE_URL names a PostgreSQL server
// (tests/account-service/postgres.mjs starts one); then every service gets a fresh database on it.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import pg from 'pg';
import { openStore } from '../../account-service/server.js';
import { createAccountService, DEV_KEY } from '../../account-service/service.js';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const NODE = process.execPath;
export { DEV_KEY };

// Clean-ups of one test, run last-registered first: a service stops before its database closes,
// and the database before its folder is removed. (The runner's own after hooks run in order.)
const stacks = new WeakMap();
export function defer(t, fn) {
  let stack = stacks.get(t);
  if (!stack) {
    stack = [];
    stacks.set(t, stack);
    t.after(async () => {
      let failure = null;
      while (stack.length) {
        try {
          await stack.pop()();
        } catch (error) {
          failure ??= error;
        }
      }
      if (failure) throw failure;
    });
  }
  stack.push(fn);
}

export function tempHome(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvanta-account-service-'));
  defer(t, () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export const SERVER_URL = process.env.CORVANTA_TEST_DATABASE_URL || null;
export const STORE_KIND = SERVER_URL ? 'server' : 'embedded';

// The same server URL naming another database (the host may be a socket folder, which URL
// objects do not accept).
export function withDatabase(url, name) {
  const match = /^(postgres(?:ql)?:\/\/[^/?]*)(?:\/[^?]*)?(\?.*)?$/.exec(url);
  if (!match) throw new Error(`not a PostgreSQL URL: ${url}`);
  return `${match[1]}/${encodeURIComponent(name)}${match[2] ?? ''}`;
}

async function onServer(fn) {
  const client = new pg.Client({ connectionString: SERVER_URL });
  await client.connect();
  try {
    return await fn(client);
  } finally {
    await client.end();
  }
}

// Where a service run in this test keeps its data: a new database on the test server, or nothing
// (the embedded database under the service's home). Returns the environment that selects it.
export async function storeEnv(t) {
  if (!SERVER_URL) return {};
  const name = `corvanta_${randomBytes(6).toString('hex')}`;
  await onServer((c) => c.query(`create database ${name}`));
  defer(t, () => onServer((c) => c.query(`drop database if exists ${name} with (force)`)));
  return { CORVANTA_CLOUD_DATABASE_URL: withDatabase(SERVER_URL, name) };
}

// The store a service in `home` opens, through the service's own start-up path.
export async function openTestStore(t, home, print = () => {}) {
  return openStore({ env: await storeEnv(t), home, print });
}

// A service on a free loopback port whose clock the test moves with `clock.advance(ms)`.
export async function startService(t, options = {}) {
  const home = tempHome(t);
  const store = await openTestStore(t, home);
  defer(t, () => store.close());
  const clock = {
    offset: 0,
    now: () => Date.now() + clock.offset,
    advance(ms) {
      clock.offset += ms;
    },
  };
  const service = createAccountService({ store, port: 0, now: clock.now, ...options });
  const url = await service.listen();
  defer(t, () => service.close());
  return { service, store, url, clock, home };
}

export async function call(url, { method = 'GET', key = DEV_KEY, token, headers = {}, body, raw } = {}) {
  const h = { ...headers };
  if (key !== null) h.apikey = key;
  if (token) h.Authorization = `Bearer ${token}`;
  if (body !== undefined || raw !== undefined) h['Content-Type'] = 'application/json';
  const res = await fetch(url, {
    method,
    headers: h,
    body: raw !== undefined ? raw : body !== undefined ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(5000),
  });
  const text = await res.text();
  let json = null;
  try {
    json = text ? JSON.parse(text) : null;
  } catch {
    json = text;
  }
  return { status: res.status, body: json, headers: res.headers };
}

export async function signIn(url, email, password) {
  const res = await call(`${url}/auth/v1/token?grant_type=password`, { method: 'POST', body: { email, password } });
  if (res.status !== 200) throw new Error(`sign-in failed: ${res.status} ${JSON.stringify(res.body)}`);
  return res.body;
}

// Runs a child to completion within `timeoutMs`; the child is killed if it overruns.
export function run(args, { env = {}, timeoutMs = 15000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(NODE, args, { cwd: ROOT, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`timed out: node ${args.join(' ')}\n${stdout}\n${stderr}`));
    }, timeoutMs);
    child.on('error', reject);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
}

// Starts a long-running child and resolves once a line matches `ready`; stopped after the test.
export function startProcess(t, args, { env = {}, ready, timeoutMs = 15000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(NODE, args, { cwd: ROOT, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = { stdout: '', stderr: '' };
    const stopped = new Promise((r) => child.on('close', r));
    defer(t, async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const killer = setTimeout(() => child.kill('SIGKILL'), 3000);
        await stopped;
        clearTimeout(killer);
      }
    });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`not ready in time: node ${args.join(' ')}\n${out.stdout}\n${out.stderr}`));
    }, timeoutMs);
    const check = () => {
      const match = ready.exec(out.stdout);
      if (match) {
        clearTimeout(timer);
        resolve({ child, match, out, stopped });
      }
    };
    child.stdout.on('data', (d) => {
      out.stdout += d;
      check();
    });
    child.stderr.on('data', (d) => (out.stderr += d));
    child.on('close', (code) => {
      clearTimeout(timer);
      reject(new Error(`exited early (${code}): ${out.stdout}\n${out.stderr}`));
    });
  });
}
