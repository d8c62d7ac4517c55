// Settings tab: the telemetry switch (kept in step with the account), the three application
// switches stored by the core, and the Full Disk Access link.
import { getUserMetadata, updateUserMetadata } from './backend.js';
import { byId, showToast } from './dom.js';
import { refreshConsole } from './refresh.js';
import { invoke } from './shell.js';
import { state } from './state.js';

const APP_SWITCHES = [
  {
    id: 'autostart-toggle',
    key: 'autostart',
    on: '已开启开机自动启动',
    off: '已关闭开机自动启动',
  },
  {
    id: 'tray-visible-toggle',
    key: 'trayVisible',
    on: '菜单栏圆点已显示',
    off: '菜单栏圆点已隐藏：从「应用程序」再次打开可唤回本面板',
  },
  {
    id: 'auto-open-console-toggle',
    key: 'autoOpenConsole',
    on: '已开启连接后自动打开控制台',
    off: '已关闭连接后自动打开控制台',
  },
];

export async function loadAppSettings() {
  let settings;
  try {
    settings = await invoke('app_settings_get', {});
  } catch {
    return;
  }
  if (!settings || typeof settings !== 'object') return;
  // A preference never stored reads as on.
  for (const { id, key } of APP_SWITCHES) byId(id).checked = settings[key] !== false;
  state.autoOpenConsole = settings.autoOpenConsole !== false;
}

async function onAppSwitchChange({ id, key, on, off }) {
  const value = byId(id).checked;
  try {
    await invoke('app_settings_set', { [key]: value });
  } catch (error) {
    showToast(String(error));
    await loadAppSettings();
    return;
  }
  if (key === 'autoOpenConsole') state.autoOpenConsole = value;
  showToast(value ? on : off);
}

async function onTelemetryChange() {
  const toggle = byId('telemetry-toggle');
  const enabled = toggle.checked;
  try {
    await invoke('set_telemetry', { enabled });
  } catch (error) {
    showToast(String(error));
    toggle.checked = !enabled;
    return;
  }
  showToast(enabled ? '已开启遥测，感谢支持' : '已关闭遥测');
  // Reload the configuration now so a render does not flip the switch back from the older value.
  refreshConsole();
  if (!state.accountEmail) return;
  try {
    await updateUserMetadata({ telemetry_opt_in: enabled });
  } catch {
    showToast('云端同步失败：其他设备暂不会跟随此次变更');
  }
}

// The account's preference wins over the local one whenever a session begins.
export async function syncTelemetryFromCloud() {
  let wanted;
  try {
    wanted = (await getUserMetadata())?.telemetry_opt_in;
  } catch {
    return;
  }
  if (typeof wanted !== 'boolean') return;
  if (!state.consoleConfig) await refreshConsole();
  const config = state.consoleConfig;
  if (config && Boolean(config.telemetryOptIn) !== wanted) {
    try {
      await invoke('set_telemetry', { enabled: wanted });
      await refreshConsole();
    } catch {
      // The next sign-in or start tries again; nothing to tell the user.
    }
    return;
  }
  byId('telemetry-toggle').checked = wanted;
}

export function onSettingsTabShown() {
  return loadAppSettings();
}

async function onFdaOpen() {
  try {
    await invoke('open_fda_settings', {});
  } catch (error) {
    showToast(String(error));
  }
}

export function wireSettingsTab() {
  byId('telemetry-toggle').addEventListener('change', () => onTelemetryChange());
  for (const entry of APP_SWITCHES) {
    byId(entry.id).addEventListener('change', () => onAppSwitchChange(entry));
  }
  byId('fda-open').addEventListener('click', () => onFdaOpen());
}
