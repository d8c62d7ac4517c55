#!/usr/bin/env node
// The TideDeck console as shipped for development: a loopback web server with a health path,
// ticket auto-login, an administrator sign-in form and a status page. The manager starts it
// detached; it reads its settings on every sign-in, so a new ticket works without a restart.
import crypto from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { ensurePrivateDir } from '#companion/private-files.js';
import { consolePort, files, readSettings, sameSecret } from '../lib/settings.js';
import { parseBoundedJson } from '#companion/json-input.js';

const SESSION_COOKIE = 'tidedeck_session';
const SESSION_TTL_MS = 12 * 3600 * 1000;
const sessions = new Map(); // id → expiry (ms)

function log(line) {
  process.stdout.write(`${new Date().toISOString()} tidedeck: ${line}\n`);
}

function escapeHtml(text) {
  const map = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  return String(text).replace(/[&<>"']/g, (c) => map[c]);
}

function settingsOrEmpty() {
  try {
    return readSettings();
  } catch (err) {
    log(`settings unreadable: ${err.message}`);
    return {};
  }
}

function parseCookies(header) {
  const out = {};
  for (const part of String(header ?? '').split(';')) {
    const i = part.indexOf('=');
    if (i > 0) out[part.slice(0, i).trim()] = part.slice(i + 1).trim();
  }
  return out;
}

function signedIn(req) {
  const id = parseCookies(req.headers.cookie)[SESSION_COOKIE];
  const expiry = id && sessions.get(id);
  if (!expiry) return false;
  if (expiry < Date.now()) {
    sessions.delete(id);
    return false;
  }
  return true;
}

function newSessionCookie() {
  const id = crypto.randomBytes(32).toString('base64url');
  sessions.set(id, Date.now() + SESSION_TTL_MS);
  return `${SESSION_COOKIE}=${id}; HttpOnly; SameSite=Lax; Path=/; Max-Age=${SESSION_TTL_MS / 1000}`;
}

const SECURITY_HEADERS = {
  'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'",
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Cache-Control': 'no-store',
};

function send(res, status, body, type, extra = {}) {
  res.writeHead(status, { ...SECURITY_HEADERS, 'Content-Type': type, 'Content-Length': Buffer.byteLength(body), ...extra });
  res.end(body);
}

const sendJson = (res, status, value, extra) =>
  send(res, status, JSON.stringify(value), 'application/json; charset=utf-8', extra);
const sendHtml = (res, status, html, extra) => send(res, status, html, 'text/html; charset=utf-8', extra);

function redirect(res, location, extra = {}) {
  res.writeHead(303, { ...SECURITY_HEADERS, Location: location, 'Content-Length': 0, ...extra });
  res.end();
}

function page(title, body) {
  return `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<style>body{font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;padding:0 1rem;color:#222}
label{display:block;margin:.6rem 0}input{width:100%;padding:.4rem;box-sizing:border-box}
button{margin-top:.8rem;padding:.4rem 1.2rem}.error{color:#c0392b}.muted{color:#666}</style>
</head><body>${body}</body></html>`;
}

function loginPage(error) {
  return page('TideDeck 登录', `<h1>TideDeck 登录</h1>
${error ? `<p class="error">${escapeHtml(error)}</p>` : ''}
<form method="post" action="/api/auth/login">
<label>管理员账号<input name="username" autocomplete="username" required></label>
<label>密码<input name="password" type="password" autocomplete="current-password" required></label>
<button type="submit">登录</button></form>
<p class="muted">从 Corvanta 面板打开控制台时会自动登录，无需输入账号密码。</p>`);
}

function homePage(port) {
  return page('TideDeck 控制台', `<h1>TideDeck 控制台运行中</h1>
<p>控制台正在本机端口 ${escapeHtml(port)} 上运行，手机可通过组网地址访问。</p>
<form method="post" action="/api/auth/logout"><button type="submit">退出登录</button></form>`);
}

function readBody(req, limit = 16 * 1024) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        req.destroy();
        reject(new Error('body too large'));
      } else chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function withTimeout(promise, ms) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(Object.assign(new Error('timeout'), { code: 'timeout' })), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

const FOLDER_ERRORS = {
  ENOENT: '文件夹不存在', EACCES: '无权限', EPERM: '无权限', ENOTDIR: '不是文件夹', timeout: 'timeout',
};

/** Lists each folder once; on macOS the first listing is what makes the system ask for access. */
async function warmupFolders() {
  const domains = {};
  await Promise.all(['Desktop', 'Documents', 'Downloads'].map(async (name) => {
    try {
      await withTimeout(fsp.readdir(path.join(os.homedir(), name)), 5000);
      domains[name] = 'ok';
    } catch (err) {
      domains[name] = `error:${FOLDER_ERRORS[err.code] ?? err.code ?? err.message}`;
    }
  }));
  return domains;
}

async function handle(req, res, port) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const route = `${req.method} ${url.pathname}`;
  switch (route) {
    case 'GET /api/health':
      return sendJson(res, 200, { ok: true, service: 'tidedeck', pid: process.pid, port });
    case 'GET /api/auth/auto': {
      if (sameSecret(url.searchParams.get('ticket'), settingsOrEmpty().autoLoginToken)) {
        return redirect(res, '/', { 'Set-Cookie': newSessionCookie() });
      }
      return sendHtml(res, 401, loginPage('免登票据无效或已过期，请用管理员账号登录。'));
    }
    case 'POST /api/auth/login': {
      const text = await readBody(req);
      const json = /application\/json/.test(req.headers['content-type'] ?? '');
      let form;
      try {
        form = json ? parseBoundedJson(text) : Object.fromEntries(new URLSearchParams(text));
      } catch {
        form = {};
      }
      const s = settingsOrEmpty();
      const ok = typeof s.adminUser === 'string' && form?.username === s.adminUser &&
        sameSecret(form?.password, s.adminPassword);
      if (ok) {
        const cookie = newSessionCookie();
        return json
          ? sendJson(res, 200, { ok: true }, { 'Set-Cookie': cookie })
          : redirect(res, '/', { 'Set-Cookie': cookie });
      }
      return json
        ? sendJson(res, 401, { ok: false, error: '用户名或密码错误' })
        : sendHtml(res, 401, loginPage('用户名或密码错误'));
    }
    case 'POST /api/auth/logout': {
      const id = parseCookies(req.headers.cookie)[SESSION_COOKIE];
      if (id) sessions.delete(id);
      return redirect(res, '/login', { 'Set-Cookie': `${SESSION_COOKIE}=; HttpOnly; SameSite=Lax; Path=/; Max-Age=0` });
    }
    case 'GET /login':
      return sendHtml(res, 200, loginPage(null));
    case 'GET /':
      return signedIn(req) ? sendHtml(res, 200, homePage(port)) : redirect(res, '/login');
    case 'GET /api/session':
      return sendJson(res, 200, { authenticated: signedIn(req) });
    case 'POST /api/tcc/warmup':
      if (!signedIn(req)) return sendJson(res, 401, { ok: false, error: '未登录' });
      return sendJson(res, 200, { ok: true, domains: await warmupFolders() });
    default:
      return sendJson(res, 404, { ok: false, error: '未找到' });
  }
}

function main() {
  ensurePrivateDir();
  const arg = Number(process.argv[2]);
  const port = Number.isInteger(arg) && arg > 0 && arg < 65536 ? arg : consolePort(settingsOrEmpty());
  const server = http.createServer((req, res) => {
    handle(req, res, port).catch((err) => {
      log(`error on ${req.method} ${req.url.split('?')[0]}: ${err.message}`);
      if (!res.headersSent) sendJson(res, 500, { ok: false, error: '控制台内部错误' });
      else res.destroy();
    });
  });
  server.on('error', (err) => {
    process.stderr.write(`tidedeck: 无法监听 127.0.0.1:${port}：${err.code ?? err.message}\n`);
    process.exit(1);
  });
  server.listen({ host: '127.0.0.1', port }, () => {
    fs.writeFileSync(files.pid(), `${process.pid}\n`, { mode: 0o600 });
    log(`listening on http://127.0.0.1:${port}`);
  });
  const stop = () => {
    try {
      if (fs.readFileSync(files.pid(), 'utf8').trim() === String(process.pid)) fs.rmSync(files.pid());
    } catch {
      // Already gone.
    }
    server.close();
    server.closeAllConnections();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.on('SIGHUP', () => {}); // Outlives the terminal or app that started it.
}

main();
