// The single toast line. No queue: a newer toast replaces the visible one and restarts its full
// period.
import { store } from '../store.js';

export const TOAST_MS = 5000;
let hideTimer = null; // the running period, a handle rather than panel state

export function showToast(text) {
  const seq = (store.get().toast?.seq ?? 0) + 1;
  store.set({ toast: { seq, text: String(text), shown: true } });
  if (hideTimer !== null) clearTimeout(hideTimer);
  hideTimer = setTimeout(() => {
    hideTimer = null;
    store.set((s) => ({ toast: { ...s.toast, shown: false } }));
  }, TOAST_MS);
}
