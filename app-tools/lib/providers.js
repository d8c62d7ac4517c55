// Finds the model providers the coding tool would use on this machine, without ever returning a
// whole token: each provider carries only a masked preview.
import { builtin } from '#companion/builtins.js';
import { parseBoundedJson, readRegularFile } from '#companion/json-input.js';

const { spawn } = builtin('node:child_process');
const fs = builtin('node:fs');
const os = builtin('node:os');
const path = builtin('node:path');

const DEFAULT_HOST = 'api.anthropic.com';

export function tokenPreview(token) {
  if (typeof token !== 'string' || token === '') return null;
  if (token.length < 16) return `${token.slice(0, 2)}…`;
  return `${token.slice(0, 4)}…${token.slice(-4)}`;
}

function hostOf(baseUrl) {
  if (!baseUrl) return DEFAULT_HOST;
  try {
    return new URL(baseUrl).host || baseUrl;
  } catch {
    return baseUrl;
  }
}

/** A provider from ANTHROPIC_* variables, or null when they configure nothing. */
export function providerFromEnv(env, source, label, model) {
  if (!env || typeof env !== 'object') return null;
  const str = (v) => (typeof v === 'string' && v.trim() !== '' ? v.trim() : null);
  const base = str(env.ANTHROPIC_BASE_URL);
  const token = str(env.ANTHROPIC_AUTH_TOKEN) ?? str(env.ANTHROPIC_API_KEY);
  if (!base && !token) return null;
  const host = hostOf(base);
  return {
    label: str(label) ?? host,
    source,
    isDefault: false,
    host,
    model: str(model) ?? str(env.ANTHROPIC_MODEL),
    tokenPreview: tokenPreview(token),
  };
}

/**
 * KEY=VALUE lines printed by `env` after the marker's own line; profile noise before it is
 * ignored. The marker is looked for as a whole line: dash hands `env` the variable `_` set to
 * echo's last argument, so "_=<marker>" turns up among the variables.
 */
export function parseEnvDump(text, marker) {
  const at = `\n${text}`.indexOf(`\n${marker}\n`);
  if (at < 0) return null;
  const env = {};
  for (const line of text.slice(at + marker.length + 1).split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return env;
}

const userShell = () => process.env.SHELL || os.userInfo().shell || '/bin/sh';

/**
 * The environment of the user's login shell, which a GUI application does not inherit. The shell
 * runs in its own process group so that it, and anything its profile left behind, can be ended
 * when it takes too long; null when no environment could be read.
 */
export function loginShellEnv(limitMs = 4000) {
  const shell = userShell();
  const marker = '__CORVANTA_ENV__';
  return new Promise((resolve) => {
    let out = '';
    let settled = false;
    const child = spawn(shell, ['-l', '-i', '-c', `echo ${marker}; env`], {
      cwd: os.homedir(), detached: true, stdio: ['ignore', 'pipe', 'ignore'],
    });
    const finish = () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // The group has ended.
      }
      child.stdout.destroy();
      child.unref();
      resolve(parseEnvDump(out, marker));
    };
    const timer = setTimeout(finish, limitMs);
    child.stdout.on('data', (c) => {
      out += c;
      if (out.length > 4 * 1024 * 1024) finish();
    });
    child.stdout.on('end', finish);
    // A background job of the profile may keep the pipe open after the shell has gone.
    child.on('exit', () => setTimeout(finish, 200));
    child.on('error', finish);
  });
}

// The files a login shell of the usual kinds (sh, bash, zsh, fish) reads at start, and the
// folders whose every entry it reads; what is absent is watched too, since creating it counts.
function shellStartupFiles(home, env) {
  const zdot = env.ZDOTDIR || home;
  const fishHome = path.join(env.XDG_CONFIG_HOME || path.join(home, '.config'), 'fish');
  const files = [
    '/etc/profile', '/etc/bash.bashrc', '/etc/bashrc',
    '/etc/zsh/zshenv', '/etc/zsh/zprofile', '/etc/zsh/zshrc', '/etc/zsh/zlogin',
    '/etc/zshenv', '/etc/zprofile', '/etc/zshrc', '/etc/zlogin', '/etc/fish/config.fish',
    ...['.profile', '.bash_profile', '.bash_login', '.bashrc'].map((f) => path.join(home, f)),
    ...['.zshenv', '.zprofile', '.zshrc', '.zlogin'].map((f) => path.join(zdot, f)),
    path.join(fishHome, 'config.fish'),
  ];
  // An interactive sh reads the file $ENV names.
  if (env.ENV) files.push(env.ENV);
  const folders = ['/etc/profile.d', '/etc/fish/conf.d', path.join(fishHome, 'conf.d')];
  return { files, folders };
}

