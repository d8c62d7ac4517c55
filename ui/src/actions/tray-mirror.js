// The status item mirrors the page: whenever the derived status changes, the shell hears of it.
import { trayStatus } from '../selectors.js';
import { invoke } from '../shell.js';

const same = (a, b) =>
  a.state === b.state && a.statusText === b.statusText && a.connected === b.connected &&
  a.daemonOk === b.daemonOk;

export function mirrorStatusItem(store) {
  let sent = null;
  const update = (state) => {
    const status = trayStatus(state);
    if (!status || (sent && same(sent, status))) return;
    sent = status;
    // The tray only mirrors the page; its problems are not the user's concern here.
    invoke('update_tray', status).catch(() => {});
  };
  update(store.get());
  return store.subscribe(update);
}
