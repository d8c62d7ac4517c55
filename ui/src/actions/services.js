// Details tab: the services mounted into the network and the local web pages that could be.
import { serviceLabel, text } from '../format.js';
import { invoke } from '../shell.js';
import { store } from '../store.js';
import { showToast } from './toast.js';

// Discovery also reports non-web listeners (APIs, databases); only web pages are offered.
const isWebsite = (kind) => kind === undefined || kind === null || kind === 'website';

export async function refreshServices() {
  const sent = store.stamp();
  let listed;
  let discovered;
  try {
    [listed, discovered] = await Promise.all([
      invoke('daemon_services', {}),
      invoke('daemon_services_discover', {}),
    ]);
  } catch (error) {
    if (!store.claim('services', sent)) return;
    // Only the mounted list says so; the candidates stay as they were.
    store.set({ servicesError: `服务列表获取失败：${String(error)}` });
    return;
  }
  if (!store.claim('services', sent)) return; // listed before a newer listing or a (un)mount
  const mounted = (Array.isArray(listed?.services) ? listed.services : []).map((s) => s ?? {});
  const found = Array.isArray(discovered?.candidates) ? discovered.candidates : [];
  const candidates = found.filter((candidate) => candidate && isWebsite(candidate.kind));
  store.set({ services: { mounted, candidates }, servicesError: null });
}

export async function mountService(candidate) {
  const label = serviceLabel(candidate.name, candidate.localPort);
  try {
    const answer = await store.changing(['services'], () =>
      invoke('daemon_service_mount', {
        name: candidate.name,
        localPort: candidate.localPort,
        externalPort: null,
      }),
    );
    // The phone reaches the service at the mesh address the daemon bound, not at the local port.
    const url = answer?.service?.url;
    const where = typeof url === 'string' && url !== '' ? url : `:${text(candidate.localPort)}`;
    showToast(`已挂载 ${label}，手机可访问 ${where}`);
  } catch (error) {
    showToast(`挂载失败：${String(error)}`);
  }
  await refreshServices();
}

export async function unmountService(localPort) {
  try {
    await store.changing(['services'], () => invoke('daemon_service_unmount', { localPort }));
    showToast('已卸载');
  } catch (error) {
    showToast(`卸载失败：${String(error)}`);
  }
  await refreshServices();
}

// The lists are kept fresh only while someone can see them.
export function serviceTick({ pageHidden }) {
  const s = store.get();
  if (s.tab !== 'details' || pageHidden || !s.daemonOk) return Promise.resolve();
  return refreshServices();
}
