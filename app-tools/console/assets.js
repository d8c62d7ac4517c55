// The page and the terminal library it runs, read once at start and served from memory (no
// outside host is ever asked for a script).
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

function packageFile(name, file) {
  return path.join(path.dirname(require.resolve(`${name}/package.json`)), file);
}

export function loadAssets() {
  const sources = {
    '/': path.join(here, 'public', 'index.html'),
    '/app.js': path.join(here, 'public', 'app.js'),
    '/keys.js': path.join(here, 'public', 'keys.js'),
    '/style.css': path.join(here, 'public', 'style.css'),
    '/vendor/xterm.mjs': packageFile('@xterm/xterm', 'lib/xterm.mjs'),
    '/vendor/xterm.css': packageFile('@xterm/xterm', 'css/xterm.css'),
    '/vendor/addon-fit.mjs': packageFile('@xterm/addon-fit', 'lib/addon-fit.mjs'),
  };
  const assets = new Map();
  for (const [route, file] of Object.entries(sources)) {
    // Source-map comments would send the browser looking for files not served.
    const body = Buffer.from(fs.readFileSync(file, 'utf8').replace(/\n\/\/# sourceMappingURL=\S+\s*$/, '\n'));
    assets.set(route, { body, gzip: zlib.gzipSync(body, { level: 9 }), type: TYPES[path.extname(file)] });
  }
  return assets;
}
