// Element lookup and the writes every view makes. A write that would leave the element as it is
// is skipped: rewriting a text, even with the same words, makes the engine lay out and paint the
// page again, and the polls would do that every few seconds for nothing.

export function byId(id) {
  const el = document.getElementById(id);
  if (!el) throw new Error(`missing element #${id}`);
  return el;
}

const element = (target) => (typeof target === 'string' ? byId(target) : target);

// A forced toggle that finds the class as wanted leaves the element alone.
export function setShown(target, shown) {
  element(target).classList.toggle('hidden', !shown);
}

export function setText(target, value) {
  const el = element(target);
  const text = String(value);
  if (el.textContent !== text) el.textContent = text;
}

export function setDisabled(target, disabled) {
  const el = element(target);
  const flag = Boolean(disabled);
  if (el.disabled !== flag) el.disabled = flag;
}
