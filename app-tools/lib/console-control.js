// Starts, stops and inspects the TideDeck console: the subcommands start, stop and status.
import { builtin } from '#companion/builtins.js';
import { httpGet } from './http-get.js';
import { parseBoundedJson, readRegularFile } from '#companion/json-input.js';
import {
  SettingsError, consolePort, files, readSettings, withLock, writeSettings,
} from './settings.js';

const fs = builtin('node:fs');
const os = builtin('node:os');
const path = builtin('node:path');

const CONSOLE_SCRIPT = path.join(path.dirname(builtin('node:url').fileURLToPath(import.meta.url)),
  '..', 'console', 'server.js');
const START_LIMIT_MS = 15000;
const STOP_LIMIT_MS = 5000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function fail(error, hint) {
  return new SettingsError(error, hint);
}

// Readable yet strong: 16 characters from an alphabet without look-alikes (about 92 bits).
function generatePassword() {
  const alphabet = 'ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789';
  let out = '';
  for (const b of builtin('node:crypto').randomBytes(16)) out += alphabet[b % alphabet.length];
  return out;
}

/** The console's health answer ({pid, port}) when a TideDeck console answers on the port. */
async function consoleHealth(port) {
  const res = await httpGet(port, '/api/health');
  if (res?.status !== 200) return null;
  try {
    const body = parseBoundedJson(res.text);
    return body.service === 'tidedeck' ? body : null;
  } catch {
    return null;
  }
}

// A zombie has exited; whoever reaps orphans here may take its time.
function zombie(pid) {
  if (process.platform !== 'linux') return false;
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z';
  } catch {
    return false;
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch (err) {
    return err.code === 'EPERM';
  }
  return !zombie(pid);
}

async function commandLineOf(pid) {
  if (process.platform === 'linux') {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ');
    } catch {
      return null;
    }
  }
  return new Promise((resolve) => {
    builtin('node:child_process').execFile('ps', ['-o', 'command=', '-p', String(pid)], { timeout: 2000 },
      (err, out) => resolve(err ? null : out));
  });
}

/** The pid of the console this manager started, if it still runs; a stale pid file is ignored. */
async function consolePid() {
  let pid;
  try {
    pid = Number(fs.readFileSync(files.pid(), 'utf8').trim());
  } catch {
    return null;
  }
  if (!Number.isInteger(pid) || pid <= 0 || !alive(pid) || !ownedByUs(pid)) return null;
  const cmd = await commandLineOf(pid);
  return cmd?.includes(path.join('console', 'server.js')) ? pid : null;
}

function ownedByUs(pid) {
  if (process.platform !== 'linux') return true;
  try {
    return fs.statSync(`/proc/${pid}`).uid === process.getuid();
  } catch {
    return false;
  }
}

// Loopback listening sockets on the port, from the kernel's tables: hex address → inode.
const LOOPBACK = { tcp: '0100007F', tcp6: '00000000000000000000000001000000' };

const LISTEN = '0A';

// The kernel lists every listening socket before any connection, and walking its connection
// table is most of a whole read's cost (about 5 ms a table here), so reading stops at the first
// line that is not a listener. Each read() walks only as far as its buffer needs.
export function listenerLines(table, visit) {
  const fd = fs.openSync(`/proc/net/${table}`, 'r');
  try {
    const chunk = Buffer.alloc(1024);
    let rest = '';
    let header = true;
    for (;;) {
      const n = fs.readSync(fd, chunk, 0, chunk.length, null);
      const lines = (rest + chunk.toString('latin1', 0, n)).split('\n');
      rest = n === 0 ? '' : lines.pop();
      for (const line of lines) {
        if (header) {
          header = false;
          continue;
        }
        const f = line.trim().split(/\s+/);
        if (f.length < 10) continue;
        if (f[3] !== LISTEN) return;
        visit(f);
      }
      if (n === 0) return;
    }
  } finally {
    fs.closeSync(fd);
  }
}

function loopbackListeners(port) {
  const found = [];
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  for (const table of ['tcp', 'tcp6']) {
    try {
      listenerLines(table, (f) => {
        if (f[1] === `${LOOPBACK[table]}:${hexPort}`) found.push({ table, uid: Number(f[7]), inode: f[9] });
      });
    } catch {
      // No such table (no IPv6): nothing listens there.
    }
  }
  return found;
}

/**
 * Whether the loopback listeners on the port are this console's own: owned by us and held by
 * its process. Another listener on 127.0.0.1 or [::1] (where "localhost" may lead) means the
 * ticket could reach someone else.
 */
