// The toast line.
import { byId } from '../dom.js';
import { drawOnChange } from './draw.js';

export function mountToast(store) {
  let seq = 0;
  drawOnChange(store, (s) => [s.toast], ({ toast }) => {
    const el = byId('toast');
    if (!toast) {
      el.classList.add('hidden');
      return;
    }
    // The text is written once per toast, so a hide is not read as a new toast.
    if (toast.seq !== seq) {
      seq = toast.seq;
      el.textContent = toast.text;
    }
    el.classList.toggle('hidden', !toast.shown);
  });
}
