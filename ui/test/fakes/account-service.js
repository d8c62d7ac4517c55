// Stand-in for ui/src/account-service.js inside page tests (swapped in by the harness's esbuild alias).
// Every call is forwarded to the controller the harness puts on the window
// (`page.accountService`), which records it and answers with what the test scripted.

function controller() {
  const ctl = globalThis.__corvantaFakeAccountService;
  if (!ctl) throw new Error('fake account service controller missing');
  return ctl;
}

function forward(method, args) {
  return controller().call(method, args);
}

export function getSession() {
  return forward('getSession', []);
}

export function signInWithPassword(email, password) {
  return forward('signInWithPassword', [email, password]);
}

export function signOut() {
  return forward('signOut', []);
}

export function getUserMetadata() {
  return forward('getUserMetadata', []);
}

export function updateUserMetadata(patch) {
  return forward('updateUserMetadata', [patch]);
}

export function insertTicket() {
  return forward('insertTicket', []);
}

export function readTicket(id) {
  return forward('readTicket', [id]);
}