function listenersAreOurs(pid, port) {
  if (process.platform !== 'linux') return true;
  const listeners = loopbackListeners(port);
  if (!listeners.some((l) => l.table === 'tcp')) return false;
  let held;
  try {
    held = new Set(fs.readdirSync(`/proc/${pid}/fd`).map((fd) => {
      try {
        return /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`))?.[1];
      } catch {
        return undefined;
      }
    }));
  } catch {
    return false;
  }
  return listeners.every((l) => l.uid === process.getuid() && held.has(l.inode));
}

/** Our console process answers on the port, and nobody else listens there on loopback. */
async function ourConsoleAnswers(pid, port) {
  const health = await consoleHealth(port);
  return health?.pid === pid && listenersAreOurs(pid, port);
}

function sessionsOf(pid) {
  try {
    const state = parseBoundedJson(readRegularFile(files.sessions(), 256 * 1024));
    if (state?.pid !== pid || !Array.isArray(state.sessions)) return [];
    return state.sessions.slice(0, 16).map((x) => ({
      name: String(x?.name ?? ''), kind: x?.kind === 'tool' ? 'tool' : 'shell', attached: Number(x?.attached) || 0,
    }));
  } catch {
    return [];
  }
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = builtin('node:net').connect(port, '127.0.0.1');
    const finish = (v) => {
      clearTimeout(timer);
      socket.destroy();
      resolve(v);
    };
    const timer = setTimeout(() => finish(false), 1000);
    socket.once('connect', () => finish(true));
    socket.once('error', () => finish(false));
  });
}

function logTail() {
  try {
    const lines = fs.readFileSync(files.log(), 'utf8').trim().split('\n');
    return lines[lines.length - 1] ?? '';
  } catch {
    return '';
  }
}

async function waitForExit(pid, limitMs) {
  const deadline = Date.now() + limitMs;
  while (alive(pid)) {
    if (Date.now() > deadline) return false;
    await sleep(50);
  }
  return true;
}

async function stopConsole() {
  const pid = await consolePid();
  if (!pid) {
    fs.rmSync(files.pid(), { force: true });
    return false;
  }
  const signalGroup = (sig) => {
    try {
      process.kill(-pid, sig);
    } catch {
      try {
        process.kill(pid, sig);
      } catch {
        // Gone already.
      }
    }
  };
  signalGroup('SIGTERM');
  if (!(await waitForExit(pid, STOP_LIMIT_MS))) {
    signalGroup('SIGKILL');
    await waitForExit(pid, 2000);
  }
  fs.rmSync(files.pid(), { force: true });
  return true;
}

function rotateLog() {
  try {
    if (fs.statSync(files.log()).size > 1024 * 1024) fs.renameSync(files.log(), `${files.log()}.1`);
  } catch {
    // No log yet.
  }
}

/** Starts the console detached (own process group, output to its log) and waits until healthy. */
async function launchConsole(port) {
  rotateLog();
  const logFd = fs.openSync(files.log(), 'a', 0o600);
  let child;
  try {
    child = builtin('node:child_process').spawn(process.execPath, [CONSOLE_SCRIPT, String(port)], {
      cwd: os.homedir(), detached: true, stdio: ['ignore', logFd, logFd], env: process.env,
    });
  } finally {
    fs.closeSync(logFd);
  }
  let exited = null;
  child.on('exit', (code, signal) => { exited = { code, signal }; });
  child.on('error', (err) => { exited = { error: err }; });
  child.unref();
  const deadline = Date.now() + START_LIMIT_MS;
  while (Date.now() < deadline) {
    if (exited) {
      const why = exited.error?.message ?? (logTail() || `退出码 ${exited.code ?? exited.signal}`);
      throw fail(`TideDeck 启动失败：${why}`, `日志：${files.log()}`);
    }
    if (await ourConsoleAnswers(child.pid, port)) return child.pid;
    await sleep(100);
  }
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // It ended at the last moment.
  }
  throw fail(`TideDeck 启动超时（${START_LIMIT_MS / 1000} 秒内未就绪）`, `日志：${files.log()}`);
}

export async function start() {
  return withLock(async () => {
    const settings = readSettings();
    let adminPassword;
    // A fresh ticket at every start: one that leaked earlier stops working. The console reads
    // it at each sign-in, so a running console takes it at once.
    settings.autoLoginToken = builtin('node:crypto').randomBytes(24).toString('base64url');
    if (typeof settings.adminUser !== 'string' || settings.adminUser === '') settings.adminUser = 'admin';
    if (typeof settings.adminPassword !== 'string' || settings.adminPassword === '') {
      settings.adminPassword = adminPassword = generatePassword();
    }
    writeSettings(settings);
    const port = consolePort(settings);
    const answer = { ok: true, port, ...(adminPassword ? { adminPassword } : {}) };

    const pid = await consolePid();
    if (pid) {
      const deadline = Date.now() + 5000;
      while (Date.now() < deadline) {
        if (await ourConsoleAnswers(pid, port)) return { ...answer, already: true, pid };
        await sleep(100);
      }
      await stopConsole(); // Running but not answering: start it afresh.
    }
    if (await portAnswers(port)) {
      throw fail(`端口 ${port} 已被其他程序占用，TideDeck 无法启动`,
        `可在 ${files.settings()} 中设置 "port" 换一个端口`);
    }
    return { ...answer, already: false, pid: await launchConsole(port) };
  });
}

export async function status() {
  const settings = readSettings();
  const port = consolePort(settings);
  const pid = await consolePid();
  const healthy = pid !== null && await ourConsoleAnswers(pid, port);
  return {
    ok: true,
    running: pid !== null,
    healthy,
    needsSetup: !(typeof settings.adminUser === 'string' && settings.adminUser !== '' &&
      typeof settings.adminPassword === 'string' && settings.adminPassword !== ''),
    port,
    pid,
    sessions: healthy ? sessionsOf(pid) : [],
  };
}

export async function stop() {
  return { ok: true, stopped: await withLock(stopConsole) };
}
