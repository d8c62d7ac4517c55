// Details tab (the daemon's side): the peers table, the service lists and the diagnostics report.
import { byId, setDisabled, setShown, setText } from '../dom.js';
import { doctorText, latencyText, serviceLabel, text } from '../format.js';
import { peers } from '../selectors.js';
import { drawOnChange } from './draw.js';

function element(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

// Rows are kept and only their changed cells rewritten: latencies move on every poll, the rest
// rarely does.
function drawPeers(s) {
  const body = byId('peers-body');
  const list = peers(s);
  list.forEach((peer, i) => {
    let row = body.rows[i];
    if (!row) {
      row = document.createElement('tr');
      for (let cell = 0; cell < 4; cell += 1) row.append(document.createElement('td'));
      body.append(row);
    }
    const cells = [
      text(peer?.ipv4),
      text(peer?.hostname) || '-',
      text(peer?.pathType),
      latencyText(peer?.latMs),
    ];
    cells.forEach((value, cell) => setText(row.cells[cell], value));
  });
  while (body.rows.length > list.length) body.rows[body.rows.length - 1].remove();
  setShown('peers-empty', list.length === 0);
}

const muted = (content) => element('p', 'muted', content);

function button(label, className, onClick) {
  const node = element('button', className, label);
  node.type = 'button';
  node.addEventListener('click', onClick);
  return node;
}

function mountedRow(service, unmount) {
  const row = element('div', 'row');
  if (service.builtin) {
    row.append(element('span', '', `${text(service.name)} · ${text(service.url)}（内建）`));
    return row;
  }
  const target = service.url ? text(service.url) : `:${text(service.externalPort)}`;
  const pending = service.running ? '' : '（待生效）';
  const label = serviceLabel(service.name, service.localPort);
  const local = `127.0.0.1:${text(service.localPort)}`;
  row.append(element('span', '', `${label} · ${local} → ${target}${pending}`));
  row.append(button('卸载', 'link', () => unmount(service.localPort)));
  return row;
}

function candidateRow(candidate, mount) {
  const row = element('div', 'row');
  row.append(element('span', '', serviceLabel(candidate.name, candidate.localPort)));
  row.append(button('挂载', '', () => mount(candidate)));
  return row;
}

export function mountDetailsTab(store, { refreshServices, mount, unmount, runDoctor }) {
  drawOnChange(store, (s) => [s.daemonStatus], drawPeers);

  drawOnChange(store, (s) => [s.services?.mounted, s.servicesError], (s) => {
    const list = byId('svc-mounted');
    if (s.servicesError) {
      list.replaceChildren(muted(s.servicesError));
      return;
    }
    const services = s.services?.mounted ?? [];
    list.replaceChildren(...services.map((service) => mountedRow(service, unmount)));
    if (services.length === 0) list.append(muted('尚未挂载服务。'));
  });
  drawOnChange(store, (s) => [s.services?.candidates], (s) => {
    const candidates = s.services?.candidates ?? [];
    const list = byId('svc-candidates');
    list.replaceChildren(...candidates.map((candidate) => candidateRow(candidate, mount)));
    if (candidates.length === 0) list.append(muted('未发现可挂载的 localhost 网页服务。'));
  });

  drawOnChange(store, (s) => [s.doctorReport], ({ doctorReport }) => {
    setText('doctor-body', doctorText(doctorReport));
  });
  drawOnChange(store, (s) => [s.doctorRunning], ({ doctorRunning }) => {
    setDisabled('btn-doctor', doctorRunning);
    setText('btn-doctor', doctorRunning ? '检测中…' : '重新检测');
  });

  byId('btn-svc-refresh').addEventListener('click', () => refreshServices());
  byId('btn-doctor').addEventListener('click', () => runDoctor());
}
