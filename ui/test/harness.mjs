// Page test harness: runs the real page (ui/index.html + the bundled ui/src modules) in a fresh
// JSDOM per test, against a scriptable fake of the desktop shell and of the page's account service
// module (ui/src/account-service.js), with node:test mock timers driving the page's
// setTimeout/setInterval/Date.
//
//   import { loadPage, fail } from './harness.mjs';
//
//   test('connects', async (t) => {
//     const page = await loadPage(t, {
//       commands: { daemon_status: { easytier: { running: false } }, tidedeck_status: fail('x') },
//     });
//     await page.click('btn-connect');
//     assert.equal(page.text('status-text'), '…');
//   });
//
// loadPage(t, options) → Promise<page>. Options (all optional):
//   commands    { [command]: answer }  scripted shell commands (see "Answers")
//   accountService { [method]: answer } scripted fake account service: getSession,
//                                      signInWithPassword, signOut, getUserMetadata,
//                                      updateUserMetadata, insertTicket, readTicket
//   appVersion  answer for the shell's appVersion()   (default: product.json's version)
//   openUrl     answer for the shell's openUrl(url)   (default: resolves)
//   userAgent   navigator.userAgent                   (default: a Linux WebKitGTK agent)
//   now         start time of the mock clock, ms      (default 2026-01-01T00:00:00Z); pages
//               loaded in the same test share the clock of the first
//   beforeStart (window) => void, runs before the bundle, e.g. to stub canvas drawing
//   config      build-time values { accountUrl, accountKey, claimUrl }
// The page's own start-up runs as soon as the bundle is evaluated; loadPage resolves after the
// promises it started have settled (answers that are deferred stay pending).
//
// Answers (commands, account service methods, appVersion, openUrl):
//   value           resolves with a fresh deep copy of value on every call
//   fail(text)      rejects; for the shell with an Error whose message is text (as the real
//                   shell does), for the account service with an Error(text)
//   (args) => x     computed per call (args: the command's argument object, or the account service
//                   method's argument array); may return a promise or throw
//   sequence(a, b)  successive calls get successive answers; the last one repeats
// The fake shell answers what the core would refuse (an unknown command, a missing or mistyped
// argument, a notification kind without a row) with a refusal, and the test then fails.
// Unscripted commands: update_tray → null, notify_desktop → { shown: false }, app_settings_get →
// every preference at its default, every other command fails with "未设置应答：<command>" (so an
// unscripted daemon looks unreachable).
// Unscripted account service: getSession → null, signOut / updateUserMetadata → undefined,
// getUserMetadata → null, readTicket → null, signInWithPassword / insertTicket → fail.
//
// page members:
//   window, document
//   $(id)              the element (throws when missing)
//   text(id)           its textContent;  shown(id): true unless it has the class `hidden`
//   flush()            lets every settled promise run on (several macrotask turns)
//   advance(ms)        moves the mock clock forward in 100 ms steps, flushing between steps
//   click(id), change(id, checked), type(id, value), pressEnter(id) (a keydown)  user input,
//                      each followed by flush()
//   hide(), show()     the window closed (or minimised) and shown again, as WebKit reports it:
//                      document.visibilityState and hidden change, then visibilitychange; flush()
//   showNow()          the same show, without the flush: the page as its first frame after the show
//                      draws it (nothing the show started has answered yet)
//   toast()            { text, shown } of the toast line
//   toasts             every toast text shown so far, in order (replaced ones included)
//   tray()             the last update_tray argument object (or null)
//   errors             uncaught errors and jsdom "not implemented" reports, as strings
//   shell.on(command, answer)    (re)script a command
//   shell.onAppVersion(answer), shell.onOpenUrl(answer)   (re)script the two shell operations
//   shell.defer(command)         the next call of command waits: returns
//                                { resolve(value), reject(text), args (after the call) }
//   shell.calls                  every call: { command, args } in order (update_tray included)
//   shell.sent(command)          argument objects of that command's calls
//   shell.order()                command names in call order, update_tray left out
//   shell.opened                 URLs passed to openUrl
//   shell.emit(event, payload)   delivers a shell event to the page's listeners, then flush()
//   shell.listeners              { event, id } of the page's live listeners
//   accountService.on(method, answer), accountService.defer(method),
//   accountService.calls ({ method, args })
import path from 'node:path';
import * as esbuild from 'esbuild';
import { JSDOM, VirtualConsole } from 'jsdom';
import { UI_DIR, pageMarkup, readProduct, scriptBuildOptions } from '../build.mjs';
import { commandOf, readContract, refusal } from '../build-contract.mjs';
import { defaultPreferences } from '../src/preferences.js';

