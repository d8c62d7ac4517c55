// The page's only door to the desktop shell. The shell injects `window.__corvanta` at document
// start; everything else in the page goes through these four functions so tests can swap the
// object for a fake.

function bridge() {
  const b = globalThis.__corvanta;
  if (!b) throw '桌面外壳未就绪';
  return b;
}

// The shell rejects with an Error whose message is the text the user should see; the page only
// ever shows that text, so callers get the plain string and `String(error)` stays readable.
function toText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

async function call(fn) {
  try {
    return await fn(bridge());
  } catch (error) {
    throw toText(error);
  }
}

export function invoke(command, args = {}) {
  return call((b) => b.invoke(command, args));
}

export function listen(event, handler) {
  return call((b) => b.listen(event, handler));
}

export function appVersion() {
  return call((b) => b.appVersion());
}

export function openUrl(url) {
  return call((b) => b.openUrl(url));
}
