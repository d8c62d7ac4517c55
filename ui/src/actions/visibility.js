// The window closed, minimised or shown again, as the page's own visibility tells. A closed panel
// costs nothing: the pairing code and its ticket go, and the console is read slowly (reads.js).
// Shown again, the panel gets a new code and reads the daemon and the console at once.
import { fire } from '../fire.js';
import { store } from '../store.js';
import { pausePairing, updatePairing } from './pairing.js';
import { refreshConsole, refreshDaemon } from './reads.js';

export function pageVisibility(hidden) {
  if (store.get().pageHidden === hidden) return Promise.resolve();
  store.set({ pageHidden: hidden });
  if (hidden) return pausePairing();
  // The code is made from what the daemon last said (read at most 5 s ago); the fresh reads
  // follow, and a render they bring shares the ticket being created.
  fire(updatePairing());
  fire(refreshDaemon());
  fire(refreshConsole());
  return Promise.resolve();
}
