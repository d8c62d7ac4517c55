// Hands the account's access token to the daemon, so the mesh network belongs to the account, and
// brings the network back up under it.
import * as accountService from '../account-service.js';
import { invoke } from '../shell.js';
import { store } from '../store.js';

export const NO_SESSION_TEXT = '登录态获取失败，请重新登录';

// The signed-in session's access token; fails with NO_SESSION_TEXT when there is none.
export async function sessionToken() {
  let session = null;
  try {
    session = await accountService.getSession();
  } catch {
    session = null;
  }
  if (!session || !session.accessToken) throw NO_SESSION_TEXT;
  return session.accessToken;
}

// The binding changes what the daemon reports (the network is now the account's).
export function bindToken(accessToken) {
  return store.changing(['daemon'], () => invoke('daemon_bind_auth', { accessToken }));
}

export async function bindAccount() {
  await bindToken(await sessionToken());
}

// Brings the network back up so the daemon rejoins under the newly bound account.
export function reconnectNetwork() {
  return store.changing(['daemon'], async () => {
    try {
      await invoke('daemon_disconnect');
    } catch {
      // Already down is as good as taken down.
    }
    const answer = await invoke('daemon_connect');
    if (answer && typeof answer.error === 'string' && answer.error) throw answer.error;
  });
}
