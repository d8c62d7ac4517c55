// Builds the control panel into a folder the desktop shell embeds:
//   node ui/build.mjs --out DIR [--account-url URL] [--account-key KEY] [--claim-url URL]
//                    [--contract FILE]
// writes DIR/index.html, DIR/assets/index-<hash>.js with the chunks it loads on first use
// (DIR/assets/chunk-<hash>.js: the account client, the QR code painter), DIR/assets/index-<hash>.css
// and DIR/brand/motif-white.svg. The scripts are external module scripts, so they run under a
// policy without inline scripts or eval.
//
// The values shared with the program and the companions come from product.json at the
// repository root: the script gets them as __CORVANTA_PRODUCT__, the markup's {{product.…}}
// placeholders are filled with them, and the stylesheet gets the status colours as
// --status-<state> variables. The page is first checked against the core's contract (see
// build-contract.mjs; FILE defaults to build/contract.json).
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, writeFileSync, copyFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import * as esbuild from 'esbuild';
import { PREFERENCES } from './src/preferences.js';
import { CONTRACT_FILE, pageFaults, readContract } from './build-contract.mjs';

export const UI_DIR = path.dirname(fileURLToPath(import.meta.url));
export const PRODUCT_FILE = path.join(UI_DIR, '..', 'product.json');

export function readProduct(file = PRODUCT_FILE) {
  return JSON.parse(readFileSync(file, 'utf8'));
}

// What the page needs of product.json; token locations stay with the program.
function pageProduct(product) {
  return {
    name: product.name,
    version: product.version,
    daemon: { host: product.daemon.host, port: product.daemon.port },
    console: { defaultPort: product.console.defaultPort },
    panelTabs: product.panelTabs,
    statusColors: product.statusColors,
  };
}

const escapeMarkup = (text) =>
  String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// One switch row per entry of the page's list of preferences.
function preferenceSwitches() {
  return PREFERENCES.map(({ id, label, withoutStatusHost: note }) => {
    const described = note ? ` aria-describedby="${escapeMarkup(note.id)}"` : '';
    const row =
      `<label class="switch-row"><input id="${escapeMarkup(id)}" type="checkbox"${described} />` +
      `<span>${escapeMarkup(label)}</span></label>`;
    if (!note) return row;
    return `${row}\n          <p id="${escapeMarkup(note.id)}" class="muted switch-note hidden">${escapeMarkup(note.text)}</p>`;
  }).join('\n          ');
}

// Fills {{product.a.b}} with product.json's values and {{preferenceSwitches}} with the switch
// rows; an unknown name stops the build.
export function fillProductValues(html, product = readProduct()) {
  const filled = html
    .replace(/\{\{\s*preferenceSwitches\s*\}\}/g, () => preferenceSwitches())
    .replace(/\{\{\s*product\.([\w.]+)\s*\}\}/g, (whole, name) => {
      const value = name.split('.').reduce((node, key) => (node == null ? undefined : node[key]), product);
      if (value === undefined || value === null || typeof value === 'object') {
        throw new Error(`index.html: product.json has no value for ${whole}`);
      }
      return escapeMarkup(value);
    });
  const left = /\{\{[^}]*\}\}/.exec(filled);
  if (left) throw new Error(`index.html: unknown placeholder ${left[0]}`);
  return filled;
}

// The page's markup as the browser gets it, still naming the unbundled script and stylesheet.
export function pageMarkup(product = readProduct()) {
  return fillProductValues(readFileSync(path.join(UI_DIR, 'index.html'), 'utf8'), product);
}

// The status colours as custom properties, put before the stylesheet.
export function statusColorRules(product = readProduct()) {
  const rules = Object.entries(product.statusColors).map(([state, colour]) => {
    if (!/^[a-z0-9-]+$/.test(state) || !/^#[0-9a-fA-F]{6}$/.test(colour)) {
      throw new Error(`product.json: statusColors.${state} must be #rrggbb, not ${colour}`);
    }
    return `--status-${state}:${colour}`;
  });
  return `:root{${rules.join(';')}}`;
}

// Without options the page talks to the development stack's local account service.
const DEVELOPMENT_ACCOUNT_URL = readProduct().accountService.developmentUrl;
export const DEFAULT_CONFIG = {
  accountUrl: DEVELOPMENT_ACCOUNT_URL,
  accountKey: readProduct().accountService.developmentKey,
  claimUrl: `${DEVELOPMENT_ACCOUNT_URL}/claim`,
};

// esbuild options for the page script as one file; the page tests reuse them with their own
// plugins, and the built page splits the same script into module chunks.
export function scriptBuildOptions(config = {}, product = readProduct()) {
  const c = { ...DEFAULT_CONFIG, ...config };
  return {
    entryPoints: [path.join(UI_DIR, 'src', 'main.js')],
    bundle: true,
    write: false,
    format: 'iife',
    platform: 'browser',
    target: ['es2022'],
    charset: 'utf8',
    legalComments: 'none',
    logLevel: 'silent',
    define: {
      __ACCOUNT_URL__: JSON.stringify(c.accountUrl),
      __ACCOUNT_KEY__: JSON.stringify(c.accountKey),
      __CLAIM_URL__: JSON.stringify(c.claimUrl),
      __CORVANTA_PRODUCT__: JSON.stringify(pageProduct(product)),
      // Built against the development stack's account service: faults of the page are shown.
      __DEVELOPMENT_BUILD__: JSON.stringify(c.accountUrl === product.accountService.developmentUrl),
    },
  };
}

