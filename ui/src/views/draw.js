// Redraws a part of the page when the values it is drawn from change. The page's markup is the
// drawing of the initial state, so nothing is drawn before the first change.
export function drawOnChange(store, pick, draw) {
  let last = pick(store.get());
  store.subscribe((state) => {
    const next = pick(state);
    if (next.length === last.length && next.every((value, i) => Object.is(value, last[i]))) return;
    last = next;
    draw(state);
  });
}
