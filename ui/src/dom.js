// Element lookup, show/hide and the single toast line used by every part of the page.

export function byId(id) {
  const el = document.getElementById(id);
  if (!el) throw new Error(`missing element #${id}`);
  return el;
}

export function setShown(id, shown) {
  byId(id).classList.toggle('hidden', !shown);
}

export const TOAST_MS = 5000;
let toastTimer = null;

// No queue: a newer toast replaces the visible one and restarts its full period.
export function showToast(text) {
  const el = byId('toast');
  el.textContent = String(text);
  el.classList.remove('hidden');
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    el.classList.add('hidden');
  }, TOAST_MS);
}
