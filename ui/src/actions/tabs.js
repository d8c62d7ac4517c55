// Switching tabs; the Details and Settings tabs load what they show when opened.
import { PRODUCT } from '../product.js';
import { store } from '../store.js';
import { runDoctor } from './doctor.js';
import { refreshServices } from './services.js';
import { loadAppSettings } from './settings.js';

// Shared with the core, which opens them from a notification.
export const TABS = PRODUCT.panelTabs;

function onDetailsShown() {
  const work = [];
  const s = store.get();
  if (!s.doctorRanOnce && s.daemonOk) {
    store.set({ doctorRanOnce: true });
    work.push(runDoctor());
  }
  work.push(refreshServices());
  return Promise.all(work);
}

export function showTab(name) {
  const tab = TABS.includes(name) ? name : 'home';
  store.set({ tab });
  if (tab === 'details') return onDetailsShown();
  if (tab === 'settings') return loadAppSettings();
  return Promise.resolve();
}
