// `cmake --install` into a scratch prefix, then moved elsewhere: the installed programs find
// their resource folder, the shipped Node.js, their icon and their launcher from where they are.
// Runs under a virtual X server and a private session bus (see CMakeLists.txt).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { AppSession } from '../shell/webdriver.mjs';
import {
  APP_ID, ICON_SIZES, PRODUCT, REPO, cleanup, desktopEntry, pngSize, run, runOk, scratch,
  startAndTerminate, userEnv, writeAutostart,
} from './helpers.mjs';
import { bareSpecifiers, copyrightLines, debianLicence, governing, modulesUnder, paragraphs } from './licences.mjs';

const BUILD = process.env.CORVANTA_TEST_BUILD_DIR ?? path.join(REPO, 'build');
const CMAKE = process.env.CORVANTA_TEST_CMAKE ?? 'cmake';
// Start at login prefers the copy under the prefix the build was configured with.
const CONFIGURED_PROGRAM = process.env.CORVANTA_TEST_INSTALLED_PROGRAM ?? '/usr/local/bin/corvanta';

let prefix;
let root;

before(async (t) => {
  root = scratch(t, 'crv-install-');
  // The daemon's service user runs the installed Node.js and daemon in place.
  fs.chmodSync(root, 0o755);
  const staged = path.join(root, 'staged');
  await runOk(CMAKE, ['--install', BUILD, '--prefix', staged], { timeoutMs: 120000 });
  // Moved after installing: nothing may depend on the prefix it was installed with.
  prefix = path.join(root, 'moved 安装');
  fs.renameSync(staged, prefix);
});

const res = () => path.join(prefix, 'share', 'corvanta');

