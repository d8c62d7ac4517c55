// Keeps the panel state current and runs the two main actions, connect and disconnect, plus the
// one automatic console start and the installer buttons.
import { requestProviderConsent, warmUpFolderAccess } from './console-tab.js';
import { byId, showToast } from './dom.js';
import { renderAll } from './render.js';
import { invoke, openUrl } from './shell.js';
import { state } from './state.js';
import { isConnected, localConsoleUrl, renderNetwork, renderStatus } from './status.js';

// Starts work whose outcome the caller does not wait for; the work reports to the user itself.
export function fire(work) {
  Promise.resolve(work).catch(() => {});
}

export async function refreshDaemon() {
  try {
    state.daemonStatus = await invoke('daemon_status');
    state.daemonOk = true;
  } catch {
    state.daemonOk = false;
    state.daemonStatus = null;
  }
  renderAll();
}

export async function refreshConsole() {
  try {
    const status = await invoke('tidedeck_status');
    const config = await invoke('tidedeck_config');
    state.consoleStatus = status;
    state.consoleConfig = config;
    state.consoleError = null;
  } catch (error) {
    // The last known configuration keeps the card's port, token and administrator visible.
    state.consoleStatus = null;
    state.consoleError = String(error);
  }
  renderAll();
  fire(autoStartConsole());
}

export function setBusy(flag, label) {
  state.busy = flag;
  const button = byId('btn-connect');
  button.disabled = flag || !state.daemonOk;
  if (label !== undefined) button.textContent = label;
  renderStatus();
}

export async function connectNetwork(userInitiated) {
  if (state.busy) return;
  state.connectStartedAt = Date.now();
  setBusy(true, '连接中…');
  let succeeded = false;
  try {
    const answer = await invoke('daemon_connect');
    if (answer && answer.error) {
      state.connectStartedAt = null;
      showToast(`组网失败：${answer.error}${answer.hint ? `（${answer.hint}）` : ''}`);
    } else {
      setBusy(true, '正在启动 TideDeck…');
      const started = await invoke('tidedeck_start');
      if (started && started.adminPassword) state.firstAdminPassword = started.adminPassword;
      showToast(answer && answer.already ? '组网已在运行，TideDeck 已就绪' : '已连接，手机可以接入了');
      if (userInitiated && state.autoOpenConsole) {
        await refreshConsole();
        openUrl(localConsoleUrl()).catch((error) => showToast(`打开浏览器失败：${error}`));
      }
      succeeded = true;
    }
  } catch (error) {
    state.connectStartedAt = null;
    showToast(String(error));
  }

  setBusy(false);
  await Promise.all([refreshDaemon(), refreshConsole()]);
  if (succeeded) {
    fire(requestProviderConsent());
    fire(warmUpFolderAccess());
  }
  state.connectStartedAt = null;
  renderStatus();
}

// The console always goes down before the network, and each step runs even if the last failed.
export async function disconnectNetwork() {
  if (state.busy) return;
  state.connectStartedAt = null;
  setBusy(true, '断开中…');
  try {
    await invoke('tidedeck_stop');
  } catch (error) {
    showToast(`停止 TideDeck：${error}`);
  }
  try {
    await invoke('daemon_disconnect');
  } catch (error) {
    showToast(`断开组网：${error}`);
  }
  showToast('已断开');
  setBusy(false);
  await Promise.all([refreshDaemon(), refreshConsole()]);
}

// Brings up a console that is down while the network already runs (for example after the app was
// restarted); tried once per page life whatever the outcome, so a broken console cannot loop.
export async function autoStartConsole() {
  if (state.consoleAutoStartTried || state.busy || !isConnected()) return;
  const current = state.consoleStatus;
  if (current && current.healthy && !current.needsSetup) return;

  state.consoleAutoStartTried = true;
  state.consoleAutoStarting = true;
  setBusy(true);
  renderNetwork();
  try {
    const started = await invoke('tidedeck_start');
    if (started && started.adminPassword) state.firstAdminPassword = started.adminPassword;
    showToast('检测到组网已在运行，已自动启动 TideDeck，手机可以接入了');
  } catch (error) {
    showToast(`TideDeck 自动启动失败：${error}`);
  }
  state.consoleAutoStarting = false;
  setBusy(false);
  await refreshConsole();
  fire(warmUpFolderAccess({ silent: true }));
}

export function onConnectClick() {
  return isConnected() ? disconnectNetwork() : connectNetwork(true);
}

export function onTrayAction(payload) {
  return payload === 'connect' ? connectNetwork(true) : disconnectNetwork();
}

async function runInstaller(id, busyLabel, doneText, restLabel) {
  const button = byId(id);
  button.disabled = true;
  button.textContent = busyLabel;
  try {
    await invoke('install_daemon');
    showToast(doneText);
  } catch (error) {
    showToast(String(error));
  }
  button.disabled = false;
  button.textContent = restLabel;
  await refreshDaemon();
}

export function installDaemon() {
  return runInstaller(
    'btn-install-daemon',
    '正在安装…（请在系统弹窗中输入密码）',
    '后台服务安装完成',
    '安装后台服务（需管理员密码）',
  );
}

export function upgradeDaemon() {
  return runInstaller(
    'btn-upgrade-daemon',
    '正在升级…（请在系统弹窗中输入密码）',
    '后台服务已升级',
    '一键升级后台服务（需管理员密码）',
  );
}

export function wireRefreshButtons() {
  byId('btn-connect').addEventListener('click', () => fire(onConnectClick()));
  byId('btn-install-daemon').addEventListener('click', () => fire(installDaemon()));
  byId('btn-upgrade-daemon').addEventListener('click', () => fire(upgradeDaemon()));
}
