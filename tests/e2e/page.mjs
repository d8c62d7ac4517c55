// The control panel as the user meets it through WebDriver: clicks and typing on real elements,
// element screenshots, and what the page shows. Builds on the shell tests' AppSession.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { setTimeout as sleep } from 'node:timers/promises';
import { OVERFLOW_SCRIPT } from '../../ui/test/layout-checks.mjs';

// Notes when the window is shown again (and whether a code was on screen then) and when a code is
// on screen after that; SHOWN_WITH_CODE answers both moments once the code is there (the e2e
// suite and the closed-window bench).
export const WATCH_SHOW = `
  const box = document.getElementById('qr-box');
  window.__showWatch = { visibleAt: null, codeAt: null, boxAtShow: null };
  const note = () => {
    const s = window.__showWatch;
    if (s.visibleAt === null && document.visibilityState === 'visible') {
      s.visibleAt = Date.now();
      // What the first frame shows: the page has handled the show by now (its listener came first).
      s.boxAtShow = !box.classList.contains('hidden');
    }
    if (s.visibleAt !== null && s.codeAt === null && !box.classList.contains('hidden')) s.codeAt = Date.now();
  };
  document.addEventListener('visibilitychange', note);
  new MutationObserver(note).observe(box, { attributes: true });
  return true;`;
export const SHOWN_WITH_CODE = 'const s = window.__showWatch; return s.codeAt !== null && s;';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
// axe-core's browser build, run inside the real window; scripts run through WebDriver are not
// subject to the page's policy.
const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const AXE_IMPACTS = ['serious', 'critical'];

// Watches the toast line and the connect button from inside the page, so that short-lived texts
// (busy labels, a toast replaced at once) are not missed between two polls. Labels are noted
// with " (disabled)" while the button cannot be pressed, starting with what it shows now.
const RECORDERS = `
  if (!window.__e2e) {
    const seen = { toasts: [], labels: [], states: [] };
    const button = document.getElementById('btn-connect');
    const noteButton = () => {
      const label = button.textContent;
      if (seen.labels[seen.labels.length - 1] !== label) seen.labels.push(label);
      const state = label + (button.disabled ? ' (disabled)' : '');
      if (seen.states[seen.states.length - 1] !== state) seen.states.push(state);
    };
    noteButton();
    new MutationObserver(noteButton)
      .observe(button, { childList: true, characterData: true, subtree: true, attributes: true });
    const toast = document.getElementById('toast');
    if (!toast.classList.contains('hidden') && toast.textContent) seen.toasts.push(toast.textContent);
    new MutationObserver(() => seen.toasts.push(toast.textContent))
      .observe(toast, { childList: true, characterData: true, subtree: true });
    window.__e2e = seen;
  }
  return true;`;

export class Panel {
  constructor(session) {
    this.app = session;
  }

  async #driver(method, route, body) {
    const response = await fetch(`${this.app.base}/session/${this.app.id}${route}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(30000),
    });
    const answer = await response.json();
    if (!response.ok) {
      throw new Error(`WebDriver ${method} ${route}: ${answer.value?.error}: ${answer.value?.message}`);
    }
    return answer.value;
  }

  async element(css) {
    const found = await this.#driver('POST', '/element', { using: 'css selector', value: css });
    return found[ELEMENT];
  }

  async click(css) {
    await this.#driver('POST', `/element/${await this.element(css)}/click`, {});
  }

  async type(css, text) {
    const id = await this.element(css);
    await this.#driver('POST', `/element/${id}/clear`, {});
    await this.#driver('POST', `/element/${id}/value`, { text });
  }

  // The element as drawn on screen, a PNG.
  async screenshot(css) {
    return Buffer.from(await this.#driver('GET', `/element/${await this.element(css)}/screenshot`), 'base64');
  }

  async tab(name) {
    await this.click(`#tabs [data-tab="${name}"]`);
    await this.app.waitFor(`return !document.getElementById('page-${name}').classList.contains('hidden')`);
  }

