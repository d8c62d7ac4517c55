// Console tab: peers, service mounting, diagnostics; plus the provider list with its macOS
// consent request and the folder-access warm-up, which live on the Settings section but serve
// the console.
import { byId, setShown, showToast } from './dom.js';
import { refreshConsole } from './refresh.js';
import { invoke } from './shell.js';
import { state } from './state.js';
import { renderAccount } from './status.js';

const WARMUP_POLL_MS = 5000;
const WARMUP_POLL_MAX_TICKS = 24;

const SOURCE_BADGES = {
  shell: '终端环境',
  'cc-switch': 'cc-switch',
  'claude-settings': 'Claude 配置',
};

const WARMUP_ERRORS = {
  no_ticket: '控制台免登票据缺失，无法预热',
  console_offline: '控制台未运行，无法预热',
  auth_failed: '控制台登录态获取失败，无法预热',
  endpoint_missing: 'TideDeck 未打 TCC 补丁：重启控制台后生效',
  warmup_failed: '预热请求失败，可稍后重试',
};

const FOLDERS = [
  ['Desktop', '桌面'],
  ['Documents', '文稿'],
  ['Downloads', '下载'],
];

const NO_PROVIDERS_TEXT =
  '未检测到模型接入配置。在终端用 ANTHROPIC_BASE_URL/AUTH_TOKEN 方式（或 cc-switch）配置后，重连一次即可自动识别。';

let doctorRanOnce = false;
let consentRequest = null;
let warmupRequest = null;
let warmupPollTimer = null;
let warmupPollCount = 0;

const text = (value) => (value === undefined || value === null ? '' : String(value));

