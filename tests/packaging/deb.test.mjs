// The Debian package that scripts/package.sh made (the fixture test before this one): its
// control fields, its contents, and its programs run from a scratch root it was unpacked into.
// Runs under a virtual X server and a private session bus (see CMakeLists.txt).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import {
  APP_ID, ICON_SIZES, PRODUCT, REPO, desktopEntry, pngSize, runOk, scratch, startAndTerminate,
  userEnv, writeAutostart,
} from './helpers.mjs';

const PACKAGE_DIR = process.env.CORVANTA_TEST_PACKAGE_DIR ?? path.join(REPO, 'build-package');

let deb;
let extracted;
let control;

function fields(text) {
  const out = {};
  let key = null;
  for (const line of text.split('\n')) {
    if (/^\s/.test(line) && key) out[key] += `\n${line}`;
    else if (line.includes(':')) {
      key = line.slice(0, line.indexOf(':'));
      out[key] = line.slice(line.indexOf(':') + 1).trim();
    }
  }
  return out;
}

const names = (relation) => relation.split(',').map((d) => d.trim().split(/[\s(]/)[0]).sort();

before(async (t) => {
  const arch = (await runOk('dpkg', ['--print-architecture'])).stdout.trim();
  deb = path.join(PACKAGE_DIR, `corvanta_${PRODUCT.version}_${arch}.deb`);
  assert.ok(fs.existsSync(deb), `${deb} was built`);
  control = fields((await runOk('dpkg-deb', ['--field', deb])).stdout);
  extracted = scratch(t, 'crv-deb-');
  await runOk('dpkg-deb', ['-x', deb, extracted]);
});

const usr = (...parts) => path.join(extracted, 'usr', ...parts);

describe('package control fields', () => {
  test('names the product, its version and this architecture', async () => {
    assert.equal(control.Package, 'corvanta');
    assert.equal(control.Version, PRODUCT.version);
    assert.equal(control.Architecture, (await runOk('dpkg', ['--print-architecture'])).stdout.trim());
    assert.match(control.Description, /Linux/);
    assert.doesNotMatch(control.Description, /Mac/);
  });

  test('Depends is exactly what the shipped programs link against', async (t) => {
    const depends = names(control.Depends);
    for (const library of ['libwebkit2gtk-4.1-0', 'libayatana-appindicator3-1', 'libgtk-3-0', 'libcurl4']) {
      assert.ok(depends.includes(library), `Depends names ${library}: ${control.Depends}`);
    }
    // dpkg-shlibdeps over the package's own ELF files gives the same list: nothing by hand.
    const work = scratch(t, 'crv-shlibs-');
    fs.mkdirSync(path.join(work, 'debian'));
    fs.writeFileSync(path.join(work, 'debian', 'control'),
      'Source: corvanta\n\nPackage: corvanta\nArchitecture: any\n');
    const elves = [usr('bin/corvanta'), usr('bin/corvantactl'), usr('lib/corvanta/runtime/bin/node')];
    const { stdout } = await runOk('dpkg-shlibdeps', ['-O', ...elves.map((f) => `-e${f}`)], { cwd: work });
    const computed = stdout.trim().replace(/^shlibs:Depends=/, '');
    assert.deepEqual(depends, names(computed));
  });
});

describe('package contents', () => {
  test('installs under /usr: programs, resource folder, runtime, launcher, icons, metadata', () => {
    const expected = [
      'bin/corvanta',
      'bin/corvantactl',
      'share/corvanta/app-tools/tidedeck-manager.js',
      'share/corvanta/install-daemon.sh',
      'share/corvanta/daemon/engine.js',
      'share/corvanta/lib/json-input.js',
      'share/corvanta/package.json',
      'share/corvanta/product.json',
      'share/corvanta/runtime/bin/node',
      'lib/corvanta/runtime/bin/node',
      `share/applications/${APP_ID}.desktop`,
      `share/dbus-1/services/${APP_ID}.service`,
      `share/metainfo/${APP_ID}.metainfo.xml`,
      `share/icons/hicolor/scalable/apps/${APP_ID}.svg`,
      ...ICON_SIZES.map((s) => `share/icons/hicolor/${s}x${s}/apps/${APP_ID}.png`),
      'share/doc/corvanta/copyright',
      'share/doc/corvanta/changelog.gz',
      'share/man/man1/corvanta.1.gz',
      'share/man/man1/corvantactl.1.gz',
    ];
    for (const file of expected) assert.ok(fs.statSync(usr(file)).isFile(), file);
    for (const size of ICON_SIZES) {
      assert.deepEqual(pngSize(usr(`share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png`)), [size, size]);
    }
    assert.deepEqual(fs.readdirSync(extracted), ['usr']);
    assert.deepEqual(fs.readdirSync(usr('bin')).sort(), ['corvanta', 'corvantactl']);
    assert.equal(fs.readlinkSync(usr('share/corvanta/runtime')), '../../lib/corvanta/runtime');
    // The session bus starts the installed program under the launcher's name (D-Bus activation).
    const service = fs.readFileSync(usr(`share/dbus-1/services/${APP_ID}.service`), 'utf8');
    assert.match(service, new RegExp(`^Name=${APP_ID.replace(/\./g, '\\.')}$`, 'm'));
    assert.match(service, /^Exec=\/usr\/bin\/corvanta --gapplication-service$/m);
    for (const unwanted of ['share/corvanta/cloud', 'share/corvanta/phone.js', 'share/corvanta/daemon/README.md']) {
      assert.ok(!fs.existsSync(usr(unwanted)), `${unwanted} is not shipped`);
    }
  });

  test('the programs are stripped and the runtime is Node.js 22 or newer', async () => {
    for (const file of ['bin/corvanta', 'bin/corvantactl', 'lib/corvanta/runtime/bin/node']) {
      const { stdout } = await runOk('file', ['-b', usr(file)]);
      assert.match(stdout, /ELF .*, stripped/, file);
    }
    const { stdout } = await runOk(usr('share/corvanta/runtime/bin/node'), ['-p', 'process.versions.node']);
    assert.ok(Number(stdout.split('.')[0]) >= 22, stdout);
  });
});

describe('programs unpacked into a scratch root', () => {
  test('corvantactl finds the resource folder and runs the manager on the shipped Node.js', async (t) => {
    const user = userEnv(scratch(t, 'crv-user-'));
    const { stdout } = await runOk(usr('bin/corvantactl'), ['tidedeck_status'], { env: user.env });
    assert.equal(JSON.parse(stdout).ok, true, stdout);
    assert.equal(user.fakeNodeCalls(), '');
  });

  test('start at login names the copy under /usr once installed, else the unpacked corvanta', async (t) => {
    const user = userEnv(scratch(t, 'crv-user-'));
    const entry = desktopEntry(await writeAutostart(usr('bin/corvantactl'), user));
    const program = fs.existsSync('/usr/bin/corvanta') ? '/usr/bin/corvanta' : usr('bin/corvanta');
    assert.equal(entry.Exec, `"${program}" --autostart`);
  });

  test('corvanta shows its window with the shipped icon and ends with 0 on SIGTERM', async (t) => {
    const user = userEnv(scratch(t, 'crv-user-'));
    const { window, status, stderr } = await startAndTerminate(usr('bin/corvanta'), user);
    assert.equal(window.instance, desktopEntry(usr('share/applications', `${APP_ID}.desktop`)).StartupWMClass);
    assert.ok(window.iconSizes.length > 0, 'the window carries an icon');
    assert.deepEqual(status, { code: 0, signal: null }, stderr);
  });
});
