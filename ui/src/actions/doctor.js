// Console tab: the diagnostics report.
import { invoke } from '../shell.js';
import { store } from '../store.js';
import { showToast } from './toast.js';

export async function runDoctor() {
  store.set({ doctorRunning: true });
  try {
    store.set({ doctorReport: await invoke('daemon_doctor', {}) });
  } catch (error) {
    showToast(String(error));
  } finally {
    store.set({ doctorRunning: false });
  }
}
