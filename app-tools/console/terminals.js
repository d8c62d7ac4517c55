// The console's terminal sessions: one pty each, running as the user who runs the console. Each
// keeps its screen and scrollback in a headless terminal, so a page that reconnects gets them
// back. The pty is paused while the headless terminal lags (the program printing waits), so
// memory stays bounded whatever it prints. A page that falls behind is not sent the stream any
// more; once it has caught up it gets the screen as it then stands, as after a reconnect: a
// phone never holds the program back, and never sits minutes behind it.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import pty from '@lydell/node-pty';
import headless from '@xterm/headless';
import serialize from '@xterm/addon-serialize';

export const MAX_SESSIONS = 8;
// A session nobody has been attached to for this long ends (its processes with it).
export const DEFAULT_IDLE_MS = 8 * 3600 * 1000;
const SCROLLBACK_LINES = 3000;
const HIGH_WATER = 1024 * 1024; // bytes sent to a page and not yet acknowledged by it
const HEADLESS_HIGH = 2 * 1024 * 1024; // bytes handed to the headless terminal, not yet parsed
const NAME_MAX = 40;

function loginShell() {
  try {
    const { shell } = os.userInfo();
    if (shell && fs.existsSync(shell)) return shell;
  } catch {
    // No passwd entry.
  }
  return process.env.SHELL && fs.existsSync(process.env.SHELL) ? process.env.SHELL : '/bin/sh';
}

const POSIX_SHELLS = new Set(['sh', 'bash', 'dash', 'zsh', 'ksh', 'mksh']);

function childEnv() {
  const env = { ...process.env, TERM: 'xterm-256color', COLORTERM: 'truecolor' };
  if (!env.LANG && !env.LC_ALL) env.LANG = 'C.UTF-8';
  return env;
}

export function cleanName(name) {
  if (typeof name !== 'string') return null;
  const text = name.replace(/[\u0000-\u001f\u007f]/g, '').trim();
  return text === '' ? null : [...text].slice(0, NAME_MAX).join('');
}

class Session {
  constructor(manager, { name, kind, cwd, file, args, cols, rows }) {
    this.manager = manager;
    this.id = crypto.randomBytes(9).toString('base64url');
    this.name = name;
    this.kind = kind;
    this.cwd = cwd;
    this.createdAt = Date.now();
    this.clients = new Set();
    this.headlessPending = 0;
    this.outQueue = [];
    this.paused = false;
    this.idleTimer = null;
    this.term = new headless.Terminal({ cols, rows, scrollback: SCROLLBACK_LINES, allowProposedApi: true });
    this.serializer = new serialize.SerializeAddon();
    this.term.loadAddon(this.serializer);
    this.pty = pty.spawn(file, args, { name: 'xterm-256color', cols, rows, cwd, env: childEnv() });
    this.pid = this.pty.pid;
    this.pty.onData((data) => this.output(data));
    this.pty.onExit(({ exitCode, signal }) => this.exited(exitCode, signal));
    this.armIdle();
  }

  summary() {
    return {
      id: this.id, name: this.name, kind: this.kind, cwd: this.cwd, createdAt: this.createdAt,
      attached: this.clients.size,
    };
  }

  // Chunks the pty hands over in one turn of the event loop go out as one frame: a page pays
  // per message, and a flood comes in 4 KiB reads.
  output(data) {
    this.outQueue.push(data);
    if (this.outQueue.length === 1) setImmediate(() => this.flush());
  }

  flush() {
    const data = this.outQueue.join('');
    this.outQueue = [];
    const bytes = Buffer.byteLength(data);
    this.headlessPending += bytes;
    this.term.write(data, () => {
      this.headlessPending -= bytes;
      this.pace();
    });
    const frame = Buffer.from(data, 'utf8');
    for (const c of this.clients) {
      if (c.stale) continue;
      if (Math.max(c.unacked, c.buffered()) > HIGH_WATER) {
        c.stale = true;
        continue;
      }
      c.unacked += frame.length;
      if (c.queue) c.queue.push(frame);
      else c.send(frame);
    }
    this.pace();
  }

  /** Pauses the pty while the headless terminal lags; resumes once it has caught up. */
  pace() {
    if (this.headlessPending > HEADLESS_HIGH && !this.paused) {
      this.paused = true;
      this.pty.pause();
    } else if (this.headlessPending < HEADLESS_HIGH / 4 && this.paused) {
      this.paused = false;
      this.pty.resume();
    }
  }

  input(text) {
    if (!this.ended) this.pty.write(text);
  }

  resize(cols, rows) {
    if (this.ended || !Number.isInteger(cols) || !Number.isInteger(rows)) return;
    const c = Math.min(Math.max(cols, 10), 500);
    const r = Math.min(Math.max(rows, 4), 200);
    if (c === this.term.cols && r === this.term.rows) return;
    this.term.resize(c, r);
    try {
      this.pty.resize(c, r);
    } catch {
      // Exited meanwhile.
    }
  }

  /**
   * Attaches a page: it first gets the screen and scrollback as they stand after everything the
   * pty printed so far, then whatever follows, in order.
   */
  attach(client, cols, rows) {
    this.resize(cols, rows);
    this.clients.add(client);
    this.armIdle();
    this.sync(client);
    this.manager.changed();
  }

