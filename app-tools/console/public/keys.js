// What the extra-key bar sends: the sequences a terminal keyboard would, and the Ctrl and Alt
// modifiers applied to the next key typed.
const KEYS = {
  esc: '\x1b', tab: '\t', up: '\x1b[A', down: '\x1b[B', right: '\x1b[C', left: '\x1b[D',
};

/** The bytes for a named key of the bar; arrows carry modifiers the xterm way (ESC [ 1 ; m X). */
export function keySequence(name, { ctrl = false, alt = false } = {}) {
  const seq = KEYS[name];
  if (!seq) return '';
  if (seq.startsWith('\x1b[') && (ctrl || alt)) {
    const m = 1 + (alt ? 2 : 0) + (ctrl ? 4 : 0);
    return `\x1b[1;${m}${seq.slice(2)}`;
  }
  if (name === 'tab' && ctrl) return seq;
  return alt ? `\x1b${seq}` : seq;
}

/** Text typed while Ctrl or Alt is latched: Ctrl turns its first character into a control code. */
export function withModifiers(text, { ctrl = false, alt = false } = {}) {
  if (!text) return text;
  let out = text;
  if (ctrl) {
    const c = out[0];
    const code = c.toUpperCase().charCodeAt(0);
    let ctl = null;
    if (code >= 0x40 && code <= 0x5f) ctl = String.fromCharCode(code & 0x1f); // @ A–Z [ \ ] ^ _
    else if (c === ' ' || c === '2') ctl = '\x00';
    else if (c === '?') ctl = '\x7f';
    if (ctl !== null) out = ctl + out.slice(1);
  }
  return alt ? `\x1b${out}` : out;
}
