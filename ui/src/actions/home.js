// The network card's own buttons: the password toggle, the one-time notice and the local console.
import { consoleUp, localConsoleUrl } from '../selectors.js';
import { openUrl } from '../shell.js';
import { store } from '../store.js';
import { requestProviderConsent } from './consent.js';
import { showToast } from './toast.js';

export function togglePassword() {
  store.set((s) => ({ passwordShown: !s.passwordShown }));
}

export function dismissFirstPassword() {
  store.set({ firstAdminPassword: null });
}

export function openLocalConsole() {
  const s = store.get();
  if (!consoleUp(s)) return;
  // Reports its own outcome in toasts; the browser should not wait for it.
  Promise.resolve(requestProviderConsent()).catch(() => {});
  openUrl(localConsoleUrl(s)).catch((error) => showToast(`打开浏览器失败：${error}`));
}