function contentHash(text) {
  return createHash('sha256').update(text).digest('base64url').slice(0, 8);
}

// Points the page markup at the hashed files; the source markup names the unbundled ones.
export function rewriteHtml(html, scriptName, styleName) {
  const script = /<script\b[^>]*\bsrc="[^"]*"[^>]*><\/script>/;
  const style = /<link\b[^>]*\brel="stylesheet"[^>]*>/;
  if (!script.test(html) || !style.test(html)) {
    throw new Error('index.html must hold one script tag with src and one stylesheet link');
  }
  return html
    .replace(script, `<script type="module" src="/assets/${scriptName}"></script>`)
    .replace(style, `<link rel="stylesheet" href="/assets/${styleName}">`);
}

// The page script as module chunks: what only some sessions need (the account client, the QR
// code painter) is loaded when first used. Resolves with [{ name, text, inputs }], the entry
// first; `inputs` are the source files in the chunk, relative to the repository.
export async function buildScripts(config = {}, product = readProduct()) {
  const js = await esbuild.build({
    ...scriptBuildOptions(config, product),
    format: 'esm',
    splitting: true,
    outdir: 'assets',
    entryNames: 'index-[hash]',
    chunkNames: 'chunk-[hash]',
    minify: true,
    metafile: true,
  });
  const outputs = new Map(
    Object.entries(js.metafile.outputs).map(([file, output]) => [path.basename(file), output]),
  );
  const files = js.outputFiles.map((file) => {
    const name = path.basename(file.path);
    return { name, text: file.text, inputs: Object.keys(outputs.get(name).inputs) };
  });
  const isEntry = (file) => Boolean(outputs.get(file.name).entryPoint);
  return files.sort((a, b) => isEntry(b) - isEntry(a));
}

// The page's sources by their path under ui/.
export function pageSources() {
  const files = readdirSync(path.join(UI_DIR, 'src'), { recursive: true }).filter((f) => f.endsWith('.js'));
  return Object.fromEntries(files.map((f) => [`src/${f}`, readFileSync(path.join(UI_DIR, 'src', f), 'utf8')]));
}

// A page that calls a command, sends a notification kind or keeps a preference default the
// core does not have stops the build.
export function checkContract(contractFile = CONTRACT_FILE) {
  const faults = pageFaults(readContract(contractFile), pageSources(), PREFERENCES);
  if (faults.length) throw new Error(`the page disagrees with the core's contract:\n${faults.join('\n')}`);
}

export async function buildPage(outDir, config = {}) {
  const { contract, ...pageConfig } = config;
  checkContract(contract);
  config = pageConfig;
  const product = readProduct();
  const scripts = await buildScripts(config, product);
  const css = await esbuild.build({
    entryPoints: [path.join(UI_DIR, 'style.css')],
    bundle: true,
    write: false,
    minify: true,
    logLevel: 'silent',
    outdir: 'out',
    banner: { css: statusColorRules(product) },
  });
  const cssText = css.outputFiles[0].text;
  const scriptName = scripts[0].name;
  const styleName = `index-${contentHash(cssText)}.css`;
  const html = rewriteHtml(pageMarkup(product), scriptName, styleName);

  mkdirSync(path.join(outDir, 'assets'), { recursive: true });
  mkdirSync(path.join(outDir, 'brand'), { recursive: true });
  writeFileSync(path.join(outDir, 'index.html'), html);
  for (const { name, text } of scripts) writeFileSync(path.join(outDir, 'assets', name), text);
  writeFileSync(path.join(outDir, 'assets', styleName), cssText);
  copyFileSync(
    path.join(UI_DIR, 'brand', 'motif-white.svg'),
    path.join(outDir, 'brand', 'motif-white.svg'),
  );
  return { scriptName, styleName, chunks: scripts.slice(1).map((file) => file.name) };
}

function parseArgs(argv) {
  const names = { '--out': 'out', '--account-url': 'accountUrl', '--account-key': 'accountKey',
    '--claim-url': 'claimUrl', '--contract': 'contract' };
  const result = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = names[argv[i]];
    if (!key || i + 1 >= argv.length) {
      throw new Error(`unknown or incomplete argument: ${argv[i]}`);
    }
    result[key] = argv[i + 1];
  }
  if (!result.out) throw new Error('missing --out DIR');
  return result;
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  let args;
  try {
    args = parseArgs(process.argv.slice(2));
  } catch (error) {
    console.error(`${error.message}\nusage: node ui/build.mjs --out DIR [--account-url URL] ` +
      '[--account-key KEY] [--claim-url URL] [--contract FILE]');
    process.exit(2);
  }
  const { out, ...config } = args;
  try {
    const names = await buildPage(path.resolve(out), config);
    console.log(`built ${names.scriptName} ${names.styleName} into ${out}`);
  } catch (error) {
    console.error(error.message);
    process.exit(1);
  }
}