export const PRODUCT = readProduct();
// The core's commands, arguments and notification kinds: the fake shell refuses what the core
// would refuse, and a test that does not know a command's name cannot script it.
export const CONTRACT = readContract();

function knownCommand(name) {
  if (!commandOf(CONTRACT, name)) throw new Error(`the core has no command ${name} to script`);
}
const FAKE_ACCOUNT_SERVICE = path.join(UI_DIR, 'test', 'fakes', 'account-service.js');
const REAL_ACCOUNT_SERVICE = path.join(UI_DIR, 'src', 'account-service.js');
const LINUX_AGENT =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
export const MAC_AGENT =
  'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)';

const FAIL = Symbol('fail');
const SEQUENCE = Symbol('sequence');

export function fail(text) {
  return { [FAIL]: String(text) };
}

export function sequence(...answers) {
  return { [SEQUENCE]: answers, next: 0 };
}

const bundles = new Map();
const clockedTests = new WeakSet();

// The page script with the fake account service in place of ui/src/account-service.js (one build
// per configuration); the real-window tests load it too.
export function bundle(config) {
  const key = JSON.stringify(config ?? {});
  if (!bundles.has(key)) {
    const options = scriptBuildOptions(config);
    const swapAccountService = {
      name: 'fake-account-service',
      setup(build) {
        build.onResolve({ filter: /(^|\/)account-service\.js$/ }, (args) => {
          const resolved = path.resolve(args.resolveDir, args.path);
          return resolved === REAL_ACCOUNT_SERVICE ? { path: FAKE_ACCOUNT_SERVICE } : undefined;
        });
      },
    };
    bundles.set(
      key,
      esbuild
        .build({ ...options, sourcemap: 'inline', plugins: [swapAccountService] })
        .then((r) => r.outputFiles[0].text),
    );
  }
  return bundles.get(key);
}

const pageHtml = pageMarkup();

function deferredSlot() {
  const slot = {};
  slot.promise = new Promise((resolve, reject) => {
    slot.settle = { resolve, reject };
  });
  return slot;
}

// One scriptable answer table: shared by the shell commands and the account service methods.
function answerTable(defaults, makeError) {
  const answers = new Map(Object.entries(defaults));
  const waiting = new Map();

  function pick(answer) {
    if (answer && typeof answer === 'object' && SEQUENCE in answer) {
      const list = answer[SEQUENCE];
      const item = list[Math.min(answer.next, list.length - 1)];
      answer.next += 1;
      return item;
    }
    return answer;
  }

  async function run(name, args, missing) {
    const queue = waiting.get(name);
    if (queue && queue.length) {
      const slot = queue.shift();
      slot.args = args;
      return slot.promise;
    }
    if (!answers.has(name)) return missing(name);
    const answer = pick(answers.get(name));
    if (answer && typeof answer === 'object' && FAIL in answer) throw makeError(answer[FAIL]);
    if (typeof answer === 'function') return answer(args);
    return answer === undefined ? undefined : structuredClone(answer);
  }

  function on(name, answer) {
    answers.set(name, answer);
  }

  function defer(name) {
    const slot = deferredSlot();
    if (!waiting.has(name)) waiting.set(name, []);
    waiting.get(name).push(slot);
    return {
      resolve: (value) => slot.settle.resolve(value),
      reject: (text) => slot.settle.reject(makeError(text)),
      get args() {
        return slot.args;
      },
    };
  }

  return { run, on, defer };
}

