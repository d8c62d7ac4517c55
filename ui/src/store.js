// The panel's one store. Everything the panel shows or decides on lives here; views draw from it
// and actions change it. Subscribers run synchronously on every change, so a view is up to date
// as soon as `set` returns; a `set` that changes nothing runs none.
import { defaultPreferences } from './preferences.js';
import { PRODUCT } from './product.js';

export const HINT_IDLE = '点「连接」后，此处显示登录二维码。';
// A computer that has never joined an account's network needs a sign-in before it can connect.
export const HINT_SIGN_IN = '这台电脑还没有加入账号网络：请先在下方登录，登录后自动组网。';
// One the account service removed (or forgot) left the network: the same sign-in brings it back.
export const HINT_REJOIN = '这台电脑已不在账号网络里（已被移除，或太久没有续期）：请在下方登录，登录后重新加入并自动组网。';

export function initialState() {
  return {
    // The daemon and the console as last read. daemonOk stays null until the first answer, so
    // nothing is drawn (and nothing mirrored to the status item) from a guess.
    daemonOk: null,
    daemonStatus: null,
    consoleStatus: null,
    consoleConfig: null,
    consoleError: null,

    // The connect button's flows.
    busy: false,
    busyLabel: null,
    connectStartedAt: null,
    consoleAutoStarting: false,
    consoleAutoStartTried: false,
    installing: { install: false, upgrade: false }, // the installer buttons' runs
    // While the daemon does not answer: whether its system service is installed and for whom
    // ({ installed, mine }), so that a stopped one is offered a start instead of an install.
    daemonService: null,
    firstAdminPassword: null,
    passwordShown: false,

    // The account and the sign-in forms.
    accountEmail: null,
    sessionRead: false, // the stored session has been read once, so accountEmail is known
    signingIn: { settings: false, gate: false },
    signInError: { settings: null, gate: null }, // the refusal shown under each form
    gateFormResets: 0,

    // The QR area as shown, and the pairing ticket behind it.
    qr: { hintText: HINT_IDLE, hintShown: true, box: false, gate: false, payload: null },
    ticket: null, // { id, expiresAt }
    // The last code created, kept after it left the screen: a phone may redeem it after the
    // window closed. announced: its phone has been reported (once per code).
    lastCode: null, // { id, expiresAt, announced }
    seenPeers: null, // the peers' addresses seen while the network ran, from the first read on
    ticketEpoch: 0,
    pairedUntil: 0,
    accountSwitchTried: false,

    // Details tab.
    services: null, // { mounted, candidates } after the first listing
    servicesError: null,
    doctorReport: null,
    doctorRunning: false,
    doctorRanOnce: false,

    // Settings tab.
    appSettings: null, // what the preference switches show
    statusHost: null, // whether a panel shows the status dot (null: not known)
    storedPreferences: defaultPreferences(), // what the flows follow (the stored values)
    telemetryOn: false,
    consentButtonBusy: false,
    warmupButtonBusy: false,
    warmupAnswer: null, // the answer the state line shows
    warmupPollTicks: 0,

    // The page itself. pageHidden: the window is closed or minimised (the document's visibility).
    pageHidden: false,
    tab: 'home',
    toast: null, // { seq, text, shown }
    platform: null, // { name, mac }
    appVersion: PRODUCT.version,
  };
}

// An object literal or a decoded JSON object, of whichever realm made it.
const plain = (value) => {
  const proto = Object.getPrototypeOf(value);
  return proto === null || Object.getPrototypeOf(proto) === null;
};

// Equal as data: the same primitive, or arrays and plain objects (answers decoded from JSON)
// with equal members.
export function sameValue(a, b) {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (!Array.isArray(a) && !(plain(a) && plain(b))) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => Object.hasOwn(b, key) && sameValue(a[key], b[key]));
}

// Answers that arrive late must not undo what happened since their request was sent. Every
// request and every change made by the user or by a flow takes the next mark of one clock; each
// slice of the state (the daemon, the console, the services, the switches, the account)
// remembers the mark of the newest thing it shows. An answer is applied only when its request is
// newer than that; otherwise it is dropped whole, with whatever would have followed it.
export function createStore(initial = initialState()) {
  let state = initial;
  const listeners = new Set();
  let clock = 0;
  const marks = new Map();
  const touch = (slices) => {
    clock += 1;
    for (const slice of slices) marks.set(slice, clock);
  };
  return {
    get: () => state,
    // The mark of a request about to be sent.
    stamp: () => ++clock,
    // The user or a flow changed these slices: every answer requested before now is stale.
    touch: (...slices) => touch(slices),
    // True, and the slice takes the mark, when nothing newer than the request has been applied
    // to the slice; false for a stale answer.
    claim(slice, mark) {
      if (mark < (marks.get(slice) ?? 0)) return false;
      marks.set(slice, mark);
      return true;
    },
    // Runs `work`, a command that changes these slices; whatever was requested before it ends is
    // stale, so an answer read while the change was under way cannot undo it.
    async changing(slices, work) {
      touch(slices);
      try {
        return await work();
      } finally {
        touch(slices);
      }
    },
    // `patch` is an object of top-level fields, or a function of the state that returns one.
    // A field whose new value equals the old one keeps the old value, so a poll that brings
    // nothing new changes nothing and wakes no view.
    set(patch) {
      const changes = typeof patch === 'function' ? patch(state) : patch;
      if (!changes) return;
      let next = null;
      for (const key of Object.keys(changes)) {
        if (sameValue(state[key], changes[key])) continue;
        next ??= { ...state };
        next[key] = changes[key];
      }
      if (!next) return;
      state = next;
      for (const listener of [...listeners]) listener(state);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export const store = createStore();