  // Moves the pointer onto the element, as a mouse would, so its :hover style applies (scrolled
  // into sight first, as a user would).
  async hover(css) {
    const origin = { [ELEMENT]: await this.element(css) };
    await this.app.executeAsync(`args[0].scrollIntoView({ block: 'center' });
      await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));`, [origin]);
    await this.#driver('POST', '/actions', {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [{ type: 'pointerMove', duration: 0, origin, x: 0, y: 0 }] }],
    });
  }

  async releasePointer() {
    await this.#driver('DELETE', '/actions');
  }

  // axe-core's serious and critical findings on what the window shows now (hidden parts are not
  // checked), each as "rule (impact): targets". `context` narrows the check to one element.
  async accessibilityProblems({ context = 'document', rules } = {}) {
    await this.app.execute(`if (!window.axe) { ${AXE_SOURCE}\n }; return typeof window.axe;`);
    const found = await this.app.executeAsync(`
      const options = { resultTypes: ['violations'] };
      if (args[1]) options.runOnly = { type: 'rule', values: args[1] };
      const context = args[0] === 'document' ? document : document.querySelector(args[0]);
      const result = await window.axe.run(context, options);
      return result.violations.map((v) => ({
        id: v.id, impact: v.impact, help: v.help, targets: v.nodes.map((n) => n.target.join(' ')),
      }));`, [context, rules ?? null]);
    if (!Array.isArray(found)) throw new Error(`axe did not run: ${found?.thrown}`);
    return found
      .filter((v) => AXE_IMPACTS.includes(v.impact))
      .map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.targets.join(', ')}`);
  }

  // Elements that reach past the window's right edge, or whose text spills out of their box.
  overflow() {
    return this.app.execute(OVERFLOW_SCRIPT);
  }

  startRecording() {
    return this.app.execute(RECORDERS);
  }

  // Forgets what was recorded so far, so a step's checks see only its own toasts and labels.
  resetRecording() {
    return this.app.execute(
      'window.__e2e.toasts.length = 0; window.__e2e.labels.length = 0; window.__e2e.states.length = 0;',
    );
  }

  recorded() {
    return this.app.execute('return window.__e2e');
  }

  async waitToast(text, timeoutMs = 15000) {
    await this.app.waitFor(`return window.__e2e.toasts.includes(${JSON.stringify(text)})`, timeoutMs);
  }

  // A toast that is `prefix` followed by an address on the mesh (http://10.144.x.y:port).
  async waitToastWithMeshUrl(prefix, timeoutMs = 15000) {
    await this.app.waitFor(`const prefix = ${JSON.stringify(prefix)};
      return window.__e2e.toasts.some((t) => t.startsWith(prefix) &&
        /^http:\\/\\/10\\.144\\.\\d+\\.\\d+:\\d+$/.test(t.slice(prefix.length)))`, timeoutMs);
  }

  text(id) {
    return this.app.execute('return document.getElementById(arguments[0]).textContent', [id]);
  }

  shown(id) {
    return this.app.execute(`return !document.getElementById(arguments[0]).classList.contains('hidden')`, [id]);
  }

  async waitText(id, expected, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
      last = await this.text(id);
      if (expected instanceof RegExp ? expected.test(last) : last === expected) return last;
      await sleep(50);
    }
    throw new Error(`#${id} reads ${JSON.stringify(last)}, expected ${expected}`);
  }

  async waitShown(id, shown = true, timeoutMs = 10000) {
    await this.app.waitFor(
      `return document.getElementById(${JSON.stringify(id)}).classList.contains('hidden') === ${!shown}`,
      timeoutMs,
    );
  }

  // The lamp's colour as the page paints it, "#rrggbb".
  lamp() {
    return this.app.execute(`
      const [r, g, b] = getComputedStyle(document.getElementById('lamp')).backgroundColor.match(/\\d+/g).map(Number);
      return '#' + [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('');`);
  }

  // The connect button: its label and whether it can be pressed.
  button() {
    return this.app.execute(`
      const b = document.getElementById('btn-connect');
      return { label: b.textContent, disabled: b.disabled };`);
  }

  visibility() {
    return this.app.execute('return document.visibilityState');
  }
}
