// The network card and the one-time administrator password notice. Values from the daemon or the
// console only ever go in as text.
import { byId, setDisabled, setShown, setText } from '../dom.js';
import { DASH, formatBytes } from '../format.js';
import { firstReadDone, networkCard } from '../selectors.js';
import { drawOnChange } from './draw.js';

const MASK = '••••••••••';

function drawCard(s) {
  const card = networkCard(s);
  setText('net-name', card.name);
  setText('net-ip', card.ip);
  setText('net-url', card.url);
  setText('local-url', card.localUrl);
  setDisabled('local-url', !card.localEnabled);
  setText('cloud-state', card.consoleState);
  setText('terminal-url', card.terminalUrl);
  setText('console-sessions', card.sessions);
  setText('admin-user', card.adminUser);

  const pw = byId('admin-pw');
  if (card.adminPassword) {
    setText(pw, s.passwordShown ? card.adminPassword : MASK);
    pw.classList.toggle('masked', !s.passwordShown);
    setText('pw-toggle', s.passwordShown ? '隐藏' : '显示');
    setDisabled('pw-toggle', false);
  } else {
    setText(pw, '（未设置——连接后自动生成）');
    pw.classList.add('masked');
    setText('pw-toggle', '显示');
    setDisabled('pw-toggle', true);
  }

  setText('net-link', card.link);
  setText(
    'net-traffic',
    card.traffic ? `↓ ${formatBytes(card.traffic.rxBytes)}  ↑ ${formatBytes(card.traffic.txBytes)}` : DASH,
  );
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
    setText('first-pw-value', password ? String(password) : '');
  });

  byId('pw-toggle').addEventListener('click', () => togglePassword());
  byId('first-pw-dismiss').addEventListener('click', () => dismissFirstPassword());
  byId('local-url').addEventListener('click', () => openLocalConsole());
}
