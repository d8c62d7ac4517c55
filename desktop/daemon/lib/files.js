// Per-user files of the daemon: the API token and JSON files in ~/.corvanta.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseBoundedJson, readRegularFile } from '#companion/json-input.js';
import { ensurePrivateDir, writeFileAtomic } from '#companion/private-files.js';
import { product, productionTokenFile as platformTokenFile } from '#companion/product.js';

// Where the installed daemon leaves its token; clients look here first, so the daemon must too.
export const PRODUCTION_TOKEN_FILE = platformTokenFile;

export function userTokenFile() {
  return path.join(os.homedir(), product.daemon.userTokenFile);
}

export function productionTokenFile() {
  return process.env.CORVANTA_PRODUCTION_TOKEN_FILE || PRODUCTION_TOKEN_FILE;
}

const utf8 = new TextDecoder('utf-8', { fatal: true });

/** Trimmed UTF-8 text of a file, or null when it is missing, unreadable, not UTF-8 or blank. */
export function readTrimmed(file) {
  try {
    const text = utf8.decode(fs.readFileSync(file)).trim();
    return text === '' ? null : text;
  } catch {
    return null;
  }
}

/** Makes sure the per-user token exists; returns true when this call created it. */
export function ensureUserToken() {
  ensurePrivateDir();
  const file = userTokenFile();
  if (readTrimmed(file) !== null) {
    const st = fs.statSync(file);
    if ((st.mode & 0o077) !== 0) fs.chmodSync(file, 0o600);
    return false;
  }
  writeFileAtomic(file, `crv_${crypto.randomBytes(32).toString('base64url')}\n`);
  return true;
}

/** The token clients discover: the production file when it holds one, else the per-user file. */
export function expectedToken() {
  return readTrimmed(productionTokenFile()) ?? readTrimmed(userTokenFile());
}

function digest(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest();
}

export function tokenMatches(authorization) {
  const expected = expectedToken();
  if (expected === null || typeof authorization !== 'string') return false;
  if (!authorization.startsWith('Bearer ')) return false;
  return crypto.timingSafeEqual(digest(authorization.slice(7)), digest(expected));
}

export function readJsonFile(file) {
  let text;
  try {
    text = readRegularFile(file);
  } catch (err) {
    if (err.code === 'ENOENT') return { value: null };
    return { error: err };
  }
  try {
    return { value: parseBoundedJson(text) };
  } catch (err) {
    return { error: err };
  }
}
