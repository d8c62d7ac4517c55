// What the panel shows of the console and its neighbours, and the switches it keeps: the
// subcommands config, scan and telemetry.
import { builtin } from '#companion/builtins.js';
import { httpGet } from './http-get.js';
import { parseBoundedJson } from '#companion/json-input.js';
import { product } from '#companion/product.js';
import { ccSwitchDir, detectProviders, findOnPath } from './providers.js';
import {
  SettingsError, consolePort, files, readSettings, withLock, writeSettings,
} from './settings.js';

const fs = builtin('node:fs');

function fail(error, hint) {
  return new SettingsError(error, hint);
}

function readToken(file) {
  try {
    const text = new TextDecoder('utf-8', { fatal: true }).decode(fs.readFileSync(file)).trim();
    return text === '' ? null : text;
  } catch {
    return null;
  }
}

/** The daemon's network, when it answers within two seconds. */
async function daemonNetwork() {
  const token = readToken(process.env.CORVANTA_PRODUCTION_TOKEN_FILE || product.daemon.productionTokenFile[process.platform]) ??
    readToken(files.daemonToken());
  if (!token) return null;
  const port = Number(process.env.CORVANTA_DAEMON_PORT) || product.daemon.port;
  const res = await httpGet(port, '/status', { headers: { Authorization: `Bearer ${token}` }, limitMs: 2000 });
  if (res?.status !== 200) return null;
  try {
    return parseBoundedJson(res.text).network ?? null;
  } catch {
    return null;
  }
}

async function bootId() {
  if (process.platform === 'linux') {
    try {
      return fs.readFileSync('/proc/sys/kernel/random/boot_id', 'utf8').trim() || null;
    } catch {
      return null;
    }
  }
  return new Promise((resolve) => {
    builtin('node:child_process').execFile('sysctl', ['-n', 'kern.bootsessionuuid'], { timeout: 2000 },
      (err, out) => resolve(err ? null : out.trim() || null));
  });
}

// Only macOS guards other tools' configuration files behind a prompt, asked again after every
// restart. Elsewhere nothing guards them: consent holds for every boot, so the panel never asks
// and no prompt or toast appears. CORVANTA_TEST_PLATFORM lets the tests walk the macOS rules on
// any system.
function consentPrompted() {
  return (process.env.CORVANTA_TEST_PLATFORM || process.platform) === 'darwin';
}

function consentState(settings, boot) {
  if (!consentPrompted()) {
    return {
      providerScanConsent: true,
      providerConsentBoot: boot,
      providerConsentAskedBoot: settings.providerConsentAskedBoot ?? null,
      consentedThisBoot: true,
    };
  }
  return {
    providerScanConsent: settings.providerScanConsent !== false,
    providerConsentBoot: settings.providerConsentBoot ?? null,
    providerConsentAskedBoot: settings.providerConsentAskedBoot ?? null,
    consentedThisBoot: settings.providerScanConsent !== false && boot !== null && settings.providerConsentBoot === boot,
  };
}

export async function config() {
  const settings = readSettings();
  const [network, boot] = await Promise.all([daemonNetwork(), bootId()]);
  const consent = consentState(settings, boot);
  const providers = await detectProviders({ includeCcSwitch: consent.consentedThisBoot });
  const str = (v) => (typeof v === 'string' && v !== '' ? v : null);
  return {
    ok: true,
    networkName: str(network?.name),
    virtualIp: str(network?.virtualIp),
    tidedeck: {
      port: consolePort(settings),
      autoLoginToken: str(settings.autoLoginToken),
      adminUser: str(settings.adminUser),
      adminPassword: str(settings.adminPassword),
    },
    providers,
    claudePath: findOnPath('claude'),
    providerScanConsent: consent.providerScanConsent,
    bootUUID: boot,
    providerConsentBoot: consent.providerConsentBoot,
    providerConsentAskedBoot: consent.providerConsentAskedBoot,
    telemetryOptIn: settings.telemetryOptIn === true,
  };
}

/**
 * Consent covers reading the provider configurations of other tools for this boot. It is granted
 * unless the system refuses this process access to them (on macOS, the prompt's answer).
 */
export async function scan() {
  const boot = await bootId();
  return withLock(async () => {
    const settings = readSettings();
    let granted = true;
    try {
      fs.readdirSync(ccSwitchDir());
    } catch (err) {
      granted = err.code !== 'EPERM' && err.code !== 'EACCES';
    }
    settings.providerConsentAskedBoot = boot;
    if (granted) {
      settings.providerScanConsent = true;
      settings.providerConsentBoot = boot;
    }
    writeSettings(settings);
    return { ok: true, granted, bootUUID: boot };
  });
}

export async function telemetry(value) {
  if (value !== 'on' && value !== 'off') throw fail('用法：telemetry on|off');
  return withLock(async () => {
    const settings = readSettings();
    settings.telemetryOptIn = value === 'on';
    writeSettings(settings);
    return { ok: true, telemetryOptIn: settings.telemetryOptIn };
  });
}
