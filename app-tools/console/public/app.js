// The terminal page: signs in, lists the sessions, attaches one over a WebSocket and keeps it
// attached across the phone's lost networks.
import { Terminal } from '/vendor/xterm.mjs';
import { FitAddon } from '/vendor/addon-fit.mjs';
import { keySequence, withModifiers } from '/keys.js';

const KEY_STORE = 'tidedeck.key';
const FONT_STORE = 'tidedeck.fontSize';
const SESSION_STORE = 'tidedeck.session';
const ACK_STEP = 64 * 1024;
const $ = (id) => document.getElementById(id);

let key = null;
let term = null;
let fit = null;
let sessions = [];
let current = null;
let ws = null;
let retryTimer = null;
let retryDelay = 500;
const mods = { ctrl: false, alt: false };

class AuthError extends Error {}

function takeSecretFromAddress() {
  const m = /^#k=([A-Za-z0-9_-]{16,128})$/.exec(location.hash);
  if (m) localStorage.setItem(KEY_STORE, m[1]);
  const failed = new URLSearchParams(location.search).get('auto') === 'failed';
  if (location.hash || location.search) history.replaceState(null, '', '/');
  return failed;
}

async function api(path, body) {
  const init = { headers: { 'X-TideDeck-Key': key ?? '' }, cache: 'no-store' };
  if (body !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  const answer = await res.json().catch(() => ({}));
  if (res.status === 401) throw new AuthError(answer.error ?? '未登录');
  if (!res.ok) throw new Error(answer.error ?? `请求失败（${res.status}）`);
  return answer;
}

function showLogin(error) {
  closeSocket();
  $('app').hidden = true;
  $('login').hidden = false;
  $('login-error').hidden = !error;
  $('login-error').textContent = error ?? '';
}

function setConn(text) {
  $('conn').hidden = !text;
  $('conn').textContent = text ?? '';
}

let flashTimer = null;
function flash(text) {
  setConn(text);
  clearTimeout(flashTimer);
  flashTimer = setTimeout(() => { if ($('conn').textContent === text) setConn(null); }, 1500);
}

function fontSize() {
  const n = Number(localStorage.getItem(FONT_STORE));
  return Number.isInteger(n) && n >= 9 && n <= 28 ? n : 14;
}

function setFont(n) {
  const size = Math.min(Math.max(n, 9), 28);
  localStorage.setItem(FONT_STORE, String(size));
  $('font-size').textContent = String(size);
  if (term) {
    term.options.fontSize = size;
    refit();
  }
}

function refit() {
  try {
    fit?.fit();
  } catch {
    // Not laid out yet.
  }
}

function send(value) {
  if (ws?.readyState === WebSocket.OPEN) ws.send(JSON.stringify(value));
}

function setMod(name, on) {
  mods[name] = on;
  document.querySelector(`#keys [data-mod="${name}"]`).setAttribute('aria-pressed', String(on));
}

// A long paste goes in pieces well under the console's message bound, never splitting a character.
function sendInput(text) {
  let piece = '';
  for (const ch of text) {
    piece += ch;
    if (piece.length >= 8192) {
      send({ t: 'in', d: piece });
      piece = '';
    }
  }
  if (piece) send({ t: 'in', d: piece });
}

function typed(text) {
  const out = withModifiers(text, mods);
  setMod('ctrl', false);
  setMod('alt', false);
  sendInput(out);
}

function makeTerminal() {
  term = new Terminal({
    fontSize: fontSize(),
    fontFamily: '"Noto Sans Mono CJK SC", "DejaVu Sans Mono", Menlo, monospace',
    scrollback: 3000,
    cursorBlink: true,
    allowProposedApi: true,
    theme: { background: '#101418' },
  });
  fit = new FitAddon();
  term.loadAddon(fit);
  term.open($('term'));
  $('font-size').textContent = String(fontSize());
  term.onData(typed);
  term.onResize(({ cols, rows }) => send({ t: 'resize', cols, rows }));
  const again = () => requestAnimationFrame(refit);
  window.addEventListener('resize', again);
  window.visualViewport?.addEventListener('resize', again);
  screen.orientation?.addEventListener?.('change', again);
  refit();
}

function closeSocket() {
  clearTimeout(retryTimer);
  const old = ws;
  ws = null;
  old?.close();
}

function renderSessions() {
  const pick = $('session-pick');
  pick.replaceChildren(...sessions.map((s) => {
    const o = document.createElement('option');
    o.value = s.id;
    o.textContent = s.name;
    return o;
  }));
  if (current) pick.value = current;
}

async function refreshSessions() {
  const answer = await api('/api/sessions');
  sessions = answer.sessions;
  renderSessions();
  renderTools(answer.tools, answer.folders);
  return answer;
}

function renderTools(tools, folders) {
  const list = $('tool-list');
  list.replaceChildren();
  for (const tool of tools) {
    const h = document.createElement('h2');
    h.textContent = `${tool.label}：选择文件夹`;
    list.append(h);
    for (const folder of folders) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = folder;
      b.dataset.tool = tool.id;
      b.addEventListener('click', () => newSession({ tool: tool.id, cwd: folder }));
      list.append(b);
    }
  }
}

