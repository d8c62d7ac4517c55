// Pure readings of the store's state: what the status is, whether the network is up, where the
// console answers. Views and actions both ask here, so each rule is written once.
import { DASH, ticketSuffix } from './format.js';
import { PRODUCT } from './product.js';

export const STATUS_COLORS = PRODUCT.statusColors;
export const EXPECTED_DAEMON_VERSION = PRODUCT.version;
export const DEFAULT_CONSOLE_PORT = PRODUCT.console.defaultPort;

// The one "engine running" test of the panel.
export function engineRunning(s) {
  return Boolean(s.daemonStatus?.easytier?.running);
}

export function peers(s) {
  const list = s.daemonStatus?.peers;
  return Array.isArray(list) ? list : [];
}

// A first daemon answer has arrived (good or bad).
export function daemonKnown(s) {
  return s.daemonOk !== null;
}

// Some read has answered; until then the markup's placeholders stand.
export function firstReadDone(s) {
  return s.daemonOk !== null || s.consoleStatus !== null || s.consoleError !== null;
}

export function isConnected(s) {
  return s.daemonOk === true && engineRunning(s);
}

// The daemon answers but this computer has not joined an account's network: the engine cannot
// start until a sign-in enrols it.
export function notEnrolled(s) {
  return s.daemonOk === true && s.daemonStatus?.network?.authBound !== true;
}

// The daemon dropped an enrolment the account service refused, and no sign-in has enrolled anew.
export function enrolmentRefused(s) {
  return notEnrolled(s) && !s.daemonStatus?.network && Boolean(s.daemonStatus?.enrolmentRefused);
}

// ... and nobody is signed in (as far as the stored session says): the sign-in comes first.
export function signInFirst(s) {
  return notEnrolled(s) && s.sessionRead && !s.accountEmail;
}

// The network the engine runs with, when it runs with one: what the QR area waits for.
export function runningNetwork(s) {
  const network = s.daemonStatus?.network;
  return s.daemonOk === true && engineRunning(s) && network ? network : null;
}

export function deriveStatus(s) {
  if (!s.daemonOk) return { key: 'error', text: 'daemon 未连接' };
  const running = engineRunning(s);
  const list = peers(s);
  if (running && list.some((p) => p?.pathType === 'p2p')) return { key: 'p2p', text: 'P2P 直连' };
  if (running && list.length > 0) return { key: 'relay', text: '中继模式' };
  if (running) return { key: 'connecting', text: '已组网，等待手机接入' };
  if (s.connectStartedAt != null) return { key: 'connecting', text: '连接中…' };
  return { key: 'offline', text: '未连接' };
}

// What the status item shows, or null before the first daemon answer.
export function trayStatus(s) {
  if (!daemonKnown(s)) return null;
  const { key, text } = deriveStatus(s);
  return { state: key, statusText: text, connected: isConnected(s), daemonOk: s.daemonOk };
}

// The idle label; a flow in progress owns the label while it runs.
export function connectIdleLabel(s) {
  return isConnected(s) ? '断开' : '连接';
}

export function connectButton(s) {
  return {
    label: s.busy && s.busyLabel !== null ? s.busyLabel : connectIdleLabel(s),
    disabled: s.busy || !s.daemonOk,
  };
}

export function statusSub(s) {
  const sub = [];
  const network = s.daemonStatus?.network;
  if (network && network.name != null && network.name !== '') sub.push(String(network.name));
  if (engineRunning(s)) sub.push(`${peers(s).length} 个对端`);
  return sub.join(' · ');
}

export function daemonVersionText(s) {
  const version = s.daemonStatus?.version;
  return version == null ? '?' : String(version);
}

export function daemonUpgradeNeeded(s) {
  return Boolean(s.daemonOk && s.daemonStatus && s.daemonStatus.version !== EXPECTED_DAEMON_VERSION);
}

export function consolePort(s) {
  return s.consoleConfig?.tidedeck?.port ?? DEFAULT_CONSOLE_PORT;
}

export function localConsoleUrl(s) {
  const token = s.consoleConfig?.tidedeck?.autoLoginToken;
  return `http://localhost:${consolePort(s)}${ticketSuffix(token)}`;
}

export function consoleUp(s) {
  return Boolean(s.consoleStatus?.healthy || s.consoleStatus?.running);
}

export function linkText(s) {
  const first = peers(s)[0];
  if (!engineRunning(s) || !first) return DASH;
  if (first.pathType === 'p2p') return `本机 → 手机 直连（${first.latMs} ms）`;
  const relay = s.daemonStatus.activeRelay;
  if (relay) return `本机 → ${relay.name}（${relay.latMs} ms）→ 手机｜端到端 ${first.latMs} ms`;
  return `本机 → 中继 → 手机｜端到端 ${first.latMs} ms`;
}

export function consoleStateText(s) {
  const status = s.consoleStatus;
  let text = DASH;
  if (status) {
    if (status.healthy) text = '运行中 ✓';
    else if (status.running) text = '进程在，未就绪';
    else text = '未运行';
    if (status.needsSetup) text += '（待初始化）';
  } else if (s.consoleError) {
    text = s.consoleError;
  }
  if (s.consoleAutoStarting && !status?.healthy) text = '启动中…';
  return text;
}

// The console's terminal sessions, as the manager reads them from our own console only.
export function consoleSessionsText(s) {
  const list = s.consoleStatus?.healthy && Array.isArray(s.consoleStatus.sessions) ? s.consoleStatus.sessions : [];
  if (list.length === 0) return DASH;
  return list.map((x) => `${x.name}${x.attached > 0 ? '（手机已打开）' : ''}`).join('、');
}

export function networkCard(s) {
  const network = s.daemonStatus?.network ?? null;
  const config = s.consoleConfig;
  const tidedeck = config?.tidedeck ?? {};
  const ip = network?.virtualIp || config?.virtualIp || null;
  const up = consoleUp(s);
  return {
    name: network?.name || config?.networkName || DASH,
    ip: ip || DASH,
    url: ip ? `http://${ip}:${consolePort(s)}${ticketSuffix(tidedeck.autoLoginToken)}` : DASH,
    localUrl: up ? localConsoleUrl(s) : DASH,
    localEnabled: up,
    consoleState: consoleStateText(s),
    terminalUrl: ip ? `http://${ip}:${consolePort(s)}` : DASH,
    sessions: consoleSessionsText(s),
    adminUser: tidedeck.adminUser || DASH,
    adminPassword: tidedeck.adminPassword ? String(tidedeck.adminPassword) : null,
    link: linkText(s),
    traffic: s.daemonStatus?.traffic ?? null,
  };
}

export function providerConsentNeeded(s) {
  const config = s.consoleConfig;
  if (!config) return false;
  if (config.providerScanConsent === false) return true;
  return Boolean(config.bootUUID) && config.providerConsentBoot !== config.bootUUID;
}

// The automatic request is made once per boot; the button always asks.
export function consentAskedThisBoot(s) {
  const config = s.consoleConfig;
  return Boolean(config?.bootUUID) && config.providerConsentAskedBoot === config.bootUUID;
}

// The engine version of the About card, from a diagnostics report that names one.
export function engineVersion(s) {
  const binary = s.doctorReport?.easytierBinary;
  return typeof binary === 'string' && /^\d+\.\d/.test(binary) ? binary : null;
}

export function aboutLine(s) {
  return ['Corvanta', s.platform?.name, s.appVersion].filter(Boolean).join(' ');
}
