// Turns the panel state into the Home section: the status block, the banners, the network card,
// the one-time password notice and the account card. Every render rewrites its elements from the
// state alone; values from the daemon or the console only ever go in as text.
import { renderProviders, requestProviderConsent } from './console-tab.js';
import { byId, setShown, showToast } from './dom.js';
import { invoke, openUrl } from './shell.js';
import { state } from './state.js';

export const EXPECTED_DAEMON_VERSION = '0.9.18';
export const DEFAULT_CONSOLE_PORT = 3001;

export const STATUS_COLORS = {
  p2p: '#0a8a5f',
  relay: '#7bc96f',
  connecting: '#b26a00',
  offline: '#666666',
  error: '#ff6b4a',
};

const DASH = '—';
const MASK = '••••••••••';

function engineRunning() {
  return Boolean(state.daemonStatus?.easytier?.running);
}

function peers() {
  const list = state.daemonStatus?.peers;
  return Array.isArray(list) ? list : [];
}

export function isConnected() {
  return state.daemonOk && engineRunning();
}

export function deriveStatus() {
  if (!state.daemonOk) return { key: 'error', text: 'daemon 未连接' };
  const running = engineRunning();
  const list = peers();
  if (running && list.some((p) => p?.pathType === 'p2p')) return { key: 'p2p', text: 'P2P 直连' };
  if (running && list.length > 0) return { key: 'relay', text: '中继模式' };
  if (running) return { key: 'connecting', text: '已组网，等待手机接入' };
  if (state.connectStartedAt != null) return { key: 'connecting', text: '连接中…' };
  return { key: 'offline', text: '未连接' };
}

export function renderStatus() {
  const { key, text } = deriveStatus();
  const running = engineRunning();
  byId('lamp').style.backgroundColor = STATUS_COLORS[key];
  byId('status-text').textContent = text;

  const sub = [];
  const network = state.daemonStatus?.network;
  if (network && network.name != null && network.name !== '') sub.push(String(network.name));
  if (running) sub.push(`${peers().length} 个对端`);
  byId('status-sub').textContent = sub.join(' · ');

  const connected = state.daemonOk && running;
  const button = byId('btn-connect');
  button.disabled = state.busy || !state.daemonOk;
  // A flow in progress owns the label.
  if (!state.busy) button.textContent = connected ? '断开' : '连接';

  setShown('daemon-banner', !state.daemonOk);
  const version = state.daemonStatus?.version;
  byId('daemon-cur-ver').textContent = version == null ? '?' : String(version);
  byId('daemon-new-ver').textContent = EXPECTED_DAEMON_VERSION;
  setShown(
    'daemon-upgrade-banner',
    Boolean(state.daemonOk && state.daemonStatus && version !== EXPECTED_DAEMON_VERSION),
  );

  // The tray only mirrors the page; its problems are not the user's concern here.
  invoke('update_tray', { state: key, statusText: text, connected, daemonOk: state.daemonOk }).catch(
    () => {},
  );
}

function encodeComponent(text) {
  const s = String(text);
  return encodeURIComponent(typeof s.toWellFormed === 'function' ? s.toWellFormed() : s);
}

// "/api/auth/auto?ticket=<token>" for the console's auto-login, or "" without a token.
export function ticketSuffix(token) {
  if (token == null || token === '') return '';
  return `/api/auth/auto?ticket=${encodeComponent(token)}`;
}

function consolePort() {
  return state.consoleConfig?.tidedeck?.port ?? DEFAULT_CONSOLE_PORT;
}

export function localConsoleUrl() {
  const token = state.consoleConfig?.tidedeck?.autoLoginToken;
  return `http://localhost:${consolePort()}${ticketSuffix(token)}`;
}

export function formatBytes(count) {
  const n = Number.isFinite(Number(count)) && Number(count) > 0 ? Number(count) : 0;
  const KB = 1024;
  const MB = KB * 1024;
  const GB = MB * 1024;
  // Byte counts over powers of two are exact binary fractions, so scaling before rounding is
  // exact and Math.round rounds a true tie up.
  if (n < KB) return `${n} B`;
  if (n < MB) return `${(Math.round((n * 10) / KB) / 10).toFixed(1)} KB`;
  if (n < GB) return `${(Math.round((n * 10) / MB) / 10).toFixed(1)} MB`;
  return `${(Math.round((n * 100) / GB) / 100).toFixed(2)} GB`;
}

