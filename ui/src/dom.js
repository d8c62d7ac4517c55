// Element lookup and show/hide, used by every view.

export function byId(id) {
  const el = document.getElementById(id);
  if (!el) throw new Error(`missing element #${id}`);
  return el;
}

export function setShown(id, shown) {
  byId(id).classList.toggle('hidden', !shown);
}
