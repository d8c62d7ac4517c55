// Redraws a part of the page when the values it is drawn from change. The page's markup is the
// drawing of the initial state, so nothing is drawn before the first change.
//
// Nobody sees a hidden page (the window closed or minimised), yet every write to it costs the web
// view style and layout work: while hidden the views write nothing. The change that shows the
// page again wakes every view, which then draws the state of that moment in one go, before the
// first frame.
export function drawOnChange(store, pick, draw) {
  let last = pick(store.get());
  store.subscribe((state) => {
    if (state.pageHidden) return;
    const next = pick(state);
    if (next.length === last.length && next.every((value, i) => Object.is(value, last[i]))) return;
    last = next;
    draw(state);
  });
}