function statKey(file) {
  const st = fs.statSync(file, { bigint: true, throwIfNoEntry: false });
  return st ? `${st.dev}:${st.ino}:${st.size}:${st.mtimeNs}:${st.ctimeNs}` : '-';
}

// More entries than this in a start-up folder, and the shell runs at every read instead.
const MAX_FOLDER_ENTRIES = 256;

/**
 * What the login shell's environment depends on that a stat can see: a changed key means run it
 * again; null when there is too much to watch.
 */
function shellStartupKey(shell, home = os.homedir(), env = process.env) {
  const { files, folders } = shellStartupFiles(home, env);
  const keys = [shell, statKey(shell), ...files.map(statKey)];
  for (const folder of folders) {
    keys.push(statKey(folder));
    let names = [];
    try {
      names = fs.readdirSync(folder);
    } catch {
      // Absent or unreadable: its own key says so.
    }
    if (names.length > MAX_FOLDER_ENTRIES) return null;
    for (const name of names.sort()) keys.push(name, statKey(path.join(folder, name)));
  }
  return keys.join('\n');
}

// A login shell is a process start and the user's whole profile, and the resident manager reads
// the configuration every 10 s. The shell's environment is reused while no file the shell reads
// at start has changed (a changed one shows at the next read), and for a minute at most, so that
// what a profile pulls in from elsewhere shows within a minute. Only the variables a provider is
// read from are kept.
const SHELL_REUSE_MS = 60000;
let lastShell = null; // { key, env, at }

async function shellEnvironment() {
  // Taken before the run: a file changed while the shell runs makes the next read run it again.
  const key = shellStartupKey(userShell());
  const now = performance.now();
  if (key !== null && lastShell?.key === key && now - lastShell.at < SHELL_REUSE_MS) return lastShell.env;
  const env = await loginShellEnv();
  lastShell = env
    ? { key, at: now, env: Object.fromEntries(Object.entries(env).filter(([k]) => k.startsWith('ANTHROPIC_'))) }
    : null;
  return lastShell?.env ?? null;
}

function readJson(file) {
  try {
    return parseBoundedJson(readRegularFile(file));
  } catch {
    return null;
  }
}

export function claudeSettingsProvider(home = os.homedir()) {
  const settings = readJson(path.join(home, '.claude', 'settings.json'));
  return providerFromEnv(settings?.env, 'claude-settings', null, settings?.model);
}

export function ccSwitchDir(home = os.homedir()) {
  return path.join(home, '.cc-switch');
}

/** Providers kept by cc-switch; the one it marks current comes first. */
export function ccSwitchProviders(home = os.homedir()) {
  const config = readJson(path.join(ccSwitchDir(home), 'config.json'));
  const app = config?.claude ?? config;
  const providers = app?.providers;
  if (!providers || typeof providers !== 'object') return [];
  const out = [];
  for (const [id, p] of Object.entries(providers)) {
    const settings = p?.settingsConfig ?? p?.settings ?? {};
    const found = providerFromEnv(settings.env ?? p?.env, 'cc-switch', p?.name ?? id, settings.model);
    if (found) out.push({ ...found, current: id === app.current });
  }
  return out.sort((a, b) => Number(b.current) - Number(a.current));
}

/** All providers in display order; exactly one is the default when any exist. */
export async function detectProviders({ includeCcSwitch }) {
  const list = [];
  const claude = claudeSettingsProvider();
  if (claude) list.push(claude);
  const env = (await shellEnvironment()) ?? process.env;
  const shell = providerFromEnv(env, 'shell', null, null);
  if (shell) list.push(shell);
  const cc = includeCcSwitch ? ccSwitchProviders() : [];
  const [def] = [...list, ...cc.filter((p) => p.current)];
  for (const p of cc) {
    delete p.current;
    list.push(p);
  }
  if (def) def.isDefault = true;
  return list;
}

export function findOnPath(name, searchPath = process.env.PATH ?? '') {
  for (const dir of searchPath.split(path.delimiter)) {
    if (!dir) continue;
    const file = path.join(dir, name);
    try {
      if (fs.statSync(file).isFile()) {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      }
    } catch {
      // Not here.
    }
  }
  return null;
}
