// Settings tab: the preference switches stored by the core, the telemetry switch (kept in
// step with the account), and the Full Disk Access link.
import { getUserMetadata, updateUserMetadata } from '../account-service.js';
import { fire } from '../fire.js';
import { PREFERENCES } from '../preferences.js';
import { invoke } from '../shell.js';
import { store } from '../store.js';
import { refreshConsole } from './reads.js';
import { showToast } from './toast.js';

// Asked with the switches: a panel for status items may come or go while the app runs.
async function loadStatusHost() {
  try {
    const answer = await invoke('status_host', {});
    store.set({ statusHost: typeof answer?.present === 'boolean' ? answer.present : null });
  } catch {
    // an older core, or no answer: nothing is said about the dot
  }
}

export async function loadAppSettings() {
  fire(loadStatusHost());
  const sent = store.stamp();
  let settings;
  try {
    settings = await invoke('app_settings_get', {});
  } catch {
    return;
  }
  if (!settings || typeof settings !== 'object') return;
  if (!store.claim('appSettings', sent)) return; // read before the user's last change
  const shown = {};
  for (const { key, default: fallback } of PREFERENCES) {
    shown[key] = typeof settings[key] === 'boolean' ? settings[key] : fallback;
  }
  store.set({ appSettings: shown, storedPreferences: shown });
}

// The switch already shows the user's choice; it stays shown while the core stores it.
export async function changeAppSetting(key, value) {
  const preference = PREFERENCES.find((p) => p.key === key);
  if (!preference) return;
  store.set((s) => ({ appSettings: { ...s.appSettings, [key]: value } }));
  try {
    await store.changing(['appSettings'], () => invoke('app_settings_set', { [key]: value }));
  } catch (error) {
    showToast(String(error));
    await loadAppSettings();
    return;
  }
  store.set((s) => ({ storedPreferences: { ...s.storedPreferences, [key]: value } }));
  showToast(value ? preference.on : preference.off);
}

// The switch shows the user's choice at once; console answers read before the choice was stored
// are stale and cannot turn it back ('telemetry' is the user's choice, 'console' where it is kept).
export async function changeTelemetry(enabled) {
  store.touch('telemetry');
  store.set({ telemetryOn: enabled });
  try {
    await store.changing(['console'], () => invoke('set_telemetry', { enabled }));
  } catch (error) {
    showToast(String(error));
    store.set({ telemetryOn: !enabled });
    return;
  }
  showToast(enabled ? '已开启遥测，感谢支持' : '已关闭遥测');
  fire(refreshConsole());
  if (!store.get().accountEmail) return;
  try {
    await updateUserMetadata({ telemetry_opt_in: enabled });
  } catch {
    showToast('云端同步失败：其他设备暂不会跟随此次变更');
  }
}

// The account's preference wins over the local one whenever a session begins, but not over a
// change the user makes on this computer while the account is being read.
export async function syncTelemetryFromAccount() {
  const sent = store.stamp();
  const userChangedSince = () => !store.claim('telemetry', sent);
  let wanted;
  try {
    wanted = (await getUserMetadata())?.telemetry_opt_in;
  } catch {
    return;
  }
  if (typeof wanted !== 'boolean') return;
  if (!store.get().consoleConfig) await refreshConsole();
  if (userChangedSince()) return;
  const config = store.get().consoleConfig;
  if (config && Boolean(config.telemetryOptIn) !== wanted) {
    try {
      await store.changing(['console'], () => invoke('set_telemetry', { enabled: wanted }));
      await refreshConsole();
    } catch {
      // The next sign-in or start tries again; nothing to tell the user.
    }
    return;
  }
  store.set({ telemetryOn: wanted });
}

export async function openFdaSettings() {
  try {
    await invoke('open_fda_settings', {});
  } catch (error) {
    showToast(String(error));
  }
}
