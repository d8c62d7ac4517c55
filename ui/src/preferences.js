// The application preferences the core stores (app_settings_get / app_settings_set), each with
// its switch on the Settings tab and the toasts a change shows. A preference is one entry here
// and one in the core's table; `default` is what it is while never stored.
export const PREFERENCES = [
  {
    key: 'autostart',
    default: true,
    id: 'autostart-toggle',
    label: '开机自动启动（登录后静默驻留，不弹窗）',
    on: '已开启开机自动启动',
    off: '已关闭开机自动启动',
  },
  {
    key: 'trayVisible',
    default: true,
    id: 'tray-visible-toggle',
    label: '在菜单栏显示状态圆点',
    on: '菜单栏圆点已显示',
    off: '菜单栏圆点已隐藏：从「应用程序」再次打开可唤回本面板',
    // Shown under the switch while no panel on the desktop shows status items.
    withoutStatusHost: {
      id: 'tray-host-missing',
      text: '当前桌面没有显示状态圆点的面板，圆点不会出现（GNOME 需启用 AppIndicator 扩展）。从应用列表打开 Corvanta 即可回到本面板。',
    },
  },
  {
    key: 'autoOpenConsole',
    default: true,
    id: 'auto-open-console-toggle',
    label: '连接成功后自动打开本机控制台',
    on: '已开启连接后自动打开控制台',
    off: '已关闭连接后自动打开控制台',
  },
];

// Each preference at its default: what the page follows before the first read.
export function defaultPreferences() {
  return Object.fromEntries(PREFERENCES.map((p) => [p.key, p.default]));
}