describe('installed layout', () => {
  test('programs, resource folder, launcher, icons and metadata are where the desktop looks', () => {
    const executables = ['bin/corvanta', 'bin/corvantactl', 'share/corvanta/runtime/bin/node'];
    for (const file of executables) {
      const stat = fs.statSync(path.join(prefix, file));
      assert.ok(stat.isFile() && (stat.mode & 0o111) !== 0, `${file} is an executable file`);
    }
    const files = [
      'share/corvanta/app-tools/tidedeck-manager.js',
      'share/corvanta/app-tools/console/server.js',
      'share/corvanta/node_modules/@lydell/node-pty-linux-x64/pty.node',
      'share/corvanta/node_modules/@xterm/xterm/lib/xterm.mjs',
      'share/corvanta/install-daemon.sh',
      'share/corvanta/daemon/engine.js',
      'share/corvanta/lib/json-input.js',
      'share/corvanta/package.json',
      'share/corvanta/product.json',
      `share/applications/${APP_ID}.desktop`,
      `share/dbus-1/services/${APP_ID}.service`,
      `share/metainfo/${APP_ID}.metainfo.xml`,
      `share/icons/hicolor/scalable/apps/${APP_ID}.svg`,
      'share/man/man1/corvanta.1.gz',
      'share/man/man1/corvantactl.1.gz',
      'share/doc/corvanta/copyright',
    ];
    for (const file of files) assert.ok(fs.statSync(path.join(prefix, file)).isFile(), file);
    // The runtime is reached through a relative link, which survived the move.
    const link = fs.readlinkSync(path.join(res(), 'runtime'));
    assert.ok(!path.isAbsolute(link), `runtime links to ${link}`);
  });

  test('each PNG icon is rendered at the size its folder names', () => {
    for (const size of ICON_SIZES) {
      const png = path.join(prefix, 'share/icons/hicolor', `${size}x${size}`, 'apps', `${APP_ID}.png`);
      assert.deepEqual(pngSize(png), [size, size], png);
    }
  });

  test('development companions and test programs stay out', () => {
    const all = [];
    const walk = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        all.push(path.relative(prefix, full));
        if (entry.isDirectory()) walk(full);
      }
    };
    walk(prefix);
    const unwanted = /(^|\/)(account-service|dev-tools|phone\.js|node_modules|test|tests|bench_\w+|corvanta_(fixture|embed|sni_watcher|x11_input)|core_tests|settings_writer)$/;
    // The console's own runtime modules are the one node_modules shipped.
    const consoleModules = ['lib/corvanta/node_modules', 'share/corvanta/node_modules'];
    assert.deepEqual(all.filter((p) => unwanted.test(p) && !consoleModules.includes(p)), []);
    assert.deepEqual(fs.readdirSync(path.join(prefix, 'bin')).sort(), ['corvanta', 'corvantactl']);
  });

  test('the shipped Node.js is 22 or newer and runs the manager script', async (t) => {
    const user = userEnv(scratch(t, 'crv-user-'));
    const version = await runOk(path.join(res(), 'runtime/bin/node'), ['-p', 'process.versions.node']);
    assert.ok(Number(version.stdout.split('.')[0]) >= 22, version.stdout);

    const status = await runOk(path.join(prefix, 'bin/corvantactl'), ['tidedeck_status'], { env: user.env });
    assert.equal(JSON.parse(status.stdout).ok, true, status.stdout);
    assert.equal(user.fakeNodeCalls(), '', 'the Node.js on PATH or in CORVANTA_NODE was asked');
  });

  test('the daemon installer works from the installed resource folder alone', async (t) => {
    const user = userEnv(scratch(t, 'crv-user-'));
    const installRoot = scratch(t, 'crv-root-');
    fs.chmodSync(installRoot, 0o755);
    const port = 20000 + Math.floor(Math.random() * 20000);
    const env = {
      ...user.env,
      CORVANTA_INSTALL_ROOT: installRoot,
      CORVANTA_DAEMON_PORT: String(port),
      CORVANTA_RELAYS: '[]',
    };
    const script = path.join(res(), 'install-daemon.sh');
    cleanup(t, () => run('/bin/bash', [script, '--purge', res()], { env, timeoutMs: 60000 }));
    const result = await run('/bin/bash', [script, res()], { env, timeoutMs: 60000 });
    assert.equal(result.code, 0, result.stdout + result.stderr);
    assert.equal(user.fakeNodeCalls(), '');
    // The daemon answers to the system-wide token the installer left under the prefix.
    const product = JSON.parse(fs.readFileSync(path.join(res(), 'product.json'), 'utf8'));
    const token = fs.readFileSync(path.join(installRoot, product.daemon.productionTokenFile.linux), 'utf8').trim();
    const answer = await fetch(`http://127.0.0.1:${port}/status`, {
      headers: { Authorization: `Bearer ${token}` },
      signal: AbortSignal.timeout(5000),
    });
    assert.equal(answer.status, 200);
  });

  test('the system service: unit, service user, folder and the polkit action of the install button', () => {
    const unit = fs.readFileSync(path.join(prefix, 'lib/systemd/system/corvanta-daemon.service'), 'utf8');
    // Built for the configured prefix, the one the package installs to.
    assert.match(unit, /^ExecStart=\S+\/lib\/corvanta\/runtime\/bin\/node \S+\/share\/corvanta\/daemon\/engine\.js$/m);
    assert.match(unit, new RegExp(`^User=${PRODUCT.daemon.serviceUser}$`, 'm'));
    const sysusers = fs.readFileSync(path.join(prefix, 'lib/sysusers.d/corvanta.conf'), 'utf8');
    assert.match(sysusers, new RegExp(`^u ${PRODUCT.daemon.serviceUser} - "[^"]+" /var/lib/corvanta/daemon /usr/sbin/nologin$`, 'm'));
    assert.match(fs.readFileSync(path.join(prefix, 'lib/tmpfiles.d/corvanta.conf'), 'utf8'),
      /^d \/var\/lib\/corvanta 0755 root root -$/m);
    const policy = fs.readFileSync(path.join(prefix, `share/polkit-1/actions/${APP_ID}.policy`), 'utf8');
    assert.match(policy, new RegExp(`<action id="${APP_ID.replace(/\./g, '\\.')}\.install-daemon">`));
    assert.match(policy, /<message>[^<]*[\u4e00-\u9fff][^<]*<\/message>/);
    assert.match(policy, /<annotate key="org\.freedesktop\.policykit\.exec\.path">\S+\/share\/corvanta\/install-daemon\.sh<\/annotate>/);
    // pkexec runs the script itself.
    assert.ok(fs.statSync(path.join(res(), 'install-daemon.sh')).mode & 0o100);
  });
});

