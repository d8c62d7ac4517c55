// The values shared with the application (version, daemon address, token locations), read from
// product.json: beside the companions in the application's resource folder, at the repository
// root in a development checkout.
import { builtin } from './builtins.js';

const fs = builtin('node:fs');
const path = builtin('node:path');
const { fileURLToPath } = builtin('node:url');

function findProductFile(start) {
  let dir = start;
  for (let i = 0; i < 4; i += 1) {
    const candidate = path.join(dir, 'product.json');
    if (fs.existsSync(candidate)) return candidate;
    dir = path.dirname(dir);
  }
  throw new Error(`product.json not found above ${start}`);
}

export const product = JSON.parse(
  fs.readFileSync(findProductFile(path.dirname(fileURLToPath(import.meta.url))), 'utf8'),
);

/** Where the installed daemon's token lives on this platform (product.json keys it by platform). */
export const productionTokenFile = product.daemon.productionTokenFile[process.platform] ?? null;
