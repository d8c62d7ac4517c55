// Reads and drives the application's status item on the session bus with gdbus, as a panel does:
// its properties (org.kde.StatusNotifierItem) and its menu (com.canonical.dbusmenu).
import { execFile } from 'node:child_process';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const ITEM_PATH = '/org/ayatana/NotificationItem/main_tray';
export const MENU_PATH = `${ITEM_PATH}/Menu`;
const CALL_TIMEOUT_MS = 5000;

// Parses gdbus's printed GVariant text into plain values: tuples and arrays become arrays,
// dictionaries objects, variants their content; type annotations are dropped.
export function parseGVariant(text) {
  let i = 0;
  const fail = (why) => {
    throw new Error(`cannot read GVariant text at ${i} (${why}): ${text}`);
  };
  const space = () => {
    while (i < text.length && /\s/.test(text[i])) i++;
  };
  const eat = (c) => {
    space();
    if (text[i] !== c) fail(`expected ${c}`);
    i++;
  };
  const list = (close, item) => {
    const out = [];
    space();
    if (text[i] === close) {
      i++;
      return out;
    }
    for (;;) {
      out.push(item());
      space();
      if (text[i] === ',') {
        i++;
        space();
        if (text[i] === close) {
          i++;
          return out;
        }
        continue;
      }
      if (text[i] === close) {
        i++;
        return out;
      }
      fail(`expected , or ${close}`);
    }
  };
  const string = () => {
    const quote = text[i++];
    let out = '';
    while (i < text.length && text[i] !== quote) {
      if (text[i] === '\\') {
        const next = text[i + 1];
        const escapes = { n: '\n', t: '\t', r: '\r', '\\': '\\', "'": "'", '"': '"' };
        if (next === 'u' || next === 'U') {
          const width = next === 'u' ? 4 : 8;
          out += String.fromCodePoint(parseInt(text.slice(i + 2, i + 2 + width), 16));
          i += 2 + width;
          continue;
        }
        out += escapes[next] ?? next;
        i += 2;
        continue;
      }
      out += text[i++];
    }
    if (text[i] !== quote) fail('unterminated string');
    i++;
    return out;
  };
  const value = () => {
    space();
    const c = text[i];
    if (c === '(') {
      i++;
      return list(')', value);
    }
    if (c === '[') {
      i++;
      return list(']', value);
    }
    if (c === '<') {
      i++;
      const inner = value();
      eat('>');
      return inner;
    }
    if (c === '{') {
      i++;
      const entries = list('}', () => {
        const key = value();
        eat(':');
        return [key, value()];
      });
      return Object.fromEntries(entries);
    }
    if (c === "'" || c === '"') return string();
    if (c === '@') {
      // A type annotation such as "@av": skip the type, read the value.
      i++;
      while (i < text.length && !/\s/.test(text[i])) i++;
      return value();
    }
    const word = /^[A-Za-z_][A-Za-z0-9_]*/.exec(text.slice(i));
    if (word) {
      i += word[0].length;
      if (word[0] === 'true') return true;
      if (word[0] === 'false') return false;
      if (word[0] === 'nothing') return null;
      // A type keyword (uint32, int32, objectpath, byte, …) before the value.
      return value();
    }
    const number = /^[-+]?(0x[0-9a-fA-F]+|\d+(\.\d+)?([eE][-+]?\d+)?)/.exec(text.slice(i));
    if (number) {
      i += number[0].length;
      return Number(number[0]);
    }
    return fail('unexpected character');
  };
  const result = value();
  space();
  if (i !== text.length) fail('trailing text');
  return result;
}

export function gdbus(env, args) {
  return new Promise((resolve, reject) => {
    execFile('gdbus', args, { env, timeout: CALL_TIMEOUT_MS, killSignal: 'SIGKILL' }, (error, stdout, stderr) => {
      if (error) reject(new Error(`gdbus ${args.join(' ')}: ${stderr || error.message}`));
      else resolve(stdout.trim());
    });
  });
}

async function call(env, dest, objectPath, method, ...args) {
  const out = await gdbus(env, ['call', '--session', '--dest', dest, '--object-path', objectPath,
    '--method', method, '--', ...args]);
  return parseGVariant(out);
}