function describeLink() {
  const first = peers()[0];
  if (!engineRunning() || !first) return DASH;
  if (first.pathType === 'p2p') return `Mac → 手机 直连（${first.latMs} ms）`;
  const relay = state.daemonStatus.activeRelay;
  if (relay) return `Mac → ${relay.name}（${relay.latMs} ms）→ 手机｜端到端 ${first.latMs} ms`;
  return `Mac → 中继 → 手机｜端到端 ${first.latMs} ms`;
}

function describeConsole() {
  const status = state.consoleStatus;
  let text = DASH;
  if (status) {
    if (status.healthy) text = '运行中 ✓';
    else if (status.running) text = '进程在，未就绪';
    else text = '未运行';
    if (status.needsSetup) text += '（待初始化）';
  } else if (state.consoleError) {
    text = state.consoleError;
  }
  if (state.consoleAutoStarting && !status?.healthy) text = '启动中…';
  return text;
}

export function renderNetwork() {
  const network = state.daemonStatus?.network ?? null;
  const config = state.consoleConfig;
  const tidedeck = config?.tidedeck ?? {};
  const ip = network?.virtualIp || config?.virtualIp || null;
  const port = consolePort();
  const suffix = ticketSuffix(tidedeck.autoLoginToken);

  byId('net-name').textContent = network?.name || config?.networkName || DASH;
  byId('net-ip').textContent = ip || DASH;
  byId('net-url').textContent = ip ? `http://${ip}:${port}${suffix}` : DASH;

  const local = byId('local-url');
  const consoleUp = Boolean(state.consoleStatus?.healthy || state.consoleStatus?.running);
  local.textContent = consoleUp ? localConsoleUrl() : DASH;
  local.disabled = !consoleUp;

  byId('cloud-state').textContent = describeConsole();
  byId('admin-user').textContent = tidedeck.adminUser || DASH;

  const pw = byId('admin-pw');
  const toggle = byId('pw-toggle');
  if (tidedeck.adminPassword) {
    pw.textContent = state.passwordShown ? String(tidedeck.adminPassword) : MASK;
    pw.classList.toggle('masked', !state.passwordShown);
    toggle.textContent = state.passwordShown ? '隐藏' : '显示';
    toggle.disabled = false;
  } else {
    pw.textContent = '（未设置——连接后自动生成）';
    pw.classList.add('masked');
    toggle.textContent = '显示';
    toggle.disabled = true;
  }

  byId('net-link').textContent = describeLink();
  const traffic = state.daemonStatus?.traffic;
  byId('net-traffic').textContent = traffic
    ? `↓ ${formatBytes(traffic.rxBytes)}  ↑ ${formatBytes(traffic.txBytes)}`
    : DASH;

  renderProviders();
}

export function renderFirstPassword() {
  const password = state.firstAdminPassword;
  setShown('first-pw', Boolean(password));
  byId('first-pw-value').textContent = password ? String(password) : '';
}

export function renderAccount() {
  const email = state.accountEmail;
  setShown('auth-done', Boolean(email));
  setShown('auth-form', !email);
  byId('auth-email').textContent = email ? String(email) : '';
  byId('telemetry-toggle').checked = Boolean(state.consoleConfig?.telemetryOptIn);
  const binary = state.doctorReport?.easytierBinary;
  if (typeof binary === 'string' && /^\d+\.\d/.test(binary)) {
    byId('about-version').textContent = binary;
  }
}

// The user actions of the network card and the one-time notice.
export function wireHomeCard() {
  byId('pw-toggle').addEventListener('click', () => {
    state.passwordShown = !state.passwordShown;
    renderNetwork();
  });
  byId('first-pw-dismiss').addEventListener('click', () => {
    state.firstAdminPassword = null;
    renderFirstPassword();
  });
  byId('local-url').addEventListener('click', () => {
    const url = byId('local-url').textContent;
    if (!url || url === DASH) return;
    // Reports its own outcome in toasts; the browser should not wait for it.
    Promise.resolve(requestProviderConsent()).catch(() => {});
    openUrl(url).catch((error) => showToast(`打开浏览器失败：${error}`));
  });
}
