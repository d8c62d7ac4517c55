// Details tab: the diagnostics report.
import { invoke } from '../shell.js';
import { store } from '../store.js';
import { showToast } from './toast.js';

export async function runDoctor() {
  store.set({ doctorRunning: true });
  const sent = store.stamp();
  try {
    const report = await invoke('daemon_doctor', {});
    if (store.claim('doctor', sent)) store.set({ doctorReport: report });
  } catch (error) {
    showToast(String(error));
  } finally {
    store.set({ doctorRunning: false });
  }
}
