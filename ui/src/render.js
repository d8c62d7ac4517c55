// One full render of the panel, run after every daemon or console refresh.
import { renderPeers } from './console-tab.js';
import { updatePairing } from './pairing.js';
import { renderAccount, renderFirstPassword, renderNetwork, renderStatus } from './status.js';

export function renderAll() {
  renderStatus();
  renderNetwork();
  renderFirstPassword();
  renderPeers();
  renderAccount();
  // The QR area talks to the account service; a render never waits for it.
  Promise.resolve(updatePairing()).catch(() => {});
}
