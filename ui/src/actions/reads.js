// Keeps the daemon's and the console's state current, and brings up a console that is down while
// the network runs.
import { fire } from '../fire.js';
import { connectIdleLabel, isConnected } from '../selectors.js';
import { invoke } from '../shell.js';
import { store } from '../store.js';
import { showToast } from './toast.js';
import { warmUpFolderAccess } from './warmup.js';

// Work that follows every read (main.js hands in the QR area's update), run unawaited.
let afterRead = () => {};

export function afterEveryRead(work) {
  afterRead = work;
}

// Every read brings the telemetry switch back to the console's configuration, which is what it
// stands for; a change of the switch in between is written there first.
function readDone() {
  store.set((s) => ({ telemetryOn: Boolean(s.consoleConfig?.telemetryOptIn) }));
  fire(afterRead());
}

export async function refreshDaemon() {
  try {
    const status = await invoke('daemon_status');
    store.set({ daemonStatus: status, daemonOk: true });
  } catch {
    store.set({ daemonOk: false, daemonStatus: null });
  }
  readDone();
}

export async function refreshConsole() {
  try {
    const status = await invoke('tidedeck_status');
    const config = await invoke('tidedeck_config');
    store.set({ consoleStatus: status, consoleConfig: config, consoleError: null });
  } catch (error) {
    // The last known configuration keeps the card's port, token and administrator visible.
    store.set({ consoleStatus: null, consoleError: String(error) });
  }
  readDone();
  fire(autoStartConsole());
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
    keepFirstPassword(await invoke('tidedeck_start'));
    showToast('检测到组网已在运行，已自动启动 TideDeck，手机可以接入了');
  } catch (error) {
    showToast(`TideDeck 自动启动失败：${error}`);
  }
  store.set({ consoleAutoStarting: false });
  setBusy(false);
  await refreshConsole();
  fire(warmUpFolderAccess({ silent: true }));
}