describe('third-party modules', () => {
  const shipped = () => path.join(prefix, 'lib/corvanta/node_modules');
  // Built from the same project as a sibling that carries the licence file they ship without.
  const LICENCE_OF = { '@xterm/headless': '@xterm/xterm', '@xterm/addon-serialize': '@xterm/xterm', '@lydell/node-pty-linux-x64': '@lydell/node-pty' };

  test('every shipped module has a copyright paragraph with its own licence and copyright lines', () => {
    const all = paragraphs(fs.readFileSync(path.join(prefix, 'share/doc/corvanta/copyright'), 'utf8'));
    const texts = new Set(all.filter((p) => p.License?.includes('\n')).map((p) => p.License.split('\n')[0].trim()));
    const modules = modulesUnder(shipped());
    assert.ok(modules.includes('ws') && modules.includes('ssh2'), modules.join());
    for (const name of modules) {
      const dir = path.join(shipped(), name);
      const meta = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
      const where = `usr/${path.relative(prefix, path.join(dir, 'package.json'))}`;
      const p = governing(all, where);
      assert.notEqual(p?.Files, '*', `${name}: no paragraph of its own (only the product's)`);
      assert.ok(p, `${name}: no paragraph`);
      const source = fs.existsSync(path.join(dir, 'LICENSE')) ? dir : path.join(REPO, 'node_modules', LICENCE_OF[name] ?? name);
      const licence = fs.readFileSync(path.join(source, 'LICENSE'), 'utf8');
      // A package.json without a licence field (ssh2's) leaves its licence file to say it.
      const spdx = meta.license ?? (/^Permission is hereby granted, free of charge/m.test(licence) ? 'MIT' : '(none named)');
      const names = p.License.split('\n')[0].split(/\s+(?:and|or)\s+/).map((n) => n.trim());
      assert.ok(names.includes(debianLicence(spdx)), `${name} is ${spdx}, its paragraph says ${p.License}`);
      for (const n of names) assert.ok(texts.has(n), `${name}: the text of ${n} is in the file`);
      const lines = copyrightLines(licence);
      const held = p.Copyright.replace(/\s+/g, ' ');
      for (const line of lines) assert.ok(held.includes(line.replace(/\s+/g, ' ')), `${name}: "${line}" in ${p.Copyright}`);
      if (lines.length === 0) {
        assert.match(licence, /public domain/, `${name}: a licence without a copyright line is a dedication`);
        assert.ok(held.includes(meta.author), `${name}: names its authors, ${meta.author}`);
      }
    }
  });

  test('every package the shipped companions load comes from the installed folder', async () => {
    const sources = [];
    const walk = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(full);
        else if (/\.m?js$/.test(entry.name)) sources.push(full);
      }
    };
    for (const dir of ['app-tools', 'daemon', 'lib']) walk(path.join(res(), dir));
    const wanted = new Map();
    for (const file of sources) {
      for (const name of bareSpecifiers(fs.readFileSync(file, 'utf8'))) wanted.set(name, file);
    }
    assert.ok(wanted.has('ssh2') && wanted.has('ws'), [...wanted.keys()].join());
    // Loaded by the shipped Node.js, as the companion that names it would: what each loads in
    // turn must be there too. The repository's node_modules is out of reach from the prefix.
    for (const [name, file] of wanted) {
      const r = await run(path.join(res(), 'runtime/bin/node'), ['-e',
        'const m = require("node:module").createRequire(process.argv[1])(process.argv[2]); if (!m) process.exit(3);', file, name],
      { env: { PATH: '/usr/bin:/bin', HOME: root } });
      assert.equal(r.code, 0, `${name}, named by ${path.relative(res(), file)}: ${r.stderr.split('\n').slice(0, 6).join('\n')}`);
    }
  });
});

describe('launcher, autostart entry and metadata', () => {
  test('the launcher starts corvanta by name with the application icon and window class', async () => {
    const file = path.join(prefix, 'share/applications', `${APP_ID}.desktop`);
    const check = await run('desktop-file-validate', [file]);
    assert.equal(check.code, 0, check.stdout + check.stderr);
    assert.equal(check.stdout + check.stderr, '', 'no warnings or hints');
    const entry = desktopEntry(file);
    assert.equal(entry.Name, PRODUCT.name);
    assert.equal(entry.Exec, 'corvanta');
    assert.equal(entry.Icon, APP_ID);
    assert.equal(entry.StartupWMClass, 'corvanta');
    assert.match(entry.Comment, /[\u4e00-\u9fff]/, 'Chinese comment');
    assert.match(entry['Comment[en]'], /^[\x20-\x7e]+$/, 'English comment');
  });

  test('the installed corvantactl writes a valid autostart entry naming the installed corvanta', async (t) => {
    if (fs.existsSync(CONFIGURED_PROGRAM)) {
      t.skip(`${CONFIGURED_PROGRAM} exists, so the entry names it instead of this install`);
      return;
    }
    const user = userEnv(scratch(t, 'crv-user-'));
    const file = await writeAutostart(path.join(prefix, 'bin/corvantactl'), user);
    const check = await run('desktop-file-validate', [file]);
    assert.equal(check.code, 0, check.stdout + check.stderr);
    const entry = desktopEntry(file);
    assert.equal(entry.Exec, `"${path.join(prefix, 'bin/corvanta')}" --autostart`);
    assert.equal(entry.Icon, APP_ID);
  });

  test('the AppStream metadata validates and carries this release', async () => {
    const file = path.join(prefix, 'share/metainfo', `${APP_ID}.metainfo.xml`);
    const check = await run('appstreamcli', ['validate', '--no-net', '--pedantic', file]);
    assert.equal(check.code, 0, check.stdout + check.stderr);
    const xml = fs.readFileSync(file, 'utf8');
    assert.match(xml, new RegExp(`<release version="${PRODUCT.version.replaceAll('.', '\\.')}" date="\\d{4}-\\d\\d-\\d\\d"/>`));
    assert.match(xml, new RegExp(`<launchable type="desktop-id">${APP_ID}\\.desktop</launchable>`));
    assert.match(xml, /<summary xml:lang="zh_CN">[^<]*[\u4e00-\u9fff]/);
    assert.match(xml, /<image>https:\/\/[^<]+\.png<\/image>/);
  });
});

