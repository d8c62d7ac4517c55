// What the daemon asks outside itself: the console's settings, health and folder warm-up.
import http from 'node:http';
import path from 'node:path';
import { parseBoundedJson } from '#companion/json-input.js';
import { corvantaDir } from '#companion/private-files.js';
import { product } from '#companion/product.js';
import { readJsonFile } from './files.js';
import { ownLoopbackListener } from './services.js';

/** The console's port and auto-login ticket, as its manager keeps them. */
export function consoleSettings() {
  const { value } = readJsonFile(path.join(corvantaDir(), 'tidedeck.json'));
  const envPort = Number(process.env.CORVANTA_CONSOLE_PORT);
  let port = Number.isInteger(envPort) && envPort > 0 && envPort < 65536 ? envPort : product.console.defaultPort;
  if (Number.isInteger(value?.port) && value.port > 0 && value.port < 65536) port = value.port;
  const ticket = typeof value?.autoLoginToken === 'string' && value.autoLoginToken !== ''
    ? value.autoLoginToken : null;
  return { port, ticket };
}

/** One bounded HTTP exchange with a loopback server. */
export function localRequest({ port, method = 'GET', path: reqPath, headers = {}, body, limitMs = 2000 }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: reqPath, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        clearTimeout(timer);
        resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString('utf8') });
      });
      res.on('error', reject);
    });
    const timer = setTimeout(() => req.destroy(new Error('timeout')), limitMs);
    req.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    req.end(body);
  });
}

export async function consoleHealthy(port, limitMs = 1000) {
  try {
    const res = await localRequest({ port, path: '/api/health', limitMs });
    return res.status === 200 && parseBoundedJson(res.text).service === 'tidedeck';
  } catch {
    return false;
  }
}

const WARMUP_HINTS = {
  no_ticket: '控制台免登票据缺失：请先在面板里连接一次以启动 TideDeck',
  console_offline: '控制台未运行：连接组网后会自动启动 TideDeck',
  auth_failed: '控制台拒绝了免登票据：重启控制台后重试',
  endpoint_missing: '控制台不支持文件夹预热：重启控制台后生效',
  warmup_failed: '预热请求失败，可稍后重试',
};

function warmupFailure(error, detail) {
  return { ok: false, error, hint: WARMUP_HINTS[error], ...(detail ? { detail } : {}) };
}

/** Asks the console, signed in with its auto-login ticket, to list the three user folders. */
export async function warmupThroughConsole() {
  const { port, ticket } = consoleSettings();
  if (!(await consoleHealthy(port))) return warmupFailure('console_offline');
  if (!ticket) return warmupFailure('no_ticket');
  // The ticket signs in to the user's console: it goes only to a listener of this user, never to
  // another user's server that took the port and answers like the console.
  if (process.platform === 'linux' && !(await ownLoopbackListener(port))) {
    return warmupFailure('console_offline', '控制台端口被其他用户的程序占用');
  }
  let cookie;
  try {
    const res = await localRequest({ port, path: `/api/auth/auto?ticket=${encodeURIComponent(ticket)}` });
    const set = [].concat(res.headers['set-cookie'] ?? []);
    cookie = set.map((c) => c.split(';')[0]).find((c) => c.startsWith('tidedeck_session='));
    if (res.status >= 400 || !cookie) return warmupFailure('auth_failed');
  } catch (err) {
    return warmupFailure('auth_failed', err.message);
  }
  try {
    const res = await localRequest({
      port, method: 'POST', path: '/api/tcc/warmup', headers: { Cookie: cookie }, limitMs: 10000,
    });
    if (res.status === 404) return warmupFailure('endpoint_missing');
    if (res.status === 401) return warmupFailure('auth_failed');
    const answer = parseBoundedJson(res.text);
    if (res.status !== 200 || typeof answer?.domains !== 'object') {
      return warmupFailure('warmup_failed', `HTTP ${res.status}`);
    }
    const domains = {};
    for (const key of ['Desktop', 'Documents', 'Downloads']) {
      domains[key] = typeof answer.domains[key] === 'string' ? answer.domains[key] : 'error:无结果';
    }
    return { ok: Object.values(domains).every((v) => v === 'ok'), domains };
  } catch (err) {
    return warmupFailure('warmup_failed', err.message);
  }
}

export const DEV_ACCOUNT_KEY = product.accountService.developmentKey;
