// Account sign-in and sign-out (Settings card and Home gate), and handing the
// account's access token to the daemon so the mesh network belongs to the account.

import * as backend from './backend.js';
import { byId, showToast } from './dom.js';
import { clearQrPayload, stopPairing } from './pairing.js';
import { refreshConsole, refreshDaemon } from './refresh.js';
import { syncTelemetryFromCloud } from './settings-tab.js';
import { invoke, openUrl } from './shell.js';
import { state } from './state.js';
import { renderAccount } from './status.js';

const CLAIM_URL = typeof __CLAIM_URL__ !== 'undefined' ? __CLAIM_URL__ : 'http://127.0.0.1:54321/claim';

// Failures arrive as plain texts from the shell and as Errors from the backend module.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

export async function bindAccount() {
  let session = null;
  try {
    session = await backend.getSession();
  } catch {
    session = null;
  }
  if (!session || !session.accessToken) throw '登录态获取失败，请重新登录';
  await invoke('daemon_bind_auth', { accessToken: session.accessToken });
}

// Brings the network back up so the daemon rejoins under the newly bound account.
export async function reconnectNetwork() {
  try {
    await invoke('daemon_disconnect');
  } catch {
    // Already down is as good as taken down.
  }
  const answer = await invoke('daemon_connect');
  if (answer && typeof answer.error === 'string' && answer.error) throw answer.error;
}

export async function signIn(email, password) {
  let signedIn;
  try {
    signedIn = await backend.signInWithPassword(email, password);
  } catch {
    // The service's own wording is not shown; every refusal reads the same.
    throw '邮箱或密码不正确';
  }
  state.accountEmail = (signedIn && signedIn.email) || null;
  await bindAccount();
  const st = state.daemonStatus;
  if (st && st.easytier && st.easytier.running) await reconnectNetwork();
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
  state.accountEmail = null;
  stopPairing();
  clearQrPayload();
  byId('home-password').value = '';
  showToast('已退出登录（组网配置保留，重新登录即可恢复）');
  renderAccount();
  await refreshDaemon();
}

export async function readSession() {
  try {
    const session = await backend.getSession();
    state.accountEmail = (session && session.email) || null;
    if (session) syncTelemetryFromCloud().catch(() => {});
    renderAccount();
  } catch {
    // Signed-out is the safe reading of an unreadable session.
  }
}

async function signInFromForm({ emailId, passwordId, buttonId, fromGate }) {
  const button = byId(buttonId);
  if (button.disabled) return; // Enter while a sign-in is already running
  const email = byId(emailId).value.trim();
  const password = byId(passwordId).value;
  if (!email || !password) {
    showToast('请输入邮箱和密码');
    return;
  }
  button.disabled = true;
  button.textContent = '登录中…';
  try {
    await signIn(email, password);
    const shown = state.accountEmail || email;
    if (fromGate) {
      byId('qr-gate').classList.add('hidden');
      showToast(`已登录 ${shown}，手机扫码即可连接`);
    } else {
      showToast(`已登录 ${shown}，并以账号组网`);
    }
  } catch (error) {
    showToast(`登录失败：${errorText(error)}`);
  } finally {
    button.disabled = false;
    button.textContent = '登录';
    renderAccount();
  }
}

const SETTINGS_FORM = { emailId: 'auth-email-input', passwordId: 'auth-password-input', buttonId: 'btn-login' };
const GATE_FORM = { emailId: 'home-email', passwordId: 'home-password', buttonId: 'btn-home-login', fromGate: true };

function onEnter(id, action) {
  byId(id).addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    event.preventDefault();
    action();
  });
}

export function wireAccount() {
  byId('btn-login').addEventListener('click', () => signInFromForm(SETTINGS_FORM));
  onEnter('auth-password-input', () => signInFromForm(SETTINGS_FORM));
  byId('btn-home-login').addEventListener('click', () => signInFromForm(GATE_FORM));
  onEnter('home-password', () => signInFromForm(GATE_FORM));
  byId('btn-logout').addEventListener('click', () => {
    signOut().catch(() => {});
  });
  byId('link-claim').addEventListener('click', (event) => {
    event.preventDefault();
    openUrl(CLAIM_URL).catch(() => {});
  });
}
