// The Home section's QR area: the hint, the sign-in gate, the one automatic switch to the account
// network, and the pairing ticket's code with its renewal, poll and "paired" hold.
import { insertTicket, readTicket } from '../account-service.js';
import { readableDeviceLabel } from '../device-label.js';
import { fire } from '../fire.js';
import { errorText } from '../format.js';
import { engineRunning, enrolmentRefused, peers, runningNetwork, signInFirst } from '../selectors.js';
import { HINT_IDLE, HINT_REJOIN, HINT_SIGN_IN, store } from '../store.js';
import { bindAccount, reconnectNetwork } from './binding.js';
import { notifyDesktop } from './desktop-notify.js';
import { refreshDaemon } from './reads.js';
import { showToast } from './toast.js';

export const PAYLOAD_TAG = 'crv2';
const RENEW_BEFORE_MS = 3000;
const POLL_MS = 2000;
const HOLD_MS = 15000;
// A phone joins the mesh a moment after it redeemed the code, which may be just before expiry.
const JOIN_AFTER_EXPIRY_MS = 60000;

// Handles of running work, not panel state: the poll timer, and the insert in flight
// ({ epoch, promise }), which renders close together share.
let pollTimer = null;
let ticketCreation = null;

export function pairingPayload(ticketId, deviceId) {
  return deviceId ? `${PAYLOAD_TAG}|${ticketId}|${deviceId}` : `${PAYLOAD_TAG}|${ticketId}`;
}

function showQr(patch) {
  store.set((s) => ({ qr: { ...s.qr, ...patch } }));
}

const hint = (text) => ({ hintText: text, hintShown: true });

// Drops the ticket. The epoch moves on, so an insert that was in flight at that moment cannot
// bring a stale ticket (e.g. of the signed-out account) back.
export function stopPairing() {
  // Every read calls this while no network runs: with nothing to drop, nothing changes.
  if (pollTimer === null && ticketCreation === null && store.get().ticket === null) return;
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = null;
  store.set((s) => ({ ticket: null, ticketEpoch: s.ticketEpoch + 1 }));
}

// The user asked for what only a sign-in allows: the gate comes back into sight, pulsing again.
export function pointAtGate() {
  if (!store.get().qr.gate) return;
  showQr({ gate: false });
  showQr({ gate: true });
}

// Forces the next code to be drawn afresh (after sign-in or sign-out).
export function clearQrPayload() {
  showQr({ payload: null });
}

async function switchToAccountNetwork() {
  store.set({ accountSwitchTried: true });
  try {
    await bindAccount();
    if (engineRunning(store.get())) await reconnectNetwork();
    showToast('已切换到账号网络');
    await refreshDaemon();
  } catch (error) {
    showToast(`账号网络切换失败：${errorText(error)}`);
  }
}

const currentTicket = (id) => {
  const { ticket } = store.get();
  return ticket && ticket.id === id && Date.now() <= ticket.expiresAt ? ticket : null;
};

// A redeemed ticket: the paired message stays a while, and the user hears of it wherever they are.
// Each code is reported once, whichever read saw its redemption first.
function reportPaired(row, ticketId) {
  const code = store.get().lastCode;
  if (code && code.id === ticketId) {
    if (code.announced) return;
    store.set({ lastCode: { ...code, announced: true } });
  }
  stopPairing();
  store.set({ pairedUntil: Date.now() + HOLD_MS });
  const label = readableDeviceLabel(row.device_label) ?? '手机';
  showQr({ payload: null, box: false, ...hint(`📱 ${label} 已接入`) });
  showToast(`${label} 已扫码接入`);
  fire(notifyDesktop('paired', label));
}

async function pollTicket(ticketId) {
  const { ticket } = store.get();
  if (!ticket || ticket.id !== ticketId) return;
  if (Date.now() > ticket.expiresAt) {
    stopPairing();
    return;
  }
  let row = null;
  try {
    row = await readTicket(ticketId);
  } catch {
    return; // an unreadable ticket is simply not redeemed yet
  }
  // The answer may land after the ticket was replaced, dropped or has expired.
  if (!currentTicket(ticketId)) return;
  if (row && row.status === 'redeemed') reportPaired(row, ticketId);
}

// Nobody can scan a code on a closed window: it goes, with its ticket and poll. Creating and
// watching tickets for it would cost the account service requests for nothing. (No hint text is
// left behind, so the new code on show is not taken for the user's next step and scrolled to.)
function dropCode() {
  stopPairing();
  const { qr } = store.get();
  if (qr.box || qr.payload !== null) showQr({ payload: null, box: false, hintText: '' });
}

