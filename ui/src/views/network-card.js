// The network card and the one-time administrator password notice. Values from the daemon or the
// console only ever go in as text.
import { byId, setShown } from '../dom.js';
import { DASH, formatBytes } from '../format.js';
import { firstReadDone, networkCard } from '../selectors.js';
import { drawOnChange } from './draw.js';

const MASK = '••••••••••';

function drawCard(s) {
  const card = networkCard(s);
  byId('net-name').textContent = card.name;
  byId('net-ip').textContent = card.ip;
  byId('net-url').textContent = card.url;
  const local = byId('local-url');
  local.textContent = card.localUrl;
  local.disabled = !card.localEnabled;
  byId('cloud-state').textContent = card.consoleState;
  byId('admin-user').textContent = card.adminUser;

  const pw = byId('admin-pw');
  const toggle = byId('pw-toggle');
  if (card.adminPassword) {
    pw.textContent = s.passwordShown ? card.adminPassword : MASK;
    pw.classList.toggle('masked', !s.passwordShown);
    toggle.textContent = s.passwordShown ? '隐藏' : '显示';
    toggle.disabled = false;
  } else {
    pw.textContent = '（未设置——连接后自动生成）';
    pw.classList.add('masked');
    toggle.textContent = '显示';
    toggle.disabled = true;
  }

  byId('net-link').textContent = card.link;
  byId('net-traffic').textContent = card.traffic
    ? `↓ ${formatBytes(card.traffic.rxBytes)}  ↑ ${formatBytes(card.traffic.txBytes)}`
    : DASH;
}

export function mountNetworkCard(store, { togglePassword, dismissFirstPassword, openLocalConsole }) {
  drawOnChange(
    store,
    (s) => [
      firstReadDone(s), s.daemonStatus, s.consoleStatus, s.consoleConfig, s.consoleError,
      s.consoleAutoStarting, s.passwordShown,
    ],
    drawCard,
  );
  drawOnChange(store, (s) => [s.firstAdminPassword], ({ firstAdminPassword: password }) => {
    setShown('first-pw', Boolean(password));
    byId('first-pw-value').textContent = password ? String(password) : '';
  });

  byId('pw-toggle').addEventListener('click', () => togglePassword());
  byId('first-pw-dismiss').addEventListener('click', () => dismissFirstPassword());
  byId('local-url').addEventListener('click', () => openLocalConsole());
}
