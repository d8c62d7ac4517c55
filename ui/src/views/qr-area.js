// The Home section's QR area: the hint, the login code and the sign-in gate with its placeholder
// mosaic.
import { byId, setShown } from '../dom.js';
import { paintMosaic } from '../mosaic.js';
import { HINT_IDLE } from '../store.js';
import { drawOnChange } from './draw.js';

// The painter is loaded with the first code: most sessions never show one. Codes are painted in
// the order they came, as they all wait for the same load.
let painter = null;

function drawCode(payload) {
  painter ??= import('qrcode').then((module) => module.default ?? module);
  painter
    .then((QRCode) =>
      QRCode.toCanvas(byId('qr-canvas'), payload, {
        width: 240,
        margin: 1,
        errorCorrectionLevel: 'M',
      }),
    )
    .catch(() => {
      // A web view without 2D canvas keeps the empty frame.
    });
}

// The part of the area that has just become what the user does next, or null: the sign-in gate
// when it appears, the code when it replaces the resting hint or the gate. A new code after a
// phone has paired, or after a failed ticket, is no new step.
function nextStep(before, qr) {
  if (qr.gate && !before.gate) return 'qr-gate';
  if (qr.box && !before.box && (before.gate || before.hintText === HINT_IDLE)) return 'qr-box';
  return null;
}

// Content above the area (the one-time password notice, a banner) may appear just after the step
// did and push it out of sight again. Until the user moves the page themselves, or for a few
// seconds, the step is kept in view.
const KEEP_IN_VIEW_MS = 8000;
let keeping = null;

function stopKeeping() {
  if (!keeping) return;
  keeping.observer?.disconnect();
  clearTimeout(keeping.timer);
  keeping = null;
}

function bringIntoView(id) {
  stopKeeping();
  const element = byId(id);
  const show = () => element.scrollIntoView?.({ block: 'nearest' });
  show();
  if (typeof ResizeObserver !== 'function') return;
  const observer = new ResizeObserver(show);
  observer.observe(document.body);
  keeping = { observer, timer: setTimeout(stopKeeping, KEEP_IN_VIEW_MS) };
}

export function mountQrArea(store) {
  let mosaicDrawn = false; // painted once per page life
  for (const type of ['wheel', 'touchstart', 'keydown', 'mousedown']) {
    window.addEventListener(type, stopKeeping, { passive: true });
  }

  const showGate = () => {
    if (!mosaicDrawn) {
      try {
        mosaicDrawn = paintMosaic(byId('qr-mosaic'));
      } catch {
        // A web view without 2D canvas keeps the bare gate; the form still works.
      }
    }
    const gate = byId('qr-gate');
    if (!gate.classList.contains('hidden')) return;
    setShown('qr-gate', true);
    // Restart the animation: it runs only when the class is newly applied.
    gate.classList.remove('pulse');
    void gate.offsetWidth;
    gate.classList.add('pulse');
  };

  let drawn = null;
  let before = store.get().qr;
  // A step that arose while another tab was shown waits until the user is back on the home tab.
  let waiting = null;
  drawOnChange(store, (s) => [s.qr], ({ qr }) => {
    if (qr.payload !== null && qr.payload !== drawn) drawCode(qr.payload);
    drawn = qr.payload;
    const hint = byId('qr-hint');
    if (hint.textContent !== qr.hintText) hint.textContent = qr.hintText;
    setShown('qr-hint', qr.hintShown);
    setShown('qr-box', qr.box);
    if (qr.gate) showGate();
    else setShown('qr-gate', false);
    const step = nextStep(before, qr);
    before = qr;
    // Below the network card and the one-time notice the area is often out of sight; the page's
    // order stays, the window scrolls just enough to show it.
    if (step && store.get().tab === 'home') bringIntoView(step);
    else if (step) waiting = step;
  });

  // The tabs view (mounted first) has shown the home tab by the time this runs.
  drawOnChange(store, (s) => [s.tab], ({ tab }) => {
    if (tab !== 'home' || !waiting) return;
    const step = waiting;
    waiting = null;
    if (!byId(step).classList.contains('hidden')) bringIntoView(step);
  });
}
