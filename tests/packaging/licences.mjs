// Reading a machine-readable Debian copyright file, and what a shipped npm module says of its
// own licence, so a test can hold the two against each other.
import fs from 'node:fs';
import path from 'node:path';

/** The paragraphs of a DEP-5 copyright file: {Field: value} with continuation lines kept. */
export function paragraphs(text) {
  return text.split(/\n[ \t]*\n/).map((block) => {
    const out = {};
    let key = null;
    for (const line of block.split('\n')) {
      if (/^\s/.test(line) && key) out[key] += `\n${line.trim()}`;
      else if (/^[A-Za-z-]+:/.test(line)) {
        key = line.slice(0, line.indexOf(':'));
        out[key] = line.slice(line.indexOf(':') + 1).trim();
      }
    }
    return out;
  }).filter((p) => Object.keys(p).length > 0);
}

function globRegex(pattern) {
  const body = pattern.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp(`^${body}$`);
}

/** The Files paragraph that governs a path: the last one whose pattern matches, as DEP-5 says. */
export function governing(all, file) {
  let found = null;
  for (const p of all) {
    if (p.Files && p.Files.split(/\s+/).some((g) => globRegex(g).test(file))) found = p;
  }
  return found;
}

// npm's SPDX identifiers and the short names Debian's copyright format gives them.
const DEBIAN_NAMES = { MIT: 'Expat', 'BSD-3-Clause': 'BSD-3-clause', ISC: 'ISC', Unlicense: 'Unlicense' };

export function debianLicence(spdx) {
  return DEBIAN_NAMES[spdx] ?? spdx;
}

/** The "Copyright …" lines of a licence file, without the word and the (c). */
export function copyrightLines(text) {
  return text.split('\n').filter((l) => /^Copyright\b/.test(l))
    .map((l) => l.replace(/^Copyright\s*(\(c\)\s*)?/i, '').trim());
}

/** The package folders under a node_modules folder, scoped ones included. */
export function modulesUnder(dir) {
  const out = [];
  for (const name of fs.readdirSync(dir)) {
    if (name.startsWith('@')) {
      for (const inner of fs.readdirSync(path.join(dir, name))) out.push(`${name}/${inner}`);
    } else if (!name.startsWith('.')) out.push(name);
  }
  return out.sort();
}

/** The third-party packages a JavaScript source names: imports, requires and builtin() calls. */
export function bareSpecifiers(source) {
  const names = new Set();
  const forms = [/\bfrom\s+'([^']+)'/g, /\bimport\s*\(\s*'([^']+)'\s*\)/g, /\b(?:require|builtin)\s*\(\s*'([^']+)'\s*\)/g];
  for (const form of forms) {
    for (const m of source.matchAll(form)) {
      if (!/^(node:|#|\.|\/)/.test(m[1])) names.add(m[1]);
    }
  }
  return [...names];
}
