// The Home section's QR area: the hint, the sign-in gate with its placeholder
// mosaic, the one automatic switch to the account network, and the pairing
// ticket's QR code with its renewal, poll and "paired" hold.

import QRCode from 'qrcode';
import { insertTicket, readTicket } from './backend.js';
import { byId, setShown, showToast } from './dom.js';
import { paintMosaic } from './mosaic.js';
import { refreshDaemon } from './refresh.js';
import { state } from './state.js';
import { bindAccount, errorText, reconnectNetwork } from './account-ui.js';

export const PAYLOAD_TAG = 'crv2';
export const HINT_IDLE = '点「连接」后，此处显示登录二维码。';
const RENEW_BEFORE_MS = 3000;
const POLL_MS = 2000;
const HOLD_MS = 15000;

let accountNetworkSwitchTried = false;
let pairingTicket = null; // { id, expiresAt }
let pairingPollTimer = null;
let qrPayload = null;
let pairingHoldUntil = 0;
let mosaicDrawn = false;

// Bumped whenever the ticket is dropped, so an insert that was in flight at that
// moment cannot bring a stale ticket (e.g. of the signed-out account) back.
let ticketEpoch = 0;
let ticketCreation = null; // { epoch, promise }: renders close together share one insert

export function pairingPayload(ticketId, deviceId) {
  return deviceId ? `${PAYLOAD_TAG}|${ticketId}|${deviceId}` : `${PAYLOAD_TAG}|${ticketId}`;
}

export function stopPairing() {
  if (pairingPollTimer !== null) clearInterval(pairingPollTimer);
  pairingPollTimer = null;
  pairingTicket = null;
  ticketEpoch += 1;
}

// Forces the next code to be drawn afresh (after sign-in or sign-out).
export function clearQrPayload() {
  qrPayload = null;
}

function showHint(text) {
  byId('qr-hint').textContent = text;
  setShown('qr-hint', true);
}

function showGate() {
  if (!mosaicDrawn) {
    try {
      mosaicDrawn = paintMosaic(byId('qr-mosaic'));
    } catch {
      // A web view without 2D canvas keeps the bare gate; the form still works.
    }
  }
  const gate = byId('qr-gate');
  const wasHidden = gate.classList.contains('hidden');
  setShown('qr-gate', true);
  if (wasHidden) {
    // Restart the animation: it runs only when the class is newly applied.
    gate.classList.remove('pulse');
    void gate.offsetWidth;
    gate.classList.add('pulse');
  }
}

function engineRunning() {
  const st = state.daemonStatus;
  return Boolean(st && st.easytier && st.easytier.running);
}

async function switchToAccountNetwork() {
  accountNetworkSwitchTried = true;
  try {
    await bindAccount();
    if (engineRunning()) await reconnectNetwork();
    showToast('已切换到账号网络');
    await refreshDaemon();
  } catch (error) {
    showToast(`账号网络切换失败：${errorText(error)}`);
  }
}

function startPoll(ticketId) {
  if (pairingPollTimer !== null) clearInterval(pairingPollTimer);
  pairingPollTimer = setInterval(() => {
    pollTicket(ticketId);
  }, POLL_MS);
}

async function pollTicket(ticketId) {
  if (!pairingTicket || pairingTicket.id !== ticketId) return;
  if (Date.now() > pairingTicket.expiresAt) {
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
  if (!pairingTicket || pairingTicket.id !== ticketId || Date.now() > pairingTicket.expiresAt) return;
  if (!row || row.status !== 'redeemed') return;

  stopPairing();
  qrPayload = null;
  pairingHoldUntil = Date.now() + HOLD_MS;
  const label = row.device_label ? String(row.device_label) : '手机';
  setShown('qr-box', false);
  showHint(`📱 ${label} 已接入`);
  showToast(`${label} 已扫码接入`);
}

function createTicket() {
  const epoch = ticketEpoch;
  if (ticketCreation && ticketCreation.epoch === epoch) return ticketCreation.promise;
  const promise = (async () => {
    const row = await insertTicket();
    if (!row || !row.id) throw new Error('未知错误');
    if (epoch !== ticketEpoch) return; // dropped while the insert was in flight
    const expiresAt = Date.parse(row.expires_at);
    pairingTicket = { id: String(row.id), expiresAt: Number.isNaN(expiresAt) ? 0 : expiresAt };
    qrPayload = null;
    startPoll(pairingTicket.id);
  })();
  const entry = { epoch, promise };
  ticketCreation = entry;
  const clear = () => {
    if (ticketCreation === entry) ticketCreation = null;
  };
  promise.then(clear, clear);
  return promise;
}

function drawQr(payload) {
  return QRCode.toCanvas(byId('qr-canvas'), payload, {
    width: 240,
    margin: 1,
    errorCorrectionLevel: 'M',
  });
}

async function showTicketQr(network) {
  try {
    if (!pairingTicket || Date.now() > pairingTicket.expiresAt - RENEW_BEFORE_MS) {
      await createTicket();
    }
    // A newer render, a sign-out or a redemption may have taken over meanwhile.
    if (!pairingTicket || Date.now() < pairingHoldUntil) return;
    const payload = pairingPayload(pairingTicket.id, network.deviceId);
    if (payload !== qrPayload) {
      await drawQr(payload);
      qrPayload = payload;
    }
    if (!pairingTicket || Date.now() < pairingHoldUntil) return;
    setShown('qr-box', true);
    setShown('qr-hint', false);
  } catch (error) {
    setShown('qr-box', false);
    showHint(`登录票据创建失败：${errorText(error)}`);
  }
}

// Runs after every render, unawaited; each step re-reads the state it needs.
export async function updatePairing() {
  const network = state.daemonStatus && state.daemonStatus.network;
  if (!state.daemonOk || !engineRunning() || !network) {
    qrPayload = null;
    stopPairing();
    setShown('qr-box', false);
    setShown('qr-gate', false);
    showHint(HINT_IDLE);
    return;
  }
  if (Date.now() < pairingHoldUntil) return;
  if (!state.accountEmail) {
    stopPairing();
    setShown('qr-box', false);
    setShown('qr-hint', false);
    showGate();
    return;
  }
  if (network.authBound === false && !accountNetworkSwitchTried) {
    await switchToAccountNetwork();
    return;
  }
  setShown('qr-gate', false);
  await showTicketQr(network);
}
