// The Home section's QR area: the hint, the login code and the sign-in gate with its placeholder
// mosaic.
import QRCode from 'qrcode';
import { byId, setShown } from '../dom.js';
import { paintMosaic } from '../mosaic.js';
import { drawOnChange } from './draw.js';

function drawCode(payload) {
  QRCode.toCanvas(byId('qr-canvas'), payload, {
    width: 240,
    margin: 1,
    errorCorrectionLevel: 'M',
  }).catch(() => {
    // A web view without 2D canvas keeps the empty frame.
  });
}

export function mountQrArea(store) {
  let mosaicDrawn = false; // painted once per page life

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
  drawOnChange(store, (s) => [s.qr], ({ qr }) => {
    if (qr.payload !== null && qr.payload !== drawn) drawCode(qr.payload);
    drawn = qr.payload;
    const hint = byId('qr-hint');
    if (hint.textContent !== qr.hintText) hint.textContent = qr.hintText;
    setShown('qr-hint', qr.hintShown);
    setShown('qr-box', qr.box);
    if (qr.gate) showGate();
    else setShown('qr-gate', false);
  });
}
