#!/usr/bin/env node
// Starts, stops and inspects the TideDeck console and keeps its settings. Prints one JSON answer
// on its last line; log lines before it are free. Usage:
//   node tidedeck-manager.js start|stop|status|config|scan|telemetry on|off
import { execFile, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ccSwitchDir, detectProviders, findOnPath } from './lib/providers.js';
import { product } from './lib/product.js';
import {
  SettingsError, consolePort, ensurePrivateDir, files, readSettings, withLock, writeSettings,
} from './lib/settings.js';
import { parseBoundedJson } from './lib/json-input.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const CONSOLE_SCRIPT = path.join(HERE, 'console', 'server.js');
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
  for (const b of crypto.randomBytes(16)) out += alphabet[b % alphabet.length];
  return out;
}

function httpGet(port, reqPath, { headers = {}, limitMs = 1000 } = {}) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: reqPath, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        clearTimeout(timer);
        resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') });
      });
      res.on('error', () => resolve(null));
    });
    const timer = setTimeout(() => req.destroy(), limitMs);
    req.on('error', () => {
      clearTimeout(timer);
      resolve(null);
    });
  });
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
    execFile('ps', ['-o', 'command=', '-p', String(pid)], { timeout: 2000 }, (err, out) => resolve(err ? null : out));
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
  if (!Number.isInteger(pid) || pid <= 0 || !alive(pid)) return null;
  const cmd = await commandLineOf(pid);
  return cmd?.includes(path.join('console', 'server.js')) ? pid : null;
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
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
    child = spawn(process.execPath, [CONSOLE_SCRIPT, String(port)], {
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
    const health = await consoleHealth(port);
    if (health && health.pid === child.pid) return child.pid;
    await sleep(100);
  }
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // It ended at the last moment.
  }
  throw fail(`TideDeck 启动超时（${START_LIMIT_MS / 1000} 秒内未就绪）`, `日志：${files.log()}`);
}

