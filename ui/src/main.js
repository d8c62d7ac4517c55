// Start-up of the control panel: the only place where views meet actions. Views draw from the
// store and report what the user did; actions change the store and talk to the shell and the
// account service.
import * as account from './actions/account.js';
import { requestConsentFromButton, requestProviderConsent } from './actions/consent.js';
import { runDoctor } from './actions/doctor.js';
import { watchNetworkDrops } from './actions/desktop-notify.js';
import { dismissFirstPassword, openLocalConsole, togglePassword } from './actions/home.js';
import { connectNetwork, onTrayAction, runInstaller, toggleConnection } from './actions/network.js';
import { updatePairing } from './actions/pairing.js';
import {
  CONSOLE_POLL_MS,
  afterEveryRead,
  consoleTick,
  refreshConsole,
  refreshDaemon,
} from './actions/reads.js';
import { mountService, refreshServices, serviceTick, unmountService } from './actions/services.js';
import * as settings from './actions/settings.js';
import { showTab } from './actions/tabs.js';
import { pageVisibility } from './actions/visibility.js';
import { mirrorStatusItem } from './actions/tray-mirror.js';
import { warmUpFolderAccess, warmUpFromButton } from './actions/warmup.js';
import { fire } from './fire.js';
import { platformOf } from './platform.js';
import { engineRunning } from './selectors.js';
import { appVersion, listen, openUrl } from './shell.js';
import { store } from './store.js';
import { mountAccount } from './views/account.js';
import { mountDetailsTab } from './views/details-tab.js';
import { mountHomeStatus } from './views/home-status.js';
import { mountNetworkCard } from './views/network-card.js';
import { mountQrArea } from './views/qr-area.js';
import { mountSettingsTab } from './views/settings-tab.js';
import { mountTabs } from './views/tabs.js';
import { mountToast } from './views/toast.js';

/* global __CLAIM_URL__ */
const CLAIM_URL = __CLAIM_URL__; // set by the build

export const DAEMON_POLL_MS = 5000;
export const SERVICE_TICK_MS = 4000;

// Handlers take no event: what the user did arrives as plain values.
const act = (action) => (...args) => fire(action(...args));

function wire() {
  mountToast(store);
  mountTabs(store, { select: act(showTab) });
  mountHomeStatus(store, {
    toggleConnection: act(toggleConnection),
    install: act(runInstaller),
  });
  mountNetworkCard(store, {
    togglePassword,
    dismissFirstPassword,
    openLocalConsole,
  });
  mountQrArea(store);
  mountAccount(store, {
    signIn: act(account.signInFromForm),
    signOut: act(account.signOut),
    openClaimPage: () => fire(openUrl(CLAIM_URL)),
  });
  mountDetailsTab(store, {
    refreshServices: act(refreshServices),
    mount: act(mountService),
    unmount: act(unmountService),
    runDoctor: act(runDoctor),
  });
  mountSettingsTab(store, {
    changeAppSetting: act(settings.changeAppSetting),
    changeTelemetry: act(settings.changeTelemetry),
    requestConsent: act(requestConsentFromButton),
    warmUp: act(warmUpFromButton),
    openFdaSettings: act(settings.openFdaSettings),
  });
  mirrorStatusItem(store);
  afterEveryRead(updatePairing);
  fire(listen('tray-action', (payload) => fire(onTrayAction(payload))));
  watchNetworkDrops(store, { reconnect: () => connectNetwork(false) });
  fire(listen('show-tab', (tab) => fire(showTab(String(tab)))));
  // WebKit reports the window's hide, minimise and show as the document's visibility.
  document.addEventListener('visibilitychange', () => fire(pageVisibility(document.hidden)));
}

// The reads of start-up, and the timers that repeat them.
function startReads() {
  fire(account.readSession());
  appVersion()
    .then((version) => store.set({ appVersion: String(version) }))
    .catch(() => {});
  fire(settings.loadAppSettings());
  fire(
    refreshDaemon().then(() => {
      // A network that was configured before the app quit comes back by itself.
      const s = store.get();
      if (s.daemonOk && s.daemonStatus?.network && !engineRunning(s)) return connectNetwork(false);
    }),
  );
  fire(
    refreshConsole().then(() => {
      fire(requestProviderConsent());
      fire(warmUpFolderAccess({ silent: true }));
    }),
  );
  setInterval(() => fire(refreshDaemon()), DAEMON_POLL_MS);
  setInterval(() => fire(consoleTick()), CONSOLE_POLL_MS);
  // The services' list is read only while the Console section is on screen.
  whileShown(() => fire(serviceTick({ pageHidden: document.hidden })), SERVICE_TICK_MS);
}

// A timer whose work only a shown panel needs: a hidden page is not woken for it.
function whileShown(work, ms) {
  let timer = null;
  const follow = ({ pageHidden }) => {
    if (pageHidden && timer !== null) {
      clearInterval(timer);
      timer = null;
    } else if (!pageHidden && timer === null) {
      timer = setInterval(work, ms);
    }
  };
  follow(store.get());
  store.subscribe(follow);
}

export function start() {
  wire();
  store.set({
    platform: platformOf(navigator.userAgent, navigator.platform),
    pageHidden: document.hidden,
  });
  // The first paint and the first answer wait for none of the start-up reads: the page draws
  // what it knows now, and the reads follow in a task of their own.
  setTimeout(startReads, 0);
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start, { once: true });
} else {
  start();
}
