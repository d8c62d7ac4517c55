// Hands the account's access token to the daemon, so the mesh network belongs to the account, and
// brings the network back up under it.
import * as backend from '../backend.js';
import { invoke } from '../shell.js';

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
