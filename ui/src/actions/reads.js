// Keeps the daemon's and the console's state current, and brings up a console that is down while
// the network runs. Polls overlap: an answer whose request is older than what the panel already
// shows is dropped (see the store), so a slow answer never undoes a newer one or a flow's change.
import { fire } from '../fire.js';
import { connectIdleLabel, engineRunning, isConnected } from '../selectors.js';
import { invoke } from '../shell.js';
import { sameValue, store } from '../store.js';
import { showToast } from './toast.js';
import { warmUpFolderAccess } from './warmup.js';

// Work that follows every read (main.js hands in the QR area's update), run unawaited.
let afterRead = () => {};

export function afterEveryRead(work) {
  afterRead = work;
}

// Resolves true when the answer was applied, false when it was stale.
export async function refreshDaemon() {
  const sent = store.stamp();
  let patch;
  try {
    patch = { daemonStatus: await invoke('daemon_status'), daemonOk: true };
  } catch {
    let service = null;
    try {
      service = await invoke('background_service_state');
    } catch {
      // Unknown: the banner offers an install, as before.
    }
    patch = { daemonOk: false, daemonStatus: null, daemonService: service };
  }
  if (!store.claim('daemon', sent)) return false;
  store.set(patch);
  fire(afterRead());
  return true;
}

// While the window is hidden nobody sees the console's card. The console's status is read when
// what the console depends on in the daemon's answer changed (reachable, the engine up or down,
// the network's name and address; not the peers' latencies, which change every poll), or every
// five minutes; the configuration with it when the status changed, or every five minutes. The
// status item's dot follows the daemon, which is polled as before.
export const CONSOLE_POLL_MS = 10000;
export const HIDDEN_STATUS_MS = 300000;
export const HIDDEN_CONFIG_MS = 300000;

function consoleDependsOn(s) {
  const network = s.daemonStatus?.network;
  return JSON.stringify([s.daemonOk === true, engineRunning(s), network?.name ?? null,
    network?.virtualIp ?? null]);
}

// When each read was last sent (page clock), and what the daemon said then, for the hidden
// cadence.
const consoleSent = { status: -Infinity, config: -Infinity, daemon: null };

// The telemetry switch shows the console's configuration; it follows only a console answer that
// is newer than the user's last change of it. `withConfig` false reads the status alone and keeps
// the configuration held.
export async function refreshConsole({ withConfig = true } = {}) {
  const sent = store.stamp();
  const before = store.get().consoleStatus;
  let patch;
  try {
    consoleSent.status = Date.now();
    consoleSent.daemon = consoleDependsOn(store.get());
    const status = await invoke('tidedeck_status');
    patch = { consoleStatus: status, consoleError: null };
    // A console that came up, went down or changed its setup may have a new configuration.
    if (withConfig || !sameValue(status, before)) {
      consoleSent.config = Date.now();
      patch.consoleConfig = await invoke('tidedeck_config');
    }
  } catch (error) {
    // The last known configuration keeps the card's port, token and administrator visible.
    patch = { consoleStatus: null, consoleError: String(error) };
  }
  if (!store.claim('console', sent)) return false;
  store.set((s) => {
    const config = 'consoleConfig' in patch ? patch.consoleConfig : s.consoleConfig;
    return { ...patch, telemetryOn: Boolean(config?.telemetryOptIn) };
  });
  fire(afterRead());
  fire(autoStartConsole());
  return true;
}

// The console timer's tick (every CONSOLE_POLL_MS): both reads while the window is shown, the
// slower cadence above while it is hidden.
export function consoleTick() {
  const s = store.get();
  if (!s.pageHidden) return refreshConsole();
  const now = Date.now();
  const daemonChanged = consoleDependsOn(s) !== consoleSent.daemon;
  if (!daemonChanged && now - consoleSent.status < HIDDEN_STATUS_MS) return Promise.resolve(false);
  return refreshConsole({ withConfig: now - consoleSent.config >= HIDDEN_CONFIG_MS });
}

// A flow owns the connect button while it runs; without a label of its own the button keeps the
// one it shows.
export function setBusy(flag, label) {
  store.set((s) => {
    if (!flag) return { busy: false, busyLabel: null };
    const shown = s.busy && s.busyLabel !== null ? s.busyLabel : connectIdleLabel(s);
    return { busy: true, busyLabel: label ?? shown };
  });
}

// The console's first start creates the administrator password; the notice shows it once.
export function keepFirstPassword(started) {
  if (started && started.adminPassword) store.set({ firstAdminPassword: started.adminPassword });
}

// Brings up a console that is down while the network already runs (for example after the app was
// restarted); tried once per page life whatever the outcome, so a broken console cannot loop.
export async function autoStartConsole() {
  const s = store.get();
  if (s.consoleAutoStartTried || s.busy || !isConnected(s)) return;
  const current = s.consoleStatus;
  if (current && current.healthy && !current.needsSetup) return;

  store.set({ consoleAutoStartTried: true, consoleAutoStarting: true });
  setBusy(true);
  try {
    keepFirstPassword(await store.changing(['console'], () => invoke('tidedeck_start')));
    showToast('检测到组网已在运行，已自动启动 TideDeck，手机可以接入了');
  } catch (error) {
    showToast(`TideDeck 自动启动失败：${error}`);
  }
  setBusy(false);
  // The card says 启动中… until an answer read after the start tells how it went.
  await refreshConsole();
  store.set({ consoleAutoStarting: false });
  fire(warmUpFolderAccess({ silent: true }));
}
