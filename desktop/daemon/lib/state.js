// The network the daemon created and the services mounted on it, kept across restarts.
// Whether the network runs is deliberately not stored: after a restart it is configured but
// down, and the panel's automatic reconnect brings it up again.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { corvantaDir, ensurePrivateDir, writeFileAtomic } from '#companion/private-files.js';
import { readJsonFile } from './files.js';

/** The daemon's private folder: CORVANTA_DAEMON_STATE_DIR (the system service's), else ~/.corvanta. */
export function daemonStateDir() {
  return process.env.CORVANTA_DAEMON_STATE_DIR || corvantaDir();
}

export function stateFile() {
  return path.join(daemonStateDir(), 'daemon-network.json');
}

function validPort(n) {
  return Number.isInteger(n) && n >= 1 && n <= 65535;
}

function sanitize(raw) {
  const out = { network: null, mounts: [], deviceId: typeof raw?.deviceId === 'string' ? raw.deviceId : null, refused: null };
  // Why the authority's refusal dropped the enrolment, kept until the next one.
  const r = raw?.refused;
  if (typeof r?.error === 'string' && typeof r.hint === 'string') out.refused = { error: r.error.slice(0, 500), hint: r.hint.slice(0, 500) };
  const n = raw?.network;
  if (n && typeof n.name === 'string' && typeof n.virtualIp === 'string' &&
      typeof n.deviceId === 'string') {
    out.network = {
      name: n.name,
      virtualIp: n.virtualIp,
      deviceId: n.deviceId,
      authBound: n.authBound === true,
      accountId: typeof n.accountId === 'string' ? n.accountId : null,
    };
  }
  for (const m of Array.isArray(raw?.mounts) ? raw.mounts : []) {
    if (typeof m?.name === 'string' && validPort(m.localPort) && validPort(m.externalPort)) {
      out.mounts.push({ name: m.name, localPort: m.localPort, externalPort: m.externalPort });
    }
  }
  return out;
}

export function loadState(log) {
  const file = stateFile();
  const { value, error } = readJsonFile(file);
  if (!error) return sanitize(value);
  // Keep the unreadable file for inspection instead of overwriting it on the next save.
  const aside = `${file}.invalid-${Date.now()}`;
  try {
    fs.renameSync(file, aside);
    log(`network state unreadable (${error.message}); moved to ${aside}, starting unconfigured`);
  } catch {
    log(`network state unreadable (${error.message}); starting unconfigured`);
  }
  return { network: null, mounts: [], deviceId: null, refused: null };
}

export function saveState(state) {
  ensurePrivateDir(daemonStateDir());
  writeFileAtomic(stateFile(), `${JSON.stringify(state, null, 2)}\n`);
}

/** This computer's id, made once: the authority keeps its mesh address under it. */
export function newDeviceId() {
  return crypto.randomUUID();
}

/** A network name derived from the account, so every computer of one account shares it. */
export function accountNetworkName(userId) {
  const h = crypto.createHash('sha256').update(userId).digest('hex');
  return `crv-acct-${h.slice(0, 10)}`;
}