async function settle() {
  for (let i = 0; i < 12; i += 1) await new Promise((r) => setImmediate(r));
}

export async function loadPage(t, options = {}) {
  const code = await bundle(options.config);
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (e) => errors.push(String(e && e.message ? e.message : e)));

  const userAgent = options.userAgent ?? LINUX_AGENT;
  const dom = new JSDOM(pageHtml, {
    url: 'https://panel.test/index.html',
    runScripts: 'outside-only',
    pretendToBeVisual: true,
    virtualConsole,
    beforeParse(window) {
      Object.defineProperty(window.navigator, 'userAgent', { get: () => userAgent });
    },
  });
  const { window } = dom;
  t.after(() => window.close());

  // Several pages in one test share one mock clock.
  if (!clockedTests.has(t)) {
    clockedTests.add(t);
    t.mock.timers.enable({
      apis: ['setTimeout', 'setInterval', 'Date'],
      now: options.now ?? Date.UTC(2026, 0, 1),
    });
  }
  window.setTimeout = (fn, ms, ...rest) => globalThis.setTimeout(fn, ms, ...rest);
  window.clearTimeout = (id) => globalThis.clearTimeout(id);
  window.setInterval = (fn, ms, ...rest) => globalThis.setInterval(fn, ms, ...rest);
  window.clearInterval = (id) => globalThis.clearInterval(id);
  window.Date = globalThis.Date;
  window.addEventListener('error', (e) => errors.push(String(e.error?.stack ?? e.message)));

  for (const name of Object.keys(options.commands ?? {})) knownCommand(name);
  const refusals = [];
  t.after(() => {
    if (refusals.length) throw new Error(`the page sent what the core refuses:\n${refusals.join('\n')}`);
  });
  const calls = [];
  const opened = [];
  const listeners = new Map();
  let nextListener = 1;
  const shellError = (text) => new window.Error(text);
  const commands = answerTable(
    {
      update_tray: null,
      notify_desktop: { shown: false },
      app_settings_get: defaultPreferences(),
      account_service_check: { ok: true },
      ...options.commands,
    },
    shellError,
  );
  const shellOps = answerTable(
    {
      appVersion: options.appVersion ?? PRODUCT.version,
      openUrl: 'openUrl' in options ? options.openUrl : undefined,
    },
    shellError,
  );
  const accountServiceCalls = [];
  const accountService = answerTable(
    {
      getSession: null,
      signOut: undefined,
      getUserMetadata: null,
      updateUserMetadata: undefined,
      readTicket: null,
      signInWithPassword: fail('fake account service: signInWithPassword not scripted'),
      insertTicket: fail('fake account service: insertTicket not scripted'),
      ...options.accountService,
    },
    (text) => new window.Error(text),
  );

  window.__corvanta = {
    invoke(command, args) {
      const copy = args === undefined ? undefined : structuredClone(args);
      calls.push({ command, args: copy });
      const refused = refusal(CONTRACT, command, copy);
      if (refused) {
        refusals.push(`${command} ${JSON.stringify(copy)}: ${refused}`);
        return Promise.reject(shellError(refused));
      }
      return commands.run(command, copy, (name) => {
        throw shellError(`未设置应答：${name}`);
      });
    },
    listen(event, handler) {
      const id = nextListener++;
      listeners.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten(id) {
      listeners.delete(id);
      return Promise.resolve();
    },
    appVersion() {
      return shellOps.run('appVersion', undefined);
    },
    openUrl(url) {
      opened.push(url);
      return shellOps.run('openUrl', url);
    },
  };
  window.__corvantaFakeAccountService = {
    call(method, args) {
      accountServiceCalls.push({ method, args: structuredClone(args) });
      return accountService.run(method, args, (name) => {
        throw new window.Error(`fake account service: no method ${name}`);
      });
    },
  };

  // Every toast the page shows, in order (showToast always replaces the toast's text node).
  const toasts = [];
  const toastEl = window.document.getElementById('toast');
  if (toastEl) {
    // Records, not the final text: two toasts in one task must both be seen.
    new window.MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'characterData') toasts.push(r.target.data);
        for (const node of r.addedNodes) toasts.push(node.textContent);
      }
    }).observe(toastEl, { childList: true, characterData: true, subtree: true });
  }

  if (options.beforeStart) options.beforeStart(window);
  window.eval(code);
  // The page's start-up reads follow its first paint, in a task of their own (holdStartReads
  // leaves them waiting).
  if (!options.holdStartReads) t.mock.timers.tick(0);
  await settle();

  const byId = (id) => {
    const el = window.document.getElementById(id);
    if (!el) throw new Error(`page has no #${id}`);
    return el;
  };

  let visibility = 'visible';
  Object.defineProperty(window.document, 'visibilityState', { configurable: true, get: () => visibility });
  Object.defineProperty(window.document, 'hidden', { configurable: true, get: () => visibility === 'hidden' });
  function changeVisibility(state) {
    visibility = state;
    window.document.dispatchEvent(new window.Event('visibilitychange'));
  }
  async function setVisibility(state) {
    changeVisibility(state);
    await settle();
  }

  const page = {
    window,
    document: window.document,
    errors,
    toasts,
    $: byId,
    text: (id) => byId(id).textContent,
    shown: (id) => !byId(id).classList.contains('hidden'),
    flush: settle,
    async advance(ms) {
      let left = ms;
      while (left > 0) {
        const step = Math.min(100, left);
        t.mock.timers.tick(step);
        left -= step;
        await settle();
      }
    },
    async click(id) {
      byId(id).dispatchEvent(new window.MouseEvent('click', { bubbles: true, cancelable: true }));
      await settle();
    },
    async change(id, checked) {
      const el = byId(id);
      el.checked = checked;
      el.dispatchEvent(new window.Event('change', { bubbles: true }));
      await settle();
    },
    async type(id, value) {
      const el = byId(id);
      el.value = value;
      el.dispatchEvent(new window.Event('input', { bubbles: true }));
      await settle();
    },
    async pressEnter(id) {
      const init = { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true };
      byId(id).dispatchEvent(new window.KeyboardEvent('keydown', init));
      await settle();
    },
    hide: () => setVisibility('hidden'),
    show: () => setVisibility('visible'),
    showNow: () => changeVisibility('visible'),
    toast: () => ({ text: byId('toast').textContent, shown: page.shown('toast') }),
    tray() {
      const last = calls.filter((c) => c.command === 'update_tray').at(-1);
      return last ? last.args : null;
    },
    shell: {
      calls,
      opened,
      on: (name, answer) => {
        knownCommand(name);
        commands.on(name, answer);
      },
      defer: (name) => {
        knownCommand(name);
        return commands.defer(name);
      },
      onAppVersion: (answer) => shellOps.on('appVersion', answer),
      onOpenUrl: (answer) => shellOps.on('openUrl', answer),
      sent: (command) => calls.filter((c) => c.command === command).map((c) => c.args),
      order: () => calls.map((c) => c.command).filter((c) => c !== 'update_tray'),
      get listeners() {
        return [...listeners].map(([id, l]) => ({ id, event: l.event }));
      },
      async emit(event, payload) {
        for (const l of [...listeners.values()]) if (l.event === event) l.handler(payload);
        await settle();
      },
    },
    accountService: { calls: accountServiceCalls, on: accountService.on, defer: accountService.defer },
  };
  return page;
}
