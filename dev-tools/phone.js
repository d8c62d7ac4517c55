#!/usr/bin/env node
// The phone, for development and tests: does what the phone app does after scanning the panel's
// QR code. It makes its own key, redeems the pairing ticket and enrols at the account service,
// runs the mesh engine in the network namespace it runs in (root or CAP_NET_ADMIN), and stays
// joined until SIGTERM or SIGINT, renewing its certificate with its device token as it nears
// its end.
//
//   node dev-tools/phone.js [--label NAME] (PAYLOAD | --image FILE.png)
//
// Environment: CORVANTA_ACCOUNT_URL, CORVANTA_ACCOUNT_KEY (account service), CORVANTA_NEBULA.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseBoundedJson } from '#companion/json-input.js';
import {
  DebugShell, Engine, RenewalTimer, burst, ensureKeyPair, ensureSshKeys, freeLoopbackPort, nebulaConfig, pingAll, writeEngineFiles,
} from '#companion/mesh.js';
import { product } from '#companion/product.js';

export const DEFAULT_LABEL = 'iPhone 15';
const DEV_KEY = product.accountService.developmentKey;
const REQUEST_TIMEOUT_MS = 10_000;
const REACH_LIMIT_MS = 20_000;

const USAGE = 'usage: node dev-tools/phone.js [--label NAME] (PAYLOAD | --image FILE.png)';

export class PhoneError extends Error {}

export function parseArgs(argv) {
  const opts = { label: DEFAULT_LABEL, payload: null, image: null };
  const value = (i, flag) => {
    if (i + 1 >= argv.length) throw new PhoneError(`${flag} 缺少取值 / ${flag} needs a value\n${USAGE}`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--label') opts.label = value(i++, arg);
    else if (arg === '--image') opts.image = value(i++, arg);
    else if (arg.startsWith('--')) throw new PhoneError(`未知选项 / unknown option: ${arg}\n${USAGE}`);
    else if (opts.payload === null) opts.payload = arg;
    else throw new PhoneError(`多余的参数 / unexpected argument: ${arg}\n${USAGE}`);
  }
  if ((opts.payload === null) === (opts.image === null)) {
    throw new PhoneError(`请给出二维码内容或截图（二选一）/ give either a payload or --image\n${USAGE}`);
  }
  if (!opts.label.trim()) throw new PhoneError('--label 不能为空 / --label must not be empty');
  return opts;
}

// "crv2|{ticket id}" or "crv2|{ticket id}|{device id}".
export function parsePayload(text) {
  const fields = String(text).trim().split('|');
  if (fields[0] !== 'crv2' || fields.length < 2 || fields.length > 3 || !fields[1]) {
    throw new PhoneError('不是 Corvanta 登录二维码（应以 crv2| 开头）/ not a Corvanta pairing code');
  }
  if (fields.length === 3 && !fields[2]) throw new PhoneError('二维码里的设备 ID 为空 / empty device id');
  return { ticketId: fields[1], deviceId: fields[2] ?? null };
}

export async function decodeQrImage(file) {
  const [{ PNG }, jsQRModule] = await Promise.all([import('pngjs'), import('jsqr')]);
  const jsQR = jsQRModule.default ?? jsQRModule;
  let png;
  try {
    png = PNG.sync.read(readFileSync(file));
  } catch (error) {
    throw new PhoneError(`无法读取 PNG 截图 / cannot read PNG ${file}: ${error.message}`);
  }
  const code = jsQR(new Uint8ClampedArray(png.data.buffer, png.data.byteOffset, png.data.length), png.width, png.height);
  if (!code || !code.data) throw new PhoneError(`截图里没有找到二维码 / no QR code found in ${file}`);
  return code.data;
}

async function requestJson(url, init, what) {
  let res;
  try {
    res = await fetch(url, { ...init, signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS), redirect: 'error' });
  } catch (error) {
    throw new PhoneError(`${what}无法访问 / ${what} unreachable (${new URL(url).origin}): ${error.message}`);
  }
  const text = await res.text();
  let body = null;
  try {
    body = text && text.length < 1024 * 1024 ? parseBoundedJson(text, 32) : null;
  } catch {
    body = null;
  }
  if (!res.ok) {
    const reason = (body && (body.message || body.msg || body.error)) || `HTTP ${res.status}`;
    throw new PhoneError(`${what}拒绝了请求 / ${what} refused (${res.status}): ${reason}`);
  }
  return body;
}

