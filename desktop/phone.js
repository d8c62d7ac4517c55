#!/usr/bin/env node
// Phone simulator for development: does what the phone app does after scanning the
// panel's QR code — redeems the pairing ticket at the account service and joins the
// development daemon's network as a peer.
//
//   node desktop/phone.js [--label NAME] [--path p2p|relay] [--lat MS] (PAYLOAD | --image FILE.png)
//
// Environment: CORVANTA_ACCOUNT_URL, CORVANTA_ACCOUNT_KEY (account service),
// CORVANTA_DAEMON_PORT (daemon), CORVANTA_PRODUCTION_TOKEN_FILE, HOME (daemon token).
import { readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { product, productionTokenFile } from '#companion/product.js';

export const DEFAULT_LABEL = 'iPhone 15';
const DEV_KEY = product.accountService.developmentKey;
const REQUEST_TIMEOUT_MS = 10_000;

const USAGE =
  'usage: node desktop/phone.js [--label NAME] [--path p2p|relay] [--lat MS] (PAYLOAD | --image FILE.png)';

export class PhoneError extends Error {}

export function parseArgs(argv) {
  const opts = { label: DEFAULT_LABEL, pathType: 'p2p', latMs: 12, payload: null, image: null };
  const value = (i, flag) => {
    if (i + 1 >= argv.length) throw new PhoneError(`${flag} 缺少取值 / ${flag} needs a value\n${USAGE}`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--label') opts.label = value(i++, arg);
    else if (arg === '--image') opts.image = value(i++, arg);
    else if (arg === '--path') opts.pathType = value(i++, arg);
    else if (arg === '--lat') opts.latMs = Number(value(i++, arg));
    else if (arg.startsWith('--')) throw new PhoneError(`未知选项 / unknown option: ${arg}\n${USAGE}`);
    else if (opts.payload === null) opts.payload = arg;
    else throw new PhoneError(`多余的参数 / unexpected argument: ${arg}\n${USAGE}`);
  }
  if ((opts.payload === null) === (opts.image === null)) {
    throw new PhoneError(`请给出二维码内容或截图（二选一）/ give either a payload or --image\n${USAGE}`);
  }
  if (!opts.label.trim()) throw new PhoneError('--label 不能为空 / --label must not be empty');
  if (opts.pathType !== 'p2p' && opts.pathType !== 'relay') {
    throw new PhoneError('--path 只能是 p2p 或 relay / --path must be p2p or relay');
  }
  if (!Number.isFinite(opts.latMs) || opts.latMs < 0) {
    throw new PhoneError('--lat 必须是非负数 / --lat must be a non-negative number');
  }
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

function readTrimmed(file) {
  try {
    const text = readFileSync(file, 'utf8').trim();
    return text || null;
  } catch {
    return null;
  }
}

export function daemonToken(env = process.env) {
  const home = env.HOME || os.homedir();
  const token =
    readTrimmed(env.CORVANTA_PRODUCTION_TOKEN_FILE || productionTokenFile) ??
    readTrimmed(path.join(home, product.daemon.userTokenFile));
  if (!token) throw new PhoneError('找不到 daemon 的 API token（~/.corvanta/api-token）/ daemon token not found');
  return token;
}

async function requestJson(url, init, what) {
  let res;
  try {
    res = await fetch(url, { ...init, signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS) });
  } catch (error) {
    throw new PhoneError(`${what}无法访问 / ${what} unreachable (${new URL(url).origin}): ${error.message}`);
  }
  const text = await res.text();
  let body = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = null;
  }
  if (!res.ok) {
    const reason = (body && (body.message || body.msg || body.error)) || `HTTP ${res.status}`;
    throw new PhoneError(`${what}拒绝了请求 / ${what} refused (${res.status}): ${reason}`);
  }
  return body;
}

export async function pair(opts, env = process.env) {
  const raw = opts.image ? await decodeQrImage(opts.image) : opts.payload;
  const { ticketId, deviceId } = parsePayload(raw);
  const label = opts.label.trim();

  const daemon = `http://${product.daemon.host}:${env.CORVANTA_DAEMON_PORT || product.daemon.port}`;
  const token = daemonToken(env);
  const daemonHeaders = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };

  // Check the network before spending the ticket: a redeemed ticket cannot be reused.
  const status = await requestJson(`${daemon}/status`, { headers: daemonHeaders }, 'daemon ');
  const network = status && status.network;
  if (!network || !(status.easytier && status.easytier.running)) {
    throw new PhoneError('电脑的组网未运行：请先在面板里点「连接」/ the network is not running');
  }
  if (deviceId && network.deviceId && deviceId !== network.deviceId) {
    throw new PhoneError('二维码属于另一台电脑 / the code belongs to another computer');
  }

  const account = (env.CORVANTA_ACCOUNT_URL || product.accountService.developmentUrl).replace(/\/+$/, '');
  const key = env.CORVANTA_ACCOUNT_KEY || DEV_KEY;
  await requestJson(
    `${account}/rest/v1/rpc/redeem_pairing_ticket`,
    {
      method: 'POST',
      headers: { apikey: key, 'Content-Type': 'application/json' },
      body: JSON.stringify({ ticket_id: ticketId, device_label: label }),
    },
    '账号服务 ',
  );

  const joined = await requestJson(
    `${daemon}/dev/peers/join`,
    {
      method: 'POST',
      headers: daemonHeaders,
      body: JSON.stringify({ hostname: label, pathType: opts.pathType, latMs: opts.latMs }),
    },
    'daemon ',
  );
  return { ticketId, peer: joined && joined.peer };
}

async function main() {
  try {
    const opts = parseArgs(process.argv.slice(2));
    const { peer } = await pair(opts);
    const where = peer && peer.ipv4 ? `（${peer.ipv4}）` : '';
    process.stdout.write(`📱 ${opts.label.trim()} 已扫码接入${where}\n`);
  } catch (error) {
    const text = error instanceof PhoneError ? error.message : `意外错误 / unexpected error: ${error.message}`;
    process.stderr.write(`${text}\n`);
    process.exitCode = 1;
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
