// The two main actions, connect and disconnect (from the button and from the status item), and
// the background-service installer buttons.
import { fire } from '../fire.js';
import { errorText } from '../format.js';
import { isConnected, localConsoleUrl, notEnrolled, signInFirst } from '../selectors.js';
import { invoke, openUrl } from '../shell.js';
import { store } from '../store.js';
import { bindAccount } from './binding.js';
import { requestProviderConsent } from './consent.js';
import { notifyDesktop } from './desktop-notify.js';
import { pointAtGate } from './pairing.js';
import { keepFirstPassword, refreshConsole, refreshDaemon, setBusy } from './reads.js';
import { showToast } from './toast.js';
import { warmUpFolderAccess } from './warmup.js';

// The flow keeps the button until the daemon has been read after it, so the button goes from the
// flow's label straight to what the network now is; the console is read meanwhile.
async function readAfterFlow() {
  const consoleRead = refreshConsole();
  await refreshDaemon();
  store.set({ busy: false, busyLabel: null, connectStartedAt: null });
  await consoleRead;
}

// A computer that has not joined an account's network cannot connect: signed in, the account is
// bound first (signed out, the daemon says so and the Home gate offers the sign-in).
async function enrolFirst() {
  const s = store.get();
  if (!notEnrolled(s) || !s.accountEmail) return null;
  try {
    await bindAccount();
    return null;
  } catch (error) {
    return { error: errorText(error) };
  }
}

export async function connectNetwork(userInitiated) {
  if (store.get().busy) return;
  store.set({ connectStartedAt: Date.now() });
  setBusy(true, '连接中…');
  let succeeded = false;
  try {
    const answer = (await enrolFirst()) ?? (await store.changing(['daemon'], () => invoke('daemon_connect')));
    if (answer && answer.error) {
      store.set({ connectStartedAt: null });
      showToast(`组网失败：${answer.error}${answer.hint ? `（${answer.hint}）` : ''}`);
      if (signInFirst(store.get())) pointAtGate();
    } else {
      setBusy(true, '正在启动 TideDeck…');
      keepFirstPassword(await store.changing(['console'], () => invoke('tidedeck_start')));
      showToast(answer && answer.already ? '组网已在运行，TideDeck 已就绪' : '已连接，手机可以接入了');
      if (userInitiated && store.get().storedPreferences.autoOpenConsole) {
        await refreshConsole();
        openUrl(localConsoleUrl(store.get())).catch((error) => showToast(`打开浏览器失败：${error}`));
      }
      succeeded = true;
    }
  } catch (error) {
    store.set({ connectStartedAt: null });
    showToast(String(error));
  }

  await readAfterFlow();
  if (succeeded) {
    fire(requestProviderConsent());
    fire(warmUpFolderAccess());
  }
}

// The console always goes down before the network, and each step runs even if the last failed.
export async function disconnectNetwork() {
  if (store.get().busy) return;
  store.set({ connectStartedAt: null });
  setBusy(true, '断开中…');
  try {
    await store.changing(['console'], () => invoke('tidedeck_stop'));
  } catch (error) {
    showToast(`停止 TideDeck：${error}`);
  }
  try {
    await store.changing(['daemon'], () => invoke('daemon_disconnect'));
  } catch (error) {
    showToast(`断开组网：${error}`);
  }
  showToast('已断开');
  await readAfterFlow();
}

export function toggleConnection() {
  return isConnected(store.get()) ? disconnectNetwork() : connectNetwork(true);
}

// A "连接" chosen again moments later (a double click in the menu, or a panel that sends the
// choice it showed before the item was disabled) finds the first flow running, or over with the
// network up: either way it asks for nothing more.
export function onTrayAction(payload) {
  if (payload !== 'connect') return disconnectNetwork();
  return isConnected(store.get()) ? Promise.resolve() : connectNetwork(true);
}

const INSTALLERS = {
  install: '后台服务安装完成',
  upgrade: '后台服务已升级',
};

// Installs the background service, or upgrades it; the shell runs the system's password prompt.
export async function runInstaller(kind) {
  const busy = (flag) => store.set((s) => ({ installing: { ...s.installing, [kind]: flag } }));
  const service = store.get().daemonService;
  const starting = kind === 'install' && service?.installed && service?.mine;
  busy(true);
  try {
    await store.changing(['daemon'], () => invoke('install_daemon'));
    showToast(starting ? '后台服务已启动' : INSTALLERS[kind]);
    fire(notifyDesktop(`${kind}-done`));
  } catch (error) {
    showToast(String(error));
    fire(notifyDesktop(`${kind}-failed`, error));
  }
  busy(false);
  await refreshDaemon();
}