  /** Sends the screen as it stands after everything printed so far, then what follows, in order. */
  sync(client) {
    client.queue = [];
    client.unacked = 0;
    client.stale = false;
    // Acknowledgements of frames sent before this screen no longer count.
    client.epoch = (client.epoch ?? 0) + 1;
    const { epoch } = client;
    this.term.write('', () => {
      if (!this.clients.has(client)) return;
      const screen = this.serializer.serialize({ scrollback: SCROLLBACK_LINES });
      client.control({ t: 'screen', data: screen, epoch, cols: this.term.cols, rows: this.term.rows });
      for (const frame of client.queue) client.send(frame);
      client.queue = null;
    });
  }

  detach(client) {
    if (!this.clients.delete(client)) return;
    this.armIdle();
    this.manager.changed();
  }

  ack(client, bytes, epoch) {
    if (!Number.isInteger(bytes) || bytes <= 0 || epoch !== client.epoch) return;
    client.unacked = Math.max(0, client.unacked - bytes);
    if (client.stale && client.unacked === 0) this.sync(client);
  }

  armIdle() {
    clearTimeout(this.idleTimer);
    this.idleTimer = null;
    if (this.clients.size === 0 && !this.ended) {
      this.idleTimer = setTimeout(() => this.close(), this.manager.idleMs);
      this.idleTimer.unref();
    }
  }

  exited(code, signal) {
    this.ended = true;
    clearTimeout(this.idleTimer);
    for (const c of this.clients) c.control({ t: 'exit', code, signal: signal || null });
    this.manager.remove(this);
  }

  /** Ends the session's processes: hang-up to its process group, a kill if it lingers. */
  close() {
    if (this.ended) return;
    this.ended = true;
    clearTimeout(this.idleTimer);
    const group = (sig) => {
      try {
        process.kill(-this.pid, sig);
      } catch {
        // Gone.
      }
    };
    group('SIGHUP');
    const timer = setTimeout(() => group('SIGKILL'), 2000);
    timer.unref();
    for (const c of this.clients) c.control({ t: 'exit', code: null, signal: 'SIGHUP' });
    this.manager.remove(this);
  }

  /** At the console's end: everything at once, no waiting. */
  killNow() {
    for (const sig of ['SIGHUP', 'SIGCONT']) {
      try {
        process.kill(-this.pid, sig);
      } catch {
        // Gone.
      }
    }
  }
}

export class Sessions {
  constructor({ idleMs = DEFAULT_IDLE_MS, onChange = () => {} } = {}) {
    this.idleMs = idleMs;
    this.byId = new Map();
    this.onChange = onChange;
    this.opened = 0;
  }

  list() {
    return [...this.byId.values()].map((s) => s.summary());
  }

  get(id) {
    return this.byId.get(id) ?? null;
  }

  changed() {
    this.onChange(this.list());
  }

  remove(session) {
    if (this.byId.get(session.id) === session) {
      this.byId.delete(session.id);
      this.changed();
    }
  }

  /**
   * A new session: the login shell in the home folder, or a coding tool (its absolute path) in
   * `cwd` started through the login shell so that it sees the user's own environment.
   */
  create({ name, tool = null, toolName = null, cwd = os.homedir(), cols = 80, rows = 24 }) {
    if (this.byId.size >= MAX_SESSIONS) {
      throw Object.assign(new Error(`最多同时开 ${MAX_SESSIONS} 个会话，请先关闭一个`), { status: 409 });
    }
    const shell = loginShell();
    let args = ['-l'];
    let file = shell;
    if (tool) {
      if (POSIX_SHELLS.has(path.basename(shell))) args = ['-l', '-c', 'exec "$0"', tool];
      else {
        file = tool;
        args = [];
      }
    }
    const n = ++this.opened;
    const session = new Session(this, {
      name: cleanName(name) ?? (tool ? `${toolName ?? path.basename(tool)} · ${path.basename(cwd) || cwd}` : `终端 ${n}`),
      kind: tool ? 'tool' : 'shell',
      cwd,
      file,
      args,
      cols: Number.isInteger(cols) ? Math.min(Math.max(cols, 10), 500) : 80,
      rows: Number.isInteger(rows) ? Math.min(Math.max(rows, 4), 200) : 24,
    });
    this.byId.set(session.id, session);
    this.changed();
    return session;
  }

  rename(id, name) {
    const s = this.get(id);
    const clean = cleanName(name);
    if (!s || !clean) return null;
    s.name = clean;
    this.changed();
    return s;
  }

  /** The working folders of the running sessions' shells, newest first. */
  folders() {
    const out = [];
    for (const s of [...this.byId.values()].reverse()) {
      try {
        out.push(fs.readlinkSync(`/proc/${s.pid}/cwd`));
      } catch {
        out.push(s.cwd);
      }
    }
    return out;
  }

  endAll() {
    for (const s of this.byId.values()) {
      s.ended = true;
      clearTimeout(s.idleTimer);
      s.killNow();
    }
    this.byId.clear();
  }
}
