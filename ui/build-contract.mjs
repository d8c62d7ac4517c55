// The core's contract (contract.json, written by the CMake build from the core's own tables:
// commands and their arguments, preferences and their defaults, notification kinds, the daemon's
// limits and answer caps, the console manager's time limits), and the checks the page build and
// the page tests make against it.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const UI_DIR = path.dirname(fileURLToPath(import.meta.url));

// The build tree's copy unless told otherwise (ctest and the CMake build say where it is).
export const CONTRACT_FILE =
  process.env.CORVANTA_CONTRACT || path.join(UI_DIR, '..', 'build', 'contract.json');

export function readContract(file = CONTRACT_FILE) {
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch (error) {
    throw new Error(`the core's contract is missing (${file}): the CMake build writes it ` +
      `(cmake --build build), or set CORVANTA_CONTRACT (${error.code})`);
  }
  return JSON.parse(text);
}

export const commandOf = (contract, name) => contract.commands.find((c) => c.name === name);

const isU16 = (v) => Number.isInteger(v) && v >= 0 && v <= 65535;
const FITS = { text: (v) => typeof v === 'string', bool: (v) => typeof v === 'boolean', u16: isU16 };

/**
 * What the core answers a call it refuses before any body runs (the command unknown, an
 * argument missing or of the wrong type, a notification kind without a row), or null when it
 * would take the call. The words are shorter than the core's; the reasons are the same.
 */
export function refusal(contract, name, args) {
  const command = commandOf(contract, name);
  if (!command) return `没有名为 ${name} 的命令`;
  if (args !== undefined && args !== null && (typeof args !== 'object' || Array.isArray(args))) {
    return `命令 ${name} 的参数必须是 JSON 对象`;
  }
  for (const { key, type, optional } of command.args) {
    const value = args?.[key];
    if (value === undefined || (optional && value === null)) {
      if (optional) continue;
      return `命令 ${name} 缺少必需的参数 ${key}`;
    }
    if (!FITS[type](value)) return `命令 ${name} 的参数 ${key} 无效：应为 ${type}`;
  }
  if (name === 'notify_desktop') {
    const { kinds, maxDetailBytes } = contract.notifications;
    if (!kinds.includes(args.kind)) return `未知的通知类型：${args.kind}（可用：${kinds.join('、')}）`;
    if (Buffer.byteLength(args.detail) > maxDetailBytes) return `通知内容过长：最多 ${maxDetailBytes} 字节`;
  }
  return null;
}

// A template such as `${kind}-done` as the pattern of the names it can make.
function templatePattern(template) {
  const parts = template.split(/\$\{[^}]*\}/).map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  return new RegExp(`^${parts.join('[\\w-]+')}$`);
}

/**
 * The page's faults against the contract, as texts: a command it calls by name or a
 * notification kind it sends that the core has no row for, and a preference whose key or
 * default differs from the core's. `sources` maps file names to their text.
 */
export function pageFaults(contract, sources, preferences) {
  const faults = [];
  const kinds = contract.notifications.kinds;
  for (const [file, text] of Object.entries(sources)) {
    for (const m of text.matchAll(/\binvoke\(\s*(['"`])([^'"`]*)\1/g)) {
      if (!commandOf(contract, m[2])) faults.push(`${file}: the core has no command ${m[2]}`);
    }
    for (const m of text.matchAll(/\bnotifyDesktop\(\s*(['"])([^'"]*)\1/g)) {
      if (!kinds.includes(m[2])) faults.push(`${file}: the core has no notification kind ${m[2]}`);
    }
    for (const m of text.matchAll(/\bnotifyDesktop\(\s*`([^`]*)`/g)) {
      const pattern = templatePattern(m[1]);
      if (!kinds.some((kind) => pattern.test(kind))) {
        faults.push(`${file}: no notification kind of the core has the form ${m[1]}`);
      }
    }
  }
  const core = new Map(contract.preferences.map((p) => [p.key, p.default]));
  const page = new Map(preferences.map((p) => [p.key, p.default]));
  for (const [key, value] of page) {
    if (!core.has(key)) faults.push(`preferences.js: the core keeps no preference ${key}`);
    else if (core.get(key) !== value) {
      faults.push(`preferences.js: ${key} defaults to ${value}, the core's default is ${core.get(key)}`);
    }
  }
  for (const key of core.keys()) {
    if (!page.has(key)) faults.push(`preferences.js: the core's preference ${key} has no entry`);
  }
  return faults;
}
