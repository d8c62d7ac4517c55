// Account sign-in (Settings card and Home gate), sign-out, and the stored session at start.
import * as accountService from '../account-service.js';
import { fire } from '../fire.js';
import { errorText } from '../format.js';
import { engineRunning, isConnected } from '../selectors.js';
import { invoke } from '../shell.js';
import { store } from '../store.js';
import { bindToken, reconnectNetwork, sessionToken } from './binding.js';
import { connectNetwork } from './network.js';
import { clearQrPayload, stopPairing, updatePairing } from './pairing.js';
import { refreshConsole, refreshDaemon } from './reads.js';
import { syncTelemetryFromAccount } from './settings.js';
import { showToast } from './toast.js';

/* global __ACCOUNT_URL__ */
const LOOPBACK_URL = /^http:\/\/(127\.0\.0\.1|localhost|\[::1\]):\d+(\/|$)/;

// An account service on this computer (the development stack's) gets the e-mail and password
// only once the core has checked that the program listening on its port is that service: any
// local user can bind the port while it is down. Its text says who holds the port.
async function checkLocalAccountService() {
  if (!LOOPBACK_URL.test(__ACCOUNT_URL__)) return;
  try {
    await invoke('account_service_check', { url: __ACCOUNT_URL__ });
  } catch (error) {
    throw errorText(error);
  }
}

// Resolves with null when the account is signed in and the network runs under it, or with the
// text of what failed after the password was accepted (the daemon refused the binding or the
// network did not come back); the account stays signed in then, and the caller says both.
export async function signIn(email, password) {
  store.touch('account');
  await checkLocalAccountService();
  let signedIn;
  try {
    signedIn = await accountService.signInWithPassword(email, password);
  } catch (error) {
    // A refusal reads the same whatever the service said; a service that did not answer says so.
    throw error && error.unreachable ? errorText(error) : '邮箱或密码不正确';
  }
  store.touch('account');
  store.set({ accountEmail: (signedIn && signedIn.email) || null });
  let token;
  try {
    token = await sessionToken();
  } catch (error) {
    // A session without a token cannot bind the network; signed out is the truthful state.
    await accountService.signOut().catch(() => {});
    store.touch('account');
    store.set({ accountEmail: null });
    throw error;
  }
  let networkProblem = null;
  try {
    await bindToken(token);
    if (engineRunning(store.get())) await reconnectNetwork();
  } catch (error) {
    networkProblem = errorText(error);
  }
  stopPairing();
  clearQrPayload();
  await Promise.all([refreshDaemon(), refreshConsole()]);
  await syncTelemetryFromAccount();
  return networkProblem;
}

export async function signOut() {
  store.touch('account');
  try {
    await accountService.signOut();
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
  const sent = store.stamp();
  try {
    const session = await accountService.getSession();
    if (store.claim('account', sent)) {
      store.set({ accountEmail: (session && session.email) || null });
      if (session) syncTelemetryFromAccount().catch(() => {});
    } // else a sign-in or sign-out came first
  } catch {
    // Signed-out is the safe reading of an unreadable session.
  }
  store.set({ sessionRead: true });
  // The QR area waits for the account as much as for the daemon.
  fire(updatePairing());
}

// `form` is 'settings' (the Settings card) or 'gate' (the Home section's sign-in gate).
export async function signInFromForm(form, email, password) {
  if (store.get().signingIn[form]) return; // Enter while a sign-in is already running
  // A refusal is said under the form it belongs to, not in the toast at the window's edge.
  const refuse = (text) => store.set((s) => ({ signInError: { ...s.signInError, [form]: text } }));
  const address = String(email ?? '').trim();
  if (!address || !password) {
    refuse('请输入邮箱和密码');
    return;
  }
  refuse(null);
  const busy = (flag) => store.set((s) => ({ signingIn: { ...s.signingIn, [form]: flag } }));
  busy(true);
  let connectNext = false;
  try {
    const networkProblem = await signIn(address, password);
    const shown = store.get().accountEmail || address;
    const down = !isConnected(store.get());
    if (form === 'gate') store.set((s) => ({ qr: { ...s.qr, gate: false } }));
    if (networkProblem) showToast(`已登录 ${shown}，但未能以账号组网：${networkProblem}`);
    else if (form === 'gate' && down) {
      // The gate stood in for the code: what the user came for is the network, so it follows.
      showToast(`已登录 ${shown}，正在组网…`);
      connectNext = true;
    } else if (form === 'gate') showToast(`已登录 ${shown}，手机扫码即可连接`);
    else if (down) showToast(`已登录 ${shown}，点「连接」即可组网`);
    else showToast(`已登录 ${shown}，并以账号组网`);
  } catch (error) {
    refuse(`登录失败：${errorText(error)}`);
  } finally {
    busy(false);
  }
  if (connectNext) await connectNetwork(true);
}
