// Shared fixtures for the companion tests: private homes, real child processes, loopback HTTP.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { PRODUCT } from '../helpers/product.mjs';

export const NODE = process.execPath;
export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const ENGINE = path.join(REPO, 'desktop', 'daemon', 'engine.js');
export const MANAGER = path.join(REPO, 'app-tools', 'tidedeck-manager.js');
export const INSTALLER = path.join(REPO, 'desktop', 'install-daemon.sh');

const stacks = new WeakMap();

/** Registers clean-up that runs after the test, last registered first (a home outlives its users). */
export function cleanup(t, fn) {
  let stack = stacks.get(t);
  if (!stack) {
    stack = [];
    stacks.set(t, stack);
    t.after(async () => {
      while (stack.length) await stack.pop()();
    });
  }
  stack.push(fn);
}

/** Ends whatever a companion left running in this home, by the pid files it keeps there. */
function endLeftovers(home) {
  for (const name of ['tidedeck.pid', 'daemon.pid']) {
    try {
      const pid = Number(fs.readFileSync(path.join(home, '.corvanta', name), 'utf8'));
      if (pid > 0) process.kill(pid, 'SIGKILL');
    } catch {
      // Nothing left.
    }
  }
}

export function makeHome(t) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-home-'));
  cleanup(t, () => {
    endLeftovers(home);
    fs.rmSync(home, { recursive: true, force: true });
  });
  return home;
}

export { freeLoopbackPort as freePort } from '../../desktop/lib/mesh.js';

/** The environment every companion sees in tests: its own home, no outside relays. */
export function baseEnv(home, extra = {}) {
  return {
    ...process.env,
    HOME: home,
    CORVANTA_RELAYS: '[]',
    CORVANTA_PRODUCTION_TOKEN_FILE: path.join(home, 'no-production-token'),
    CORVANTA_ACCOUNT_URL: 'http://127.0.0.1:9',
    SHELL: '/bin/sh',
    ...extra,
  };
}

function waitForExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

/** Starts the daemon on a free port and resolves once it listens; stopped after the test. */
export async function startDaemon(t, home, env = {}, { wrap = [] } = {}) {
  const [cmd, ...args] = [...wrap, NODE, ENGINE];
  const child = spawn(cmd, args, {
    env: baseEnv(home, { CORVANTA_DAEMON_PORT: '0', ...env }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    if (!(await waitForExit(child, 5000))) {
      child.kill('SIGKILL');
      await waitForExit(child, 2000);
    }
  };
  cleanup(t, stop);
  let output = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`daemon did not start: ${output}`)), 10000);
    const onData = (chunk) => {
      output += chunk;
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (c) => { output += c; });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`daemon exited with ${code}: ${output}`));
    });
  });
  const token = fs.readFileSync(path.join(home, PRODUCT.daemon.userTokenFile), 'utf8').trim();
  return { child, port, token, stop, output: () => output };
}

/** One request to a loopback server; `json` is the parsed body or undefined. */
export async function call(port, method, urlPath, { token, body, raw, headers = {} } = {}) {
  const h = { ...headers };
  if (token !== undefined) h.Authorization = `Bearer ${token}`;
  let payload;
  if (raw !== undefined) payload = raw;
  else if (body !== undefined) payload = JSON.stringify(body);
  if (payload !== undefined) h['Content-Type'] = 'application/json';
  const res = await fetch(`http://127.0.0.1:${port}${urlPath}`, {
    method, headers: h, body: payload, redirect: 'manual', signal: AbortSignal.timeout(15000),
  });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, json, text, headers: res.headers };
}

/** Runs a program and waits for it to exit and close both streams, as the application's runner does. */
export function run(cmd, args, { env, limitMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => { stdout += c; });
    child.stderr.on('data', (c) => { stderr += c; });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      const what = `${path.basename(args[0] ?? cmd)} ${args.slice(1).join(' ')}`;
      reject(new Error(`${what} did not finish in ${limitMs} ms (a stream kept open?)\n${stdout}\n${stderr}`));
    }, limitMs);
    child.on('error', reject);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
}

export function lastJsonLine(text) {
  const lines = text.split('\n').map((l) => l.trim()).filter(Boolean);
  return JSON.parse(lines[lines.length - 1]);
}

/** Runs the console manager; its answer is the last line. Stops any console it left after the test. */
export async function manager(t, home, args, env = {}) {
  const result = await run(NODE, [MANAGER, ...args], { env: baseEnv(home, env) });
  if (args[0] === 'start' && t) {
    cleanup(t, () => run(NODE, [MANAGER, 'stop'], { env: baseEnv(home, env) }));
  }
  return { ...result, answer: lastJsonLine(result.stdout) };
}

/** A loopback HTTP server for one test. */
export async function serve(t, handler) {
  const server = http.createServer(handler);
  await new Promise((resolve) => server.listen({ host: '127.0.0.1', port: 0 }, resolve));
  cleanup(t, () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(() => resolve());
  }));
  return server.address().port;
}

/** Whether the process runs; a zombie awaiting its reaper counts as ended. */
export function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
}

export async function waitUntil(pred, ms = 5000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await pred()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

/**
 * What the mesh authority answers an enrolment (the agreed shape); certificates are placeholders,
 * and the lighthouse is on loopback so that nothing the daemon measures leaves the machine.
 */
export function enrolAnswer(address, accountId = 'acct-uuid-1') {
  const pem = '-----BEGIN NEBULA CERTIFICATE-----\nAA==\n-----END NEBULA CERTIFICATE-----\n';
  return {
    device: { id: 'dev-1', name: 'pc', kind: 'computer', address },
    network: { cidr: '10.144.0.0/16', group: `acct-${accountId}`, accountId },
    certificate: pem,
    expiresAt: new Date(Date.now() + 30 * 864e5).toISOString(),
    caCertificate: pem,
    lighthouses: [{ address: '10.144.0.1', endpoints: ['127.0.0.1:4242'] }],
    relays: ['10.144.0.1'],
    computers: [],
    deviceToken: 'device-secret',
  };
}

/** A daemon enrolled at a loopback authority that signs anything: its network is configured. */
export async function enrolledDaemon(t, home, env = {}) {
  const account = await serve(t, (req, res) => res.end(JSON.stringify(enrolAnswer('10.144.0.9'))));
  const d = await startDaemon(t, home, { CORVANTA_ACCOUNT_URL: `http://127.0.0.1:${account}`, ...env });
  const bound = await call(d.port, 'POST', '/bind-auth', { token: d.token, body: { accessToken: 'a' } });
  if (bound.status !== 200) throw new Error(`bind-auth: ${bound.text}`);
  return d;
}