export function escapeHtml(value) {
  return text(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

function element(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

// ---- peers ----

function latencyText(latMs) {
  if (typeof latMs === 'number') return `${latMs} ms`;
  if (latMs === undefined || latMs === null) return '-';
  return String(latMs);
}

export function renderPeers() {
  const body = byId('peers-body');
  body.replaceChildren();
  const peers = Array.isArray(state.daemonStatus?.peers) ? state.daemonStatus.peers : [];
  for (const peer of peers) {
    const row = document.createElement('tr');
    const cells = [
      text(peer?.ipv4),
      text(peer?.hostname) || '-',
      text(peer?.pathType),
      latencyText(peer?.latMs),
    ];
    for (const cell of cells) row.append(element('td', '', cell));
    body.append(row);
  }
  setShown('peers-empty', peers.length === 0);
}

// ---- services ----

export function serviceLabel(name, port) {
  const label = text(name);
  return label.endsWith(`:${port}`) ? `网页服务 · ${port}` : label;
}

function mutedParagraph(content) {
  return element('p', 'muted', content);
}

function mountedRow(service) {
  const row = element('div', 'row');
  if (service.builtin) {
    row.append(element('span', '', `${text(service.name)} · ${text(service.url)}（内建）`));
    return row;
  }
  const target = service.url ? text(service.url) : `:${text(service.externalPort)}`;
  const pending = service.running ? '' : '（待生效）';
  const label = serviceLabel(service.name, service.localPort);
  const local = `127.0.0.1:${text(service.localPort)}`;
  row.append(element('span', '', `${label} · ${local} → ${target}${pending}`));
  const button = element('button', 'link', '卸载');
  button.type = 'button';
  button.addEventListener('click', () => unmountService(service.localPort));
  row.append(button);
  return row;
}

function candidateRow(candidate) {
  const row = element('div', 'row');
  row.append(element('span', '', serviceLabel(candidate.name, candidate.localPort)));
  const button = element('button', '', '挂载');
  button.type = 'button';
  button.addEventListener('click', () => mountService(candidate));
  row.append(button);
  return row;
}

// Discovery also reports non-web listeners (APIs, databases); only web pages are offered.
const isWebsite = (kind) => kind === undefined || kind === null || kind === 'website';

export async function refreshServices() {
  let listed;
  let discovered;
  try {
    [listed, discovered] = await Promise.all([
      invoke('daemon_services', {}),
      invoke('daemon_services_discover', {}),
    ]);
  } catch (error) {
    byId('svc-mounted').replaceChildren(mutedParagraph(`服务列表获取失败：${String(error)}`));
    return;
  }

  const services = Array.isArray(listed?.services) ? listed.services : [];
  const mounted = byId('svc-mounted');
  mounted.replaceChildren();
  if (services.length === 0) mounted.append(mutedParagraph('尚未挂载服务。'));
  for (const service of services) mounted.append(mountedRow(service ?? {}));

  const found = Array.isArray(discovered?.candidates) ? discovered.candidates : [];
  const candidates = found.filter((candidate) => candidate && isWebsite(candidate.kind));
  const list = byId('svc-candidates');
  list.replaceChildren();
  if (candidates.length === 0) list.append(mutedParagraph('未发现可挂载的 localhost 网页服务。'));
  for (const candidate of candidates) list.append(candidateRow(candidate));
}

export async function mountService(candidate) {
  const label = serviceLabel(candidate.name, candidate.localPort);
  try {
    await invoke('daemon_service_mount', {
      name: candidate.name,
      localPort: candidate.localPort,
      externalPort: null,
    });
    showToast(`已挂载 ${label}，手机可访问 :${text(candidate.localPort)}`);
  } catch (error) {
    showToast(`挂载失败：${String(error)}`);
  }
  await refreshServices();
}

export async function unmountService(localPort) {
  try {
    await invoke('daemon_service_unmount', { localPort });
    showToast('已卸载');
  } catch (error) {
    showToast(`卸载失败：${String(error)}`);
  }
  await refreshServices();
}

// ---- diagnostics ----

export function renderDoctor() {
  const body = byId('doctor-body');
  const report = state.doctorReport;
  if (!report) {
    body.textContent = '尚未检测。';
    return;
  }
  const lines = [
    `EasyTier 二进制：${text(report.easytierBinary)}`,
    `组网进程：${report.easytierRunning ? '运行中' : '未运行'}`,
    '',
    '中继实测延迟：',
  ];
  for (const relay of Array.isArray(report.relays) ? report.relays : []) {
    const latency = typeof relay?.latencyMs === 'number' ? `${relay.latencyMs} ms` : '不可达';
    lines.push(`  ${text(relay?.region)} ${text(relay?.host)}：${latency}`);
  }
  body.textContent = lines.join('\n');
}

export async function runDoctor() {
  const button = byId('btn-doctor');
  button.disabled = true;
  button.textContent = '检测中…';
  try {
    state.doctorReport = await invoke('daemon_doctor', {});
  } catch (error) {
    showToast(String(error));
  } finally {
    button.disabled = false;
    button.textContent = '重新检测';
  }
  renderDoctor();
  renderAccount();
}

// ---- providers and the consent request ----

export function providerConsentNeeded() {
  const config = state.consoleConfig;
  if (!config) return false;
  if (config.providerScanConsent === false) return true;
  return Boolean(config.bootUUID) && config.providerConsentBoot !== config.bootUUID;
}

function providerBlock(provider) {
  const source = text(provider.source);
  const badges = [];
  if (provider.isDefault) badges.push('<span class="badge default">默认</span>');
  badges.push(`<span class="badge">${escapeHtml(SOURCE_BADGES[source] ?? source)}</span>`);
  return (
    `<div class="provider-row"><b>${escapeHtml(provider.label)}</b> ${badges.join(' ')}<br>` +
    `<code>${escapeHtml(provider.host)}</code> · ${escapeHtml(provider.model || '默认模型')} · ` +
    `<code>${escapeHtml(provider.tokenPreview)}</code></div>`
  );
}

export function renderProviders() {
  const config = state.consoleConfig;
  setShown('provider-auth', providerConsentNeeded());
  setShown('claude-missing', Boolean(config) && config.claudePath === null);
  const providers = Array.isArray(config?.providers) ? config.providers : [];
  byId('provider-list').innerHTML =
    providers.length === 0
      ? `<div class="muted">${escapeHtml(NO_PROVIDERS_TEXT)}</div>`
      : providers.map((provider) => providerBlock(provider ?? {})).join('');
}

// The request object is published before it can settle and cleared only if it is still the
// current one, so a request that fails at once cannot leave a stale handle behind.
function shareInFlight(start, set, get) {
  const request = start();
  set(request);
  request.finally(() => {
    if (get() === request) set(null);
  });
  return request;
}

async function askForConsent() {
  showToast('每次重启后 macOS 需重新确认一次：请在系统弹窗点「允许」，本次开机内不再询问');
  try {
    const answer = await invoke('tidedeck_scan', {});
    showToast(
      answer?.granted === true
        ? '授权完成，本次开机内不再询问'
        : '未完成授权——本次开机不再自动询问，可在设置页随时手动重试',
    );
    await refreshConsole();
  } catch (error) {
    showToast(String(error));
  }
}

export function requestProviderConsent({ force = false } = {}) {
  if (!providerConsentNeeded()) return Promise.resolve();
  const config = state.consoleConfig;
  if (!force && config.bootUUID && config.providerConsentAskedBoot === config.bootUUID) {
    return Promise.resolve();
  }
  if (consentRequest) return consentRequest;
  return shareInFlight(
    askForConsent,
    (value) => (consentRequest = value),
    () => consentRequest,
  );
}

async function onProviderAuthClick() {
  const button = byId('provider-auth-btn');
  button.disabled = true;
  button.textContent = '等待系统授权…（请在系统弹窗点「允许」）';
  try {
    await requestProviderConsent({ force: true });
  } finally {
    button.disabled = false;
    button.textContent = '授权读取更多配置…';
  }
  await refreshConsole();
}

// ---- folder-access warm-up ----

function folderText(name, value) {
  if (value === 'ok') return `${name} ✓`;
  if (value === 'pending') return `${name}：待允许（请看系统弹窗）`;
  if (value === 'denied') return `${name}：已拒绝`;
  if (typeof value === 'string' && value.startsWith('error:')) {
    return `${name}：异常（${value.slice('error:'.length)}）`;
  }
  return `${name}：未知`;
}

export function renderWarmup(answer) {
  const line = byId('tcc-warmup-state');
  setShown('tcc-warmup-state', true);
  if (answer?.error) {
    line.textContent = answer.hint || WARMUP_ERRORS[answer.error] || text(answer.error);
    return;
  }
  const domains = answer?.domains ?? {};
  const parts = FOLDERS.map(([key, name]) => folderText(name, domains[key]));
  line.textContent = `文件夹访问授权：${parts.join(' · ')}`;
}

export function stopWarmupPoll() {
  if (warmupPollTimer !== null) {
    clearInterval(warmupPollTimer);
    warmupPollTimer = null;
  }
}

export function startWarmupPoll() {
  stopWarmupPoll();
  warmupPollCount = 0;
  warmupPollTimer = setInterval(() => {
    warmupPollCount += 1;
    if (warmupPollCount > WARMUP_POLL_MAX_TICKS) {
      stopWarmupPoll();
      return;
    }
    warmUpFolderAccess({ fromPoll: true });
  }, WARMUP_POLL_MS);
}

async function runWarmup({ silent, manual, fromPoll }) {
  if (!fromPoll) stopWarmupPoll();
  let answer;
  try {
    answer = await invoke('daemon_tcc_warmup', {});
  } catch (error) {
    stopWarmupPoll();
    if (manual) showToast(`预热失败：${String(error)}`);
    return;
  }
  if (silent && answer?.error) return;
  renderWarmup(answer);

  const domains = answer?.domains ?? {};
  if (FOLDERS.some(([key]) => domains[key] === 'pending')) {
    if (fromPoll) return;
    startWarmupPoll();
    showToast('macOS 正在询问文件夹访问权限：请在系统弹窗点「允许」');
    return;
  }

  stopWarmupPoll();
  if (answer?.ok === true) {
    if (manual) showToast('桌面 / 文稿 / 下载均已授权，手机远程建项目不再弹窗');
  } else if (!fromPoll && answer?.error) {
    showToast(answer.hint || WARMUP_ERRORS[answer.error] || '预热未完成');
  }
}

export function warmUpFolderAccess({ silent = false, manual = false, fromPoll = false } = {}) {
  if (warmupRequest) return warmupRequest;
  return shareInFlight(
    () => runWarmup({ silent, manual, fromPoll }),
    (value) => (warmupRequest = value),
    () => warmupRequest,
  );
}

async function onWarmupClick() {
  const button = byId('tcc-warmup-btn');
  button.disabled = true;
  button.textContent = '正在预热…（如出现系统弹窗请点「允许」）';
  try {
    await warmUpFolderAccess({ manual: true });
  } finally {
    button.disabled = false;
    button.textContent = '预热文件夹访问授权';
  }
}

// ---- tab hooks ----

export function serviceTick() {
  const visible = !byId('page-details').classList.contains('hidden');
  if (!visible || document.hidden || !state.daemonOk) return Promise.resolve();
  return refreshServices();
}

export function onDetailsTabShown() {
  const work = [];
  if (!doctorRanOnce && state.daemonOk) {
    doctorRanOnce = true;
    work.push(runDoctor());
  }
  work.push(refreshServices());
  return Promise.all(work);
}

export function wireConsoleTab() {
  byId('btn-svc-refresh').addEventListener('click', () => refreshServices());
  byId('btn-doctor').addEventListener('click', () => runDoctor());
  byId('provider-auth-btn').addEventListener('click', () => onProviderAuthClick());
  byId('tcc-warmup-btn').addEventListener('click', () => onWarmupClick());
}
