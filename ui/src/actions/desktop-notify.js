// The moments worth a desktop notification while the user is away from the window: a phone
// paired, the network dropped without being asked to and came back, the installer ended. The
// shell decides whether the window is out of sight; the page's own toasts stay as they are.
import { fire } from '../fire.js';
import { engineRunning, isConnected } from '../selectors.js';
import { invoke } from '../shell.js';
import { showToast } from './toast.js';

/* global __DEVELOPMENT_BUILD__ */
const DEVELOPMENT_BUILD = typeof __DEVELOPMENT_BUILD__ !== 'undefined' && __DEVELOPMENT_BUILD__;

// A desktop without a notification service answers { shown: false }. A refusal means this page
// sent a kind or a detail the core does not take: a fault of the page, which a development build
// shows; users of a release are not troubled with it.
export function notifyDesktop(kind, detail = '') {
  return invoke('notify_desktop', { kind, detail: String(detail) }).catch((error) => {
    if (!DEVELOPMENT_BUILD) return;
    console.error(`notify_desktop ${kind}: ${error}`);
    showToast(`通知被拒绝：${String(error)}`);
  });
}

// A drop is a change from connected to not connected that no flow of the page caused: flows
// hold `busy` until the daemon has been read after them, and reads sent during a flow's change
// are dropped. A daemon that comes back after not answering starts with the network down, so
// the network is brought back once, as at start-up.
//
// A drop is announced only once it has lasted DROP_NOTICE_MS, and only an announced drop is
// followed by "back": a daemon that goes away and returns every few seconds (a crash loop, a
// flaky service manager) would otherwise send two notifications a cycle. The reconnect does not
// wait for the announcement.
const DROP_NOTICE_MS = 15000;

export function watchNetworkDrops(store, { reconnect }) {
  let wasConnected = null;
  let dropped = null; // null, 'engine' or 'daemon'
  let announced = false;
  let timer = null;
  const endDrop = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (announced) fire(notifyDesktop('network-back'));
    dropped = null;
    announced = false;
  };
  const look = (s) => {
    if (s.daemonOk === null) return;
    const connected = isConnected(s);
    if (wasConnected && !connected && !s.busy && dropped === null) {
      dropped = s.daemonOk ? 'engine' : 'daemon';
      timer = setTimeout(() => {
        timer = null;
        announced = true;
        fire(notifyDesktop('network-down'));
      }, DROP_NOTICE_MS);
    } else if (connected && dropped !== null) {
      endDrop();
    } else if (dropped === 'daemon' && s.daemonOk && s.daemonStatus?.network && !engineRunning(s) && !s.busy) {
      dropped = 'engine'; // one attempt; a later connect by hand still ends the drop
      fire(reconnect());
    }
    wasConnected = connected;
  };
  look(store.get());
  return store.subscribe(look);
}
