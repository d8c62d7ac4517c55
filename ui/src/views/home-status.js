// The Home section's status block, the connect button and the two daemon banners with their
// installer buttons.
import { byId, setDisabled, setShown, setText } from '../dom.js';
import {
  EXPECTED_DAEMON_VERSION,
  STATUS_COLORS,
  connectButton,
  daemonKnown,
  daemonUpgradeNeeded,
  daemonVersionText,
  deriveStatus,
  statusSub,
} from '../selectors.js';
import { drawOnChange } from './draw.js';

const INSTALLERS = [
  {
    kind: 'install',
    id: 'btn-install-daemon',
    busy: '正在安装…（请在系统弹窗中输入密码）',
    rest: '安装后台服务（需管理员密码）',
  },
  {
    kind: 'upgrade',
    id: 'btn-upgrade-daemon',
    busy: '正在升级…（请在系统弹窗中输入密码）',
    rest: '一键升级后台服务（需管理员密码）',
  },
];

// The install button of a service that is installed for this user but does not answer: the
// same command starts (or repairs) it.
const STARTER = {
  busy: '正在启动…（请在系统弹窗中输入密码）',
  rest: '启动后台服务（需管理员密码）',
};

export function installerLabels(kind, s) {
  const entry = INSTALLERS.find((i) => i.kind === kind);
  return kind === 'install' && s.daemonService?.installed && s.daemonService?.mine ? STARTER : entry;
}

let lampKey = null; // the colour the lamp shows, by status key

function drawStatus(s) {
  // Until the daemon first answers the markup's resting state stands, unless a flow runs.
  if (!daemonKnown(s) && !s.busy) return;
  const { key, text } = deriveStatus(s);
  if (key !== lampKey) {
    lampKey = key;
    byId('lamp').style.backgroundColor = STATUS_COLORS[key];
  }
  setText('status-text', text);
  setText('status-sub', statusSub(s));

  const { label, disabled } = connectButton(s);
  setDisabled('btn-connect', disabled);
  setText('btn-connect', label);

  setShown('daemon-banner', !s.daemonOk);
  setText('daemon-cur-ver', daemonVersionText(s));
  setText('daemon-new-ver', EXPECTED_DAEMON_VERSION);
  setShown('daemon-upgrade-banner', daemonUpgradeNeeded(s));
}

export function mountHomeStatus(store, { toggleConnection, install }) {
  drawOnChange(
    store,
    (s) => [s.daemonOk, s.daemonStatus, s.busy, s.busyLabel, s.connectStartedAt],
    drawStatus,
  );
  drawOnChange(store, (s) => [s.installing, s.daemonService], (s) => {
    for (const { kind, id } of INSTALLERS) {
      const { busy, rest } = installerLabels(kind, s);
      setDisabled(id, s.installing[kind]);
      setText(id, s.installing[kind] ? busy : rest);
    }
  });

  byId('btn-connect').addEventListener('click', () => toggleConnection());
  for (const { kind, id } of INSTALLERS) byId(id).addEventListener('click', () => install(kind));
}
