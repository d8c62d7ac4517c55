// Folders offered for a coding-tool session: those the running shells are in, those tool
// sessions were opened in before, the coding tool's own project list, and the home folder.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { corvantaDir, writeFileAtomic } from '#companion/private-files.js';
import { parseBoundedJson, readRegularFile } from '#companion/json-input.js';

const MAX_FOLDERS = 12;
const historyFile = () => path.join(corvantaDir(), 'tidedeck-folders.json');

function readList(file, pick, maxBytes) {
  try {
    return pick(parseBoundedJson(readRegularFile(file, maxBytes)));
  } catch {
    return [];
  }
}

const history = () => readList(historyFile(), (v) => (Array.isArray(v) ? v : []), 64 * 1024);
// The coding tool keeps the folders it was used in as the keys of "projects".
const toolProjects = () => readList(path.join(os.homedir(), '.claude.json'),
  (v) => Object.keys(v?.projects ?? {}).reverse(), 4 * 1024 * 1024);

const isDir = (p) => typeof p === 'string' && path.isAbsolute(p) &&
  fs.statSync(p, { throwIfNoEntry: false })?.isDirectory() === true;

export function recentFolders(sessionFolders = []) {
  const out = [];
  for (const p of [...sessionFolders, ...history(), ...toolProjects(), os.homedir()]) {
    if (out.length >= MAX_FOLDERS) break;
    if (!out.includes(p) && isDir(p)) out.push(p);
  }
  return out;
}

export function rememberFolder(folder) {
  const list = [folder, ...history().filter((p) => p !== folder)].slice(0, MAX_FOLDERS);
  try {
    writeFileAtomic(historyFile(), `${JSON.stringify(list)}\n`);
  } catch {
    // Only a convenience.
  }
}
