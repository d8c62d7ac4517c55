// The request to read other tools' provider configurations: on macOS the system asks the user
// once per boot. The console manager answers whether it is still needed.
import { consentAskedThisBoot, providerConsentNeeded } from '../selectors.js';
import { invoke } from '../shell.js';
import { store } from '../store.js';
import { refreshConsole } from './reads.js';
import { showToast } from './toast.js';

let asking = null; // the request in flight, shared by every caller

async function askForConsent() {
  showToast('每次重启后 macOS 需重新确认一次：请在系统弹窗点「允许」，本次开机内不再询问');
  try {
    const answer = await store.changing(['console'], () => invoke('tidedeck_scan', {}));
    showToast(
      answer?.granted === true
        ? '授权完成，本次开机内不再询问'
        : '未完成授权——本次开机不再自动询问，可在设置页随时手动重试',
    );
    await refreshConsole();
  } catch (error) {
    showToast(String(error));
  }
}

export function requestProviderConsent({ force = false } = {}) {
  const s = store.get();
  if (!providerConsentNeeded(s)) return Promise.resolve();
  if (!force && consentAskedThisBoot(s)) return Promise.resolve();
  if (asking) return asking;
  // Published before it can settle and cleared only while still current, so a request that
  // fails at once leaves no stale handle behind.
  const request = askForConsent();
  asking = request;
  const clear = () => {
    if (asking === request) asking = null;
  };
  request.then(clear, clear);
  return request;
}

export async function requestConsentFromButton() {
  store.set({ consentButtonBusy: true });
  try {
    await requestProviderConsent({ force: true });
  } finally {
    store.set({ consentButtonBusy: false });
  }
  await refreshConsole();
}
