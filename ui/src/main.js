// Start-up of the control panel: wiring, the first reads, and the three polling timers.
import { readSession, wireAccount } from './account-ui.js';
import {
  onDetailsTabShown,
  requestProviderConsent,
  serviceTick,
  warmUpFolderAccess,
  wireConsoleTab,
} from './console-tab.js';
import { byId, setShown } from './dom.js';
import {
  connectNetwork,
  fire,
  onTrayAction,
  refreshConsole,
  refreshDaemon,
  wireRefreshButtons,
} from './refresh.js';
import { appVersion, listen } from './shell.js';
import { loadAppSettings, onSettingsTabShown, wireSettingsTab } from './settings-tab.js';
import { state } from './state.js';
import { wireHomeCard } from './status.js';

const SECTIONS = ['home', 'details', 'settings'];
export const DAEMON_POLL_MS = 5000;
export const CONSOLE_POLL_MS = 10000;
export const SERVICE_TICK_MS = 4000;

function showTab(tab, tabs) {
  const name = tab.dataset.tab || 'home';
  for (const other of tabs) other.classList.toggle('active', other === tab);
  for (const section of SECTIONS) setShown(`page-${section}`, section === name);
  if (name === 'details') fire(onDetailsTabShown());
  if (name === 'settings') fire(onSettingsTabShown());
}

function wireTabs() {
  const tabs = [...byId('tabs').querySelectorAll('.tab')];
  for (const tab of tabs) tab.addEventListener('click', () => showTab(tab, tabs));
}

function wire() {
  wireTabs();
  wireHomeCard();
  wireRefreshButtons();
  wireAccount();
  wireConsoleTab();
  wireSettingsTab();
  fire(listen('tray-action', (payload) => fire(onTrayAction(payload))));
  // The privacy card concerns macOS permissions only.
  const agent = navigator.userAgent || '';
  setShown('fda-card', agent.includes('Macintosh') || agent.includes('Mac OS X'));
}

export function start() {
  wire();
  fire(readSession());
  appVersion()
    .then((version) => {
      byId('about-app').textContent = `Corvanta macOS ${version}`;
    })
    .catch(() => {});
  fire(loadAppSettings());
  fire(
    refreshDaemon().then(() => {
      // A network that was configured before the app quit comes back by itself.
      const running = Boolean(state.daemonStatus?.easytier?.running);
      if (state.daemonOk && state.daemonStatus?.network && !running) {
        return connectNetwork(false);
      }
    }),
  );
  fire(
    refreshConsole().then(() => {
      fire(requestProviderConsent());
      fire(warmUpFolderAccess({ silent: true }));
    }),
  );
  setInterval(() => fire(refreshDaemon()), DAEMON_POLL_MS);
  setInterval(() => fire(refreshConsole()), CONSOLE_POLL_MS);
  setInterval(() => fire(serviceTick()), SERVICE_TICK_MS);
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start, { once: true });
} else {
  start();
}
