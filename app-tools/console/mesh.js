// Follows the mesh's tun device: it appears and goes with the mesh. One small read of this
// network namespace's device table every few seconds notices it; the interface list is read
// only while the device exists.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';

export const MESH_DEVICE = process.env.CORVANTA_MESH_DEVICE || 'corvanta0';
const POLL_MS = 3000;

function ipv4ToInt(text) {
  const m = /^(?:::ffff:)?(\d+)\.(\d+)\.(\d+)\.(\d+)$/i.exec(text ?? '');
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  if (parts.some((p) => p > 255)) return null;
  return ((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]) >>> 0;
}

export class MeshWatch {
  constructor({ onAddress, device = MESH_DEVICE }) {
    this.onAddress = onAddress;
    this.device = device;
    this.current = null; // {address, netmask}
    this.timer = null;
  }

  read() {
    if (process.platform === 'linux') {
      let table = '';
      try {
        table = fs.readFileSync('/proc/self/net/dev', 'utf8');
      } catch {
        // No table: ask the interface list.
      }
      if (table && !table.split('\n').some((line) => line.trimStart().startsWith(`${this.device}:`))) return null;
    }
    const entry = (os.networkInterfaces()[this.device] ?? []).find((a) => a.family === 'IPv4');
    return entry && net.isIPv4(entry.address) ? { address: entry.address, netmask: entry.netmask } : null;
  }

  tick() {
    const next = this.read();
    if ((next?.address ?? null) === (this.current?.address ?? null)) return;
    const previous = this.current?.address ?? null;
    this.current = next;
    this.onAddress(next?.address ?? null, previous);
  }

  start() {
    this.tick();
    this.timer = setInterval(() => this.tick(), POLL_MS);
    this.timer.unref();
  }

  stop() {
    clearInterval(this.timer);
  }

  /** Whether a peer's address lies in the mesh network (the tun address's own prefix). */
  inMesh(remote) {
    if (!this.current) return false;
    const ip = ipv4ToInt(remote);
    const own = ipv4ToInt(this.current.address);
    const mask = ipv4ToInt(this.current.netmask);
    return ip !== null && own !== null && mask !== null && (ip & mask) >>> 0 === (own & mask) >>> 0;
  }
}
