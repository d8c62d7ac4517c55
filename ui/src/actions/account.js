// Account sign-in (Settings card and Home gate), sign-out, and the stored session at start.
import * as backend from '../backend.js';
import { errorText } from '../format.js';
import { engineRunning } from '../selectors.js';
import { store } from '../store.js';
import { bindAccount, reconnectNetwork } from './binding.js';
import { clearQrPayload, stopPairing } from './pairing.js';
import { refreshConsole, refreshDaemon } from './reads.js';
import { syncTelemetryFromCloud } from './settings.js';
import { showToast } from './toast.js';

export async function signIn(email, password) {
  let signedIn;
  try {
    signedIn = await backend.signInWithPassword(email, password);
  } catch {
    // The service's own wording is not shown; every refusal reads the same.
    throw '邮箱或密码不正确';
  }
  store.set({ accountEmail: (signedIn && signedIn.email) || null });
  await bindAccount();
  if (engineRunning(store.get())) await reconnectNetwork();
  stopPairing();
  clearQrPayload();
  await Promise.all([refreshDaemon(), refreshConsole()]);
  await syncTelemetryFromCloud();
}

export async function signOut() {
  try {
    await backend.signOut();
  } catch {
    // The local session is what matters; the service forgets it on its own.
  }
  store.set((s) => ({ accountEmail: null, gateFormResets: s.gateFormResets + 1 }));
  stopPairing();
  clearQrPayload();
  showToast('已退出登录（组网配置保留，重新登录即可恢复）');
  await refreshDaemon();
}

export async function readSession() {
  try {
    const session = await backend.getSession();
    store.set({ accountEmail: (session && session.email) || null });
    if (session) syncTelemetryFromCloud().catch(() => {});
  } catch {
    // Signed-out is the safe reading of an unreadable session.
  }
}

// `form` is 'settings' (the Settings card) or 'gate' (the Home section's sign-in gate).
export async function signInFromForm(form, email, password) {
  if (store.get().signingIn[form]) return; // Enter while a sign-in is already running
  const address = String(email ?? '').trim();
  if (!address || !password) {
    showToast('请输入邮箱和密码');
    return;
  }
  const busy = (flag) => store.set((s) => ({ signingIn: { ...s.signingIn, [form]: flag } }));
  busy(true);
  try {
    await signIn(address, password);
    const shown = store.get().accountEmail || address;
    if (form === 'gate') {
      store.set((s) => ({ qr: { ...s.qr, gate: false } }));
      showToast(`已登录 ${shown}，手机扫码即可连接`);
    } else {
      showToast(`已登录 ${shown}，并以账号组网`);
    }
  } catch (error) {
    showToast(`登录失败：${errorText(error)}`);
  } finally {
    busy(false);
  }
}