async function newSession(options = {}) {
  $('new-error').hidden = true;
  try {
    const { session } = await api('/api/sessions', { ...options, cols: term.cols, rows: term.rows });
    $('new-sheet').hidden = true;
    await refreshSessions();
    attach(session.id);
  } catch (err) {
    if (err instanceof AuthError) return showLogin(err.message);
    $('new-error').hidden = false;
    $('new-error').textContent = err.message;
  }
}

function attach(id) {
  closeSocket();
  current = id;
  sessionStorage.setItem(SESSION_STORE, id);
  renderSessions();
  $('ended').hidden = true;
  term.reset();
  connect();
}

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const url = `${scheme}://${location.host}/api/terminal?id=${encodeURIComponent(current)}&cols=${term.cols}&rows=${term.rows}`;
  const sock = new WebSocket(url, ['tidedeck', `k.${key}`]);
  sock.binaryType = 'arraybuffer';
  ws = sock;
  let processed = 0;
  let acked = 0;
  let writing = 0;
  let epoch = 0;
  sock.onopen = () => {
    retryDelay = 500;
    setConn(null);
  };
  sock.onmessage = (ev) => {
    if (ws !== sock) return;
    if (typeof ev.data === 'string') {
      const msg = JSON.parse(ev.data);
      if (msg.t === 'screen') {
        epoch = msg.epoch;
        processed = 0;
        acked = 0;
        term.reset();
        term.write(msg.data);
      } else if (msg.t === 'exit') {
        ended(msg.code);
      }
      return;
    }
    const bytes = new Uint8Array(ev.data);
    const of = epoch;
    writing++;
    term.write(bytes, () => {
      writing--;
      if (of !== epoch) return;
      processed += bytes.length;
      // Acknowledged in steps, and whenever the page has drawn all it was sent.
      if (processed - acked >= ACK_STEP || writing === 0) {
        if (sock.readyState === WebSocket.OPEN) sock.send(JSON.stringify({ t: 'ack', n: processed - acked, e: epoch }));
        acked = processed;
      }
    });
  };
  sock.onclose = (ev) => {
    if (ws !== sock) return;
    ws = null;
    if (ev.code === 4001) return showLogin('已退出登录');
    setConn('连接中断，正在重新连接…');
    scheduleReconnect();
  };
}

function scheduleReconnect(now = false) {
  clearTimeout(retryTimer);
  retryTimer = setTimeout(reconnect, now ? 0 : retryDelay);
  retryDelay = Math.min(retryDelay * 2, 5000);
}

async function reconnect() {
  if (ws || !current) return;
  try {
    await refreshSessions();
  } catch (err) {
    if (err instanceof AuthError) return showLogin('登录已过期，请重新登录');
    return scheduleReconnect();
  }
  if (!sessions.some((s) => s.id === current)) return ended(null);
  connect();
}

function ended(code) {
  closeSocket();
  setConn(null);
  $('ended').hidden = false;
  $('ended-text').textContent = code === null || code === undefined ? '会话已结束。' : `会话已结束（退出码 ${code}）。`;
  refreshSessions().catch(() => {});
}

async function copySelection() {
  const text = term.getSelection();
  if (!text) return flash('请先在终端里选中文字');
  try {
    if (window.isSecureContext && navigator.clipboard) await navigator.clipboard.writeText(text);
    else {
      const box = document.createElement('textarea');
      box.value = text;
      document.body.append(box);
      box.select();
      document.execCommand('copy');
      box.remove();
    }
    flash('已复制');
  } catch {
    flash('复制失败');
  }
}

async function paste() {
  if (window.isSecureContext && navigator.clipboard?.readText) {
    try {
      const text = await navigator.clipboard.readText();
      if (text) term.paste(text);
      return;
    } catch {
      // Refused: fall back to the paste box.
    }
  }
  $('paste-box').value = '';
  $('paste-sheet').hidden = false;
  $('paste-box').focus();
}

