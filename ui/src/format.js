// Pure text helpers: how values from the daemon, the console and the account service read on the
// panel. Nothing here touches the page or the store.

export const DASH = '—';

export const text = (value) => (value === undefined || value === null ? '' : String(value));

// Failures arrive as plain texts from the shell and as Errors from the account client.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

export function escapeHtml(value) {
  return text(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

function encodeComponent(value) {
  const s = String(value);
  return encodeURIComponent(typeof s.toWellFormed === 'function' ? s.toWellFormed() : s);
}

// "/api/auth/auto?ticket=<token>" for the console's auto-login, or "" without a token.
export function ticketSuffix(token) {
  if (token == null || token === '') return '';
  return `/api/auth/auto?ticket=${encodeComponent(token)}`;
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

export function latencyText(latMs) {
  if (typeof latMs === 'number') return `${latMs} ms`;
  if (latMs === undefined || latMs === null) return '-';
  return String(latMs);
}

export function serviceLabel(name, port) {
  const label = text(name);
  return label.endsWith(`:${port}`) ? `网页服务 · ${port}` : label;
}

export function doctorText(report) {
  if (!report) return '尚未检测。';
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
  return lines.join('\n');
}

export const WARMUP_FOLDERS = [
  ['Desktop', '桌面'],
  ['Documents', '文稿'],
  ['Downloads', '下载'],
];

export const WARMUP_ERRORS = {
  no_ticket: '控制台免登票据缺失，无法预热',
  console_offline: '控制台未运行，无法预热',
  auth_failed: '控制台登录态获取失败，无法预热',
  endpoint_missing: 'TideDeck 未打 TCC 补丁：重启控制台后生效',
  warmup_failed: '预热请求失败，可稍后重试',
};

function folderText(name, value) {
  if (value === 'ok') return `${name} ✓`;
  if (value === 'pending') return `${name}：待允许（请看系统弹窗）`;
  if (value === 'denied') return `${name}：已拒绝`;
  if (typeof value === 'string' && value.startsWith('error:')) {
    return `${name}：异常（${value.slice('error:'.length)}）`;
  }
  return `${name}：未知`;
}

// The state line of a folder-access warm-up answer.
export function warmupLine(answer) {
  if (answer?.error) return answer.hint || WARMUP_ERRORS[answer.error] || text(answer.error);
  const domains = answer?.domains ?? {};
  const parts = WARMUP_FOLDERS.map(([key, name]) => folderText(name, domains[key]));
  return `文件夹访问授权：${parts.join(' · ')}`;
}