async function start() {
  return withLock(async () => {
    const settings = readSettings();
    let changed = false;
    let adminPassword;
    if (typeof settings.autoLoginToken !== 'string' || settings.autoLoginToken === '') {
      settings.autoLoginToken = crypto.randomBytes(24).toString('base64url');
      changed = true;
    }
    if (typeof settings.adminUser !== 'string' || settings.adminUser === '') {
      settings.adminUser = 'admin';
      changed = true;
    }
    if (typeof settings.adminPassword !== 'string' || settings.adminPassword === '') {
      settings.adminPassword = adminPassword = generatePassword();
      changed = true;
    }
    if (changed) writeSettings(settings);
    const port = consolePort(settings);
    const answer = { ok: true, port, ...(adminPassword ? { adminPassword } : {}) };

    const pid = await consolePid();
    if (pid) {
      const deadline = Date.now() + 5000;
      while (Date.now() < deadline) {
        const health = await consoleHealth(port);
        if (health?.pid === pid) return { ...answer, already: true, pid };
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

async function status() {
  const settings = readSettings();
  const port = consolePort(settings);
  const [pid, health] = await Promise.all([consolePid(), consoleHealth(port)]);
  return {
    ok: true,
    running: pid !== null || health !== null,
    healthy: health !== null,
    needsSetup: !(typeof settings.adminUser === 'string' && settings.adminUser !== '' &&
      typeof settings.adminPassword === 'string' && settings.adminPassword !== ''),
    port,
    pid: pid ?? health?.pid ?? null,
  };
}

function readToken(file) {
  try {
    const text = new TextDecoder('utf-8', { fatal: true }).decode(fs.readFileSync(file)).trim();
    return text === '' ? null : text;
  } catch {
    return null;
  }
}

/** The daemon's network, when it answers within two seconds. */
async function daemonNetwork() {
  const token = readToken(process.env.CORVANTA_PRODUCTION_TOKEN_FILE || product.daemon.productionTokenFile) ??
    readToken(files.daemonToken());
  if (!token) return null;
  const port = Number(process.env.CORVANTA_DAEMON_PORT) || product.daemon.port;
  const res = await httpGet(port, '/status', { headers: { Authorization: `Bearer ${token}` }, limitMs: 2000 });
  if (res?.status !== 200) return null;
  try {
    return parseBoundedJson(res.text).network ?? null;
  } catch {
    return null;
  }
}

async function bootId() {
  if (process.platform === 'linux') {
    try {
      return fs.readFileSync('/proc/sys/kernel/random/boot_id', 'utf8').trim() || null;
    } catch {
      return null;
    }
  }
  return new Promise((resolve) => {
    execFile('sysctl', ['-n', 'kern.bootsessionuuid'], { timeout: 2000 },
      (err, out) => resolve(err ? null : out.trim() || null));
  });
}

// Only macOS guards other tools' configuration files behind a prompt, asked again after every
// restart. Elsewhere nothing guards them: consent holds for every boot, so the panel never asks
// and no prompt or toast appears. CORVANTA_TEST_PLATFORM lets the tests walk the macOS rules on
// any system.
function consentPrompted() {
  return (process.env.CORVANTA_TEST_PLATFORM || process.platform) === 'darwin';
}

function consentState(settings, boot) {
  if (!consentPrompted()) {
    return {
      providerScanConsent: true,
      providerConsentBoot: boot,
      providerConsentAskedBoot: settings.providerConsentAskedBoot ?? null,
      consentedThisBoot: true,
    };
  }
  return {
    providerScanConsent: settings.providerScanConsent !== false,
    providerConsentBoot: settings.providerConsentBoot ?? null,
    providerConsentAskedBoot: settings.providerConsentAskedBoot ?? null,
    consentedThisBoot: settings.providerScanConsent !== false && boot !== null && settings.providerConsentBoot === boot,
  };
}

async function config() {
  const settings = readSettings();
  const [network, boot] = await Promise.all([daemonNetwork(), bootId()]);
  const consent = consentState(settings, boot);
  const providers = await detectProviders({ includeCcSwitch: consent.consentedThisBoot });
  const str = (v) => (typeof v === 'string' && v !== '' ? v : null);
  return {
    ok: true,
    networkName: str(network?.name),
    virtualIp: str(network?.virtualIp),
    tidedeck: {
      port: consolePort(settings),
      autoLoginToken: str(settings.autoLoginToken),
      adminUser: str(settings.adminUser),
      adminPassword: str(settings.adminPassword),
    },
    providers,
    claudePath: findOnPath('claude'),
    providerScanConsent: consent.providerScanConsent,
    bootUUID: boot,
    providerConsentBoot: consent.providerConsentBoot,
    providerConsentAskedBoot: consent.providerConsentAskedBoot,
    telemetryOptIn: settings.telemetryOptIn === true,
  };
}

/**
 * Consent covers reading the provider configurations of other tools for this boot. It is granted
 * unless the system refuses this process access to them (on macOS, the prompt's answer).
 */
async function scan() {
  const boot = await bootId();
  return withLock(async () => {
    const settings = readSettings();
    let granted = true;
    try {
      fs.readdirSync(ccSwitchDir());
    } catch (err) {
      granted = err.code !== 'EPERM' && err.code !== 'EACCES';
    }
    settings.providerConsentAskedBoot = boot;
    if (granted) {
      settings.providerScanConsent = true;
      settings.providerConsentBoot = boot;
    }
    writeSettings(settings);
    return { ok: true, granted, bootUUID: boot };
  });
}

async function telemetry(value) {
  if (value !== 'on' && value !== 'off') throw fail('用法：telemetry on|off');
  return withLock(async () => {
    const settings = readSettings();
    settings.telemetryOptIn = value === 'on';
    writeSettings(settings);
    return { ok: true, telemetryOptIn: settings.telemetryOptIn };
  });
}

async function run(args) {
  const major = Number(process.versions.node.split('.')[0]);
  if (major < 22) throw fail(`Node.js 版本过低（v${process.versions.node}）：需要 Node.js ≥ 22`);
  ensurePrivateDir();
  const [cmd, ...rest] = args;
  switch (cmd) {
    case 'start': return start();
    case 'stop': return { ok: true, stopped: await withLock(stopConsole) };
    case 'status': return status();
    case 'config': return config();
    case 'scan': return scan();
    case 'telemetry': return telemetry(rest[0]);
    default:
      throw fail(cmd ? `未知子命令：${cmd}` : '缺少子命令',
        '可用：start、stop、status、config、scan、telemetry on|off');
  }
}

run(process.argv.slice(2)).then(
  (answer) => {
    process.stdout.write(`${JSON.stringify(answer)}\n`);
  },
  (err) => {
    const known = err instanceof SettingsError;
    const answer = { ok: false, error: known ? err.message : `TideDeck 管理脚本出错：${err.message}` };
    if (known && err.hint) answer.hint = err.hint;
    process.stdout.write(`${JSON.stringify(answer)}\n`);
    process.exitCode = 1;
  },
);