// The window went out of sight. A phone that scanned the code just before may be redeeming it
// right now, so the ticket is read once more before it is let go.
export async function pausePairing() {
  const { ticket } = store.get();
  dropCode();
  if (!ticket || Date.now() > ticket.expiresAt) return;
  await reportIfRedeemed(ticket.id);
}

// One read of a ticket that is no longer polled; an unreadable one is not redeemed.
async function reportIfRedeemed(ticketId) {
  let row = null;
  try {
    row = await readTicket(ticketId);
  } catch {
    return;
  }
  if (row && row.status === 'redeemed') reportPaired(row, ticketId);
}

// A peer the daemon has not shown before, while the last code may have been redeemed (the
// window closed before its poll saw it, or the peer arrived first): that code's ticket is read
// once, and its redemption reported. One read per new peer, none while nothing joins.
function peerKey(peer) {
  return String(peer?.ipv4 ?? peer?.hostname ?? '');
}

function notePeers(s) {
  if (!runningNetwork(s)) return;
  const keys = peers(s).map(peerKey);
  const seen = s.seenPeers;
  const fresh = seen === null ? [] : keys.filter((key) => !seen.includes(key));
  if (seen !== null && fresh.length === 0) return;
  store.set({ seenPeers: [...new Set([...(seen ?? []), ...keys])] });
  const code = s.lastCode;
  if (fresh.length > 0 && code && !code.announced && Date.now() <= code.expiresAt + JOIN_AFTER_EXPIRY_MS) {
    fire(reportIfRedeemed(code.id));
  }
}

function startPoll(ticketId) {
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = setInterval(() => {
    pollTicket(ticketId);
  }, POLL_MS);
}

function createTicket() {
  const epoch = store.get().ticketEpoch;
  if (ticketCreation && ticketCreation.epoch === epoch) return ticketCreation.promise;
  const promise = (async () => {
    const row = await insertTicket();
    if (!row || !row.id) throw new Error('未知错误');
    if (epoch !== store.get().ticketEpoch) return; // dropped while the insert was in flight
    const expiresAt = Date.parse(row.expires_at);
    const ticket = { id: String(row.id), expiresAt: Number.isNaN(expiresAt) ? 0 : expiresAt };
    store.set({ ticket, lastCode: { ...ticket, announced: false } });
    showQr({ payload: null });
    startPoll(ticket.id);
  })();
  const entry = { epoch, promise };
  ticketCreation = entry;
  const clear = () => {
    if (ticketCreation === entry) ticketCreation = null;
  };
  promise.then(clear, clear);
  return promise;
}

// A newer update, a sign-out or a redemption may have taken over while a step waited.
const superseded = () => !store.get().ticket || Date.now() < store.get().pairedUntil;

async function showTicketQr(network) {
  try {
    const { ticket } = store.get();
    if (!ticket || Date.now() > ticket.expiresAt - RENEW_BEFORE_MS) await createTicket();
    if (superseded()) return;
    const payload = pairingPayload(store.get().ticket.id, network.deviceId);
    if (payload !== store.get().qr.payload) showQr({ payload });
    if (superseded()) return;
    showQr({ box: true, hintShown: false });
  } catch (error) {
    showQr({ box: false, ...hint(`登录票据创建失败：${errorText(error)}`) });
  }
}

// Runs after every read, unawaited; each step re-reads the state it needs.
export async function updatePairing() {
  notePeers(store.get());
  const s = store.get();
  const network = runningNetwork(s);
  if (!network) {
    stopPairing();
    // A new computer cannot connect before a sign-in: the gate is shown where the code will be.
    const gate = signInFirst(s);
    const signInHint = enrolmentRefused(s) ? HINT_REJOIN : HINT_SIGN_IN;
    showQr({ payload: null, box: false, gate, ...hint(gate ? signInHint : HINT_IDLE) });
    return;
  }
  if (Date.now() < s.pairedUntil) return;
  if (!s.accountEmail) {
    stopPairing();
    showQr({ box: false, hintShown: false, gate: true });
    return;
  }
  if (network.authBound === false && !s.accountSwitchTried) {
    await switchToAccountNetwork();
    return;
  }
  showQr({ gate: false });
  // Shown again, the window gets a new code at once (see pageVisibility).
  if (s.pageHidden) {
    dropCode();
    return;
  }
  await showTicketQr(network);
}
