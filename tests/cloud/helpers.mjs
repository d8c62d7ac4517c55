// Shared pieces of the account-service tests: a temporary home, an in-process
// service with an adjustable clock, and bounded child processes.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createCloudService, DEV_KEY } from '../../desktop/cloud/server.js';
import { Store } from '../../desktop/cloud/store.js';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const NODE = process.execPath;
export { DEV_KEY };

export function tempHome(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvanta-cloud-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A service on a free loopback port whose clock the test moves with `clock.advance(ms)`.
export async function startService(t, options = {}) {
  const home = tempHome(t);
  const store = new Store(path.join(home, '.corvanta', 'cloud.json'));
  const clock = {
    offset: 0,
    now: () => Date.now() + clock.offset,
    advance(ms) {
      clock.offset += ms;
    },
  };
  const service = createCloudService({ store, port: 0, now: clock.now, ...options });
  const url = await service.listen();
  t.after(() => service.close());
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
    t.after(async () => {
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