function wire() {
  for (const b of document.querySelectorAll('#keys button')) {
    // Keeps the focus (and so the phone's keyboard) on the terminal.
    b.addEventListener('pointerdown', (e) => e.preventDefault());
    b.addEventListener('click', () => {
      if (b.dataset.mod) setMod(b.dataset.mod, !mods[b.dataset.mod]);
      else if (b.dataset.key) {
        send({ t: 'in', d: keySequence(b.dataset.key, mods) });
        setMod('ctrl', false);
        setMod('alt', false);
      } else if (b.dataset.text) typed(b.dataset.text);
      else if (b.dataset.act === 'copy') copySelection();
      else if (b.dataset.act === 'paste') paste();
      if (!b.dataset.act) term.focus();
    });
  }
  $('session-pick').addEventListener('change', (e) => attach(e.target.value));
  const toggle = (id) => {
    for (const other of ['menu', 'new-sheet', 'paste-sheet']) if (other !== id) $(other).hidden = true;
    $(id).hidden = !$(id).hidden;
  };
  $('btn-new').addEventListener('click', () => {
    toggle('new-sheet');
    refreshSessions().catch(() => {});
  });
  $('btn-menu').addEventListener('click', () => toggle('menu'));
  $('new-shell').addEventListener('click', () => newSession());
  $('btn-ended-new').addEventListener('click', () => toggle('new-sheet'));
  $('btn-font-down').addEventListener('click', () => setFont(fontSize() - 1));
  $('btn-font-up').addEventListener('click', () => setFont(fontSize() + 1));
  $('btn-rename').addEventListener('click', async () => {
    const s = sessions.find((x) => x.id === current);
    const name = s && prompt('会话名称', s.name);
    if (!name) return;
    try {
      await api(`/api/sessions/${encodeURIComponent(current)}/rename`, { name });
      await refreshSessions();
      $('menu').hidden = true;
    } catch (err) {
      flash(err.message);
    }
  });
  $('btn-close').addEventListener('click', async () => {
    const s = sessions.find((x) => x.id === current);
    if (!s || !confirm(`关闭会话「${s.name}」？其中运行的程序会结束。`)) return;
    $('menu').hidden = true;
    try {
      await api(`/api/sessions/${encodeURIComponent(current)}/close`, {});
    } catch (err) {
      flash(err.message);
    }
  });
  $('btn-logout').addEventListener('click', async () => {
    await api('/api/auth/logout', {}).catch(() => {});
    localStorage.removeItem(KEY_STORE);
    key = null;
    showLogin(null);
  });
  $('paste-send').addEventListener('click', () => {
    const text = $('paste-box').value;
    $('paste-sheet').hidden = true;
    if (text) term.paste(text);
    term.focus();
  });
  $('paste-cancel').addEventListener('click', () => { $('paste-sheet').hidden = true; });
  $('login-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const form = new FormData(e.target);
    try {
      const res = await fetch('/api/auth/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ username: form.get('username'), password: form.get('password') }),
      });
      const answer = await res.json().catch(() => ({}));
      if (!res.ok || !answer.secret) return showLogin(answer.error ?? '登录失败');
      localStorage.setItem(KEY_STORE, answer.secret);
      key = answer.secret;
      start();
    } catch {
      showLogin('无法连接控制台');
    }
  });
  // Back from a lift or a network switch: try at once rather than at the next back-off step.
  window.addEventListener('online', () => { if (!ws && current) scheduleReconnect(true); });
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && !ws && current) scheduleReconnect(true);
  });
}

async function start() {
  $('login').hidden = true;
  $('app').hidden = false;
  if (!term) makeTerminal();
  refit();
  try {
    await refreshSessions();
    const wanted = sessionStorage.getItem(SESSION_STORE);
    const pick = sessions.find((s) => s.id === wanted) ?? sessions[0];
    if (pick) attach(pick.id);
    else await newSession();
    term.focus();
  } catch (err) {
    if (err instanceof AuthError) showLogin(err.message);
    else setConn(`无法连接控制台：${err.message}`);
  }
}

async function boot() {
  const failed = takeSecretFromAddress();
  wire();
  key = localStorage.getItem(KEY_STORE);
  if (failed) return showLogin('免登票据无效或已过期，请用管理员账号登录。');
  if (!key) return showLogin(null);
  try {
    const { authenticated } = await api('/api/session');
    if (authenticated) return start();
  } catch {
    // Falls through to the form.
  }
  showLogin(null);
}

boot();