// The process behind a bus name.
export async function busPid(env, name) {
  const [pid] = await call(env, 'org.freedesktop.DBus', '/org/freedesktop/DBus',
    'org.freedesktop.DBus.GetConnectionUnixProcessID', name);
  return pid;
}

// The bus connections whose status item ("main_tray") the panel's status-notifier watcher
// lists, in its order; none while no watcher answers.
export async function registeredItems(env) {
  const answer = await gdbus(env, ['call', '--session', '--dest', 'org.kde.StatusNotifierWatcher',
    '--object-path', '/StatusNotifierWatcher', '--method', 'org.freedesktop.DBus.Properties.Get',
    'org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems']).catch(() => null);
  if (answer === null) return [];
  const [items] = parseGVariant(answer);
  // Watchers write "sender/path" or "sender@/path".
  return items.map((entry) => /^([^/@]+)@?(\/.*)$/.exec(entry))
    .filter((m) => m && m[2] === ITEM_PATH).map((m) => m[1]);
}

// Waits until the watcher lists a status item of a connection not in `known`; answers the
// item as seen through that connection.
export async function waitForItem(env, { known = [], timeoutMs = 15000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last = [];
  while (Date.now() < deadline) {
    last = await registeredItems(env);
    const sender = last.find((s) => !known.includes(s));
    if (sender) return new StatusItem(env, sender);
    await sleep(100);
  }
  throw new Error(`no new status item registered with the panel (listed: ${last.join(', ')})`);
}

// One menu entry as a panel shows it.
function entry([id, props, children]) {
  return {
    id,
    label: props.label ?? '',
    separator: props.type === 'separator',
    enabled: props.enabled !== false,
    visible: props.visible !== false,
    children: children.map(entry),
  };
}

export class StatusItem {
  constructor(env, dest) {
    this.env = env;
    this.dest = dest;
  }

  // The process that serves the item.
  pid() {
    return busPid(this.env, this.dest);
  }

  async property(name) {
    const [value] = await call(this.env, this.dest, ITEM_PATH, 'org.freedesktop.DBus.Properties.Get',
      'org.kde.StatusNotifierItem', name);
    return value;
  }

  // The file a panel finds for the item's icon: its name in its icon theme path, at `size`
  // pixels (at scale 2 from the theme's NxN@2 folder).
  async iconFile(size = 36, scale = 1) {
    const folder = `${size}x${size}${scale === 2 ? '@2' : ''}`;
    return path.join(await this.property('IconThemePath'), 'hicolor', folder, 'apps',
      `${await this.property('IconName')}.png`);
  }

  // The visible menu entries, top to bottom.
  async menu() {
    const [, layout] = await call(this.env, this.dest, MENU_PATH, 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]');
    return entry(layout).children.filter((e) => e.visible);
  }

  // The status line, the two actions' enabled flags: what the tests compare.
  async summary() {
    const menu = await this.menu();
    const find = (label) => menu.find((e) => e.label === label);
    return {
      status: menu[0]?.label,
      connect: find('连接')?.enabled,
      disconnect: find('断开')?.enabled,
    };
  }

  // Chooses an entry by its label, as a click in the panel's menu does.
  async choose(label) {
    const target = (await this.menu()).find((e) => e.label === label);
    if (!target) throw new Error(`no menu entry ${label}`);
    await call(this.env, this.dest, MENU_PATH, 'com.canonical.dbusmenu.Event',
      String(target.id), 'clicked', '<int32 0>', '0');
  }

  // Polls until `summary()` deep-equals `expected` (compared as JSON); answers the last one.
  async waitSummary(expected, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
      last = await this.summary();
      if (JSON.stringify(last) === JSON.stringify(expected)) return last;
      await sleep(100);
    }
    throw new Error(`status item stayed ${JSON.stringify(last)}, expected ${JSON.stringify(expected)}`);
  }

  async waitProperty(name, expected, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
      last = await this.property(name);
      if (last === expected) return last;
      await sleep(100);
    }
    throw new Error(`status item ${name} stayed ${JSON.stringify(last)}, expected ${JSON.stringify(expected)}`);
  }
}