/** Scans, enrols and joins: resolves with {phone, computer, engine, dir} once the computer answers. */
export async function pair(opts, env = process.env) {
  const raw = opts.image ? await decodeQrImage(opts.image) : opts.payload;
  const { ticketId, deviceId } = parsePayload(raw);
  const label = opts.label.trim();
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvanta-phone-'));
  let engine = null;
  try {
    const { publicKey } = await ensureKeyPair(dir, env);
    const account = (env.CORVANTA_ACCOUNT_URL || product.accountService.developmentUrl).replace(/\/+$/, '');
    const enrolment = await requestJson(`${account}/mesh/v1/enrol/phone`, {
      method: 'POST',
      headers: { apikey: env.CORVANTA_ACCOUNT_KEY || DEV_KEY, 'Content-Type': 'application/json' },
      body: JSON.stringify({ ticketId, deviceLabel: label, publicKey }),
    }, '账号服务 ');
    const computers = Array.isArray(enrolment?.computers) ? enrolment.computers : [];
    const computer = computers.find((c) => deviceId && c.deviceId === deviceId) ?? computers[0] ?? null;
    const ssh = ensureSshKeys(dir);
    const sshPort = await freeLoopbackPort();
    // Reports to the lighthouse every 5 s: a restarted lighthouse knows the phone again soon.
    const configOf = (e) => (f) => nebulaConfig({ files: f, enrolment: e, ssh, sshPort, lighthouseEverySec: 5 });
    const files = writeEngineFiles(dir, enrolment, configOf(enrolment));
    engine = new Engine(files.config, env);
    engine.start();
    const end = Date.now() + REACH_LIMIT_MS;
    let reached = !computer;
    while (!reached && Date.now() < end) {
      if (!engine.running) {
        const why = engine.failure();
        throw new PhoneError(why ? `${why.error}（${why.hint}）` : `组网引擎退出 / engine ended: ${engine.tail.trim().split('\n').at(-1)}`);
      }
      reached = (await pingAll([computer.address], { timeoutMs: 500 })).get(computer.address) !== null;
    }
    if (!reached) throw new PhoneError(`连不上电脑 ${computer.address} / computer unreachable over the mesh`);
    // The engine turns a relayed path direct after 1,000 packets; not waited for.
    if (computer) burst(computer.address).catch(() => {});
    const watch = watchLighthouses(enrolment.lighthouses.map((l) => l.address), new DebugShell(sshPort, ssh.clientKey, ssh.hostPublic));
    const renewal = renewalOf({ account, enrolment, publicKey, engine, dir, env, configOf });
    return { phone: enrolment.device, computer, engine, dir, watch, renewal };
  } catch (err) {
    await engine?.stop();
    rmSync(dir, { recursive: true, force: true });
    throw err;
  }
}

/** Renews the phone's certificate with its device token while it stays joined; the engine reloads it. */
function renewalOf({ account, enrolment, publicKey, engine, dir, env, configOf }) {
  let current = enrolment;
  const renewal = new RenewalTimer({
    certificate: () => current.certificate,
    dir,
    env,
    log: (line) => process.stderr.write(`证书续期失败 / renewal failed: ${line}\n`),
    renew: async () => {
      const answer = await requestJson(`${account}/mesh/v1/renew`, {
        method: 'POST',
        headers: { apikey: env.CORVANTA_ACCOUNT_KEY || DEV_KEY, Authorization: `Bearer ${current.deviceToken}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ publicKey }),
      }, '账号服务 ');
      if (typeof answer?.certificate !== 'string' || answer.certificate === current.certificate) return false;
      current = { ...current, certificate: answer.certificate, caCertificate: answer.caCertificate ?? current.caCertificate };
      writeEngineFiles(dir, current, configOf(current));
      engine.reload();
      process.stdout.write(`证书已续期 / certificate renewed until ${answer.expiresAt}\n`);
      return true;
    },
  });
  renewal.start();
  return renewal;
}

const WATCH_EVERY_MS = 2000;
const STALE_MS = 4000;

/**
 * Echoes the lighthouses every 2 s; a tunnel to one that stopped answering (it restarted and no
 * longer knows it) is closed, so that the next echo handshakes afresh and the lighthouse learns
 * this phone again at once instead of after the engine's own timeouts. Returns a stop function.
 */
function watchLighthouses(addresses, shell) {
  const lastAnswer = new Map(addresses.map((a) => [a, Date.now()]));
  let busy = false;
  const timer = setInterval(async () => {
    if (busy) return;
    busy = true;
    try {
      const pings = await pingAll(addresses, { timeoutMs: 800 });
      const now = Date.now();
      for (const a of addresses) {
        if (pings.get(a) !== null) lastAnswer.set(a, now);
        else if (now - lastAnswer.get(a) > STALE_MS) {
          await shell.run(`close-tunnel ${a}`).catch(() => {});
          lastAnswer.set(a, now);
        }
      }
    } finally {
      busy = false;
    }
  }, WATCH_EVERY_MS);
  return () => {
    clearInterval(timer);
    shell.close();
  };
}

async function main() {
  let joined = null;
  const leave = async () => {
    joined?.watch();
    joined?.renewal.stop();
    await joined?.engine.stop();
    if (joined) rmSync(joined.dir, { recursive: true, force: true });
    process.exit(0);
  };
  process.on('SIGTERM', leave);
  process.on('SIGINT', leave);
  try {
    const opts = parseArgs(process.argv.slice(2));
    joined = await pair(opts);
    const where = joined.computer ? `，电脑 ${joined.computer.name}（${joined.computer.address}）` : '';
    process.stdout.write(`📱 ${opts.label.trim()} 已扫码接入：手机 ${joined.phone.address}${where}\n`);
    // Stays joined: the engine keeps the process alive until a signal.
  } catch (error) {
    const text = error instanceof PhoneError ? error.message : `意外错误 / unexpected error: ${error.message}`;
    process.stderr.write(`${text}\n`);
    process.exit(1);
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