describe('installed window', () => {
  test('shows the panel, whose commands run on the shipped Node.js', async (t) => {
    const user = userEnv(scratch(t, 'crv-user-'));
    const home = { root: user.dirs.HOME, env: user.env, cleanup() {} };
    const session = await AppSession.start({ binary: path.join(prefix, 'bin/corvanta'), home, waitForPage: false });
    cleanup(t, () => session.close());
    await session.waitFor('return document.readyState === "complete" && document.title', 30000);
    assert.equal(await session.execute('return document.title'), PRODUCT.name);
    const status = await session.executeAsync('return await __corvanta.invoke("tidedeck_status", {});');
    assert.equal(status?.ok, true, JSON.stringify(status));
    assert.equal(user.fakeNodeCalls(), '');
  });

  test('carries the icon and window class the launcher names, and ends with 0 on SIGTERM', async (t) => {
    const systemIcon = ['/usr/share', '/usr/local/share'].some((d) =>
      fs.existsSync(path.join(d, 'icons/hicolor/scalable/apps', `${APP_ID}.svg`)));
    const user = userEnv(scratch(t, 'crv-user-'));
    const { window, status, stderr, libraries } = await startAndTerminate(path.join(prefix, 'bin/corvanta'), user);
    assert.equal(window.instance, desktopEntry(path.join(prefix, 'share/applications', `${APP_ID}.desktop`)).StartupWMClass);
    if (!systemIcon) {
      // Found only in this install's share/icons: the window's icon comes from beside it.
      assert.ok(window.iconSizes.includes(32) && window.iconSizes.includes(128), `icon sizes ${window.iconSizes}`);
    }
    // The icon comes from the PNG files: the SVG renderer would stay loaded for the whole run.
    assert.doesNotMatch(libraries, /librsvg/);
    assert.deepEqual(status, { code: 0, signal: null }, stderr);
  });
});

describe('autostart through GLib', () => {
  test('an install under a hostile path starts exactly that program with --autostart', async (t) => {
    if (fs.existsSync(CONFIGURED_PROGRAM)) {
      t.skip(`${CONFIGURED_PROGRAM} exists, so the entry names it instead of this install`);
      return;
    }
    const base = scratch(t, 'crv-hostile-');
    const hostile = path.join(base, `Cor vanta "引号" 'single' 100% $HOME \`id\` back\\slash 目录`);
    await runOk('cp', ['-a', prefix, hostile]);
    const program = path.join(hostile, 'bin', 'corvanta');
    const record = path.join(base, 'record');
    fs.rmSync(program);
    fs.writeFileSync(program, `#!/bin/sh\nprintf '%s\\0' "$0" "$@" > '${record}'\n`, { mode: 0o755 });

    const user = userEnv(scratch(t, 'crv-user-'));
    const entry = await writeAutostart(path.join(hostile, 'bin', 'corvantactl'), user);
    const check = await run('desktop-file-validate', [entry]);
    assert.equal(check.code, 0, check.stdout + check.stderr);

    const launched = await run('gio', ['launch', entry], { env: user.env, timeoutMs: 20000 });
    assert.equal(launched.code, 0, launched.stdout + launched.stderr);
    const deadline = Date.now() + 10000;
    while (!fs.existsSync(record) && Date.now() < deadline) await sleep(50);
    await sleep(100);
    const argv = fs.readFileSync(record, 'utf8').split('\0').slice(0, -1);
    assert.deepEqual(argv, [program, '--autostart']);
  });
});
