// The Debian package that scripts/package.sh made (the fixture test before this one): its
// control fields, its contents, and its programs run from a scratch root it was unpacked into.
// Runs under a virtual X server and a private session bus (see CMakeLists.txt).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import {
  APP_ID, ICON_SIZES, PRODUCT, REPO, cleanup, desktopEntry, pngSize, run, runOk, scratch,
  startAndTerminate, userEnv, writeAutostart,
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

  test('Depends is the mesh engine, its echo tool and exactly what the shipped programs link against', async (t) => {
    const depends = names(control.Depends);
    for (const engine of ['nebula', 'fping']) {
      assert.ok(depends.includes(engine), `Depends names ${engine}: ${control.Depends}`);
    }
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
    assert.deepEqual(depends, names(`nebula, fping, ${computed}`));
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
      'lib/systemd/system/corvanta-daemon.service',
      'lib/sysusers.d/corvanta.conf',
      'lib/tmpfiles.d/corvanta.conf',
      `share/polkit-1/actions/${APP_ID}.policy`,
      'share/corvanta/service/corvanta-daemon.service',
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
    for (const unwanted of ['share/corvanta/account-service', 'share/corvanta/dev-tools', 'share/corvanta/phone.js',
      'share/corvanta/daemon/README.md']) {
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

describe('the daemon\'s system service', () => {
  test('the unit runs the packaged daemon in place and verifies', async (t) => {
    const unit = fs.readFileSync(usr('lib/systemd/system/corvanta-daemon.service'), 'utf8');
    assert.match(unit, /^ExecStart=\/usr\/lib\/corvanta\/runtime\/bin\/node \/usr\/share\/corvanta\/daemon\/engine\.js$/m);
    // Verified where the unpacked files are, with its paths pointed there.
    const dir = scratch(t, 'crv-unit-');
    fs.writeFileSync(path.join(dir, 'corvanta-daemon.service'), unit.replaceAll('/usr/', `${extracted}/usr/`));
    const verify = await run('systemd-analyze', ['verify', path.join(dir, 'corvanta-daemon.service')]);
    assert.equal(verify.code, 0, verify.stderr);
    assert.equal(verify.stdout + verify.stderr, '');
  });

  test('the polkit action runs the packaged installer, with a Chinese message', async () => {
    const policy = usr(`share/polkit-1/actions/${APP_ID}.policy`);
    const check = await run('xmllint', ['--noout', '--nonet', policy]);
    assert.equal(check.code, 0, check.stderr);
    const xml = fs.readFileSync(policy, 'utf8');
    assert.match(xml, /<annotate key="org\.freedesktop\.policykit\.exec\.path">\/usr\/share\/corvanta\/install-daemon\.sh<\/annotate>/);
    assert.match(xml, /<message>[^<]*[\u4e00-\u9fff][^<]*<\/message>/);
    assert.ok(fs.statSync(usr('share/corvanta/install-daemon.sh')).mode & 0o100, 'pkexec runs it');
  });

  test('configure lays out the user and folder; remove stops the daemon and takes it back; purge deletes its state',
    { skip: process.getuid() !== 0 && 'needs root, as dpkg does' }, async (t) => {
      const root = scratch(t, 'crv-dpkg-root-');
      fs.chmodSync(root, 0o755);
      await runOk('dpkg-deb', ['-x', deb, root]);
      // A system's root has its account files' folder.
      fs.mkdirSync(path.join(root, 'etc'));
      const scripts = scratch(t, 'crv-dpkg-control-');
      await runOk('dpkg-deb', ['-e', deb, scripts]);
      const env = { ...process.env, DPKG_ROOT: root };
      await runOk(path.join(scripts, 'postinst'), ['configure', ''], { env });
      const passwd = fs.readFileSync(path.join(root, 'etc/passwd'), 'utf8');
      assert.match(passwd, new RegExp(`^${PRODUCT.daemon.serviceUser}:x:\\d+:\\d+:[^:]*:/var/lib/corvanta/daemon:/usr/sbin/nologin$`, 'm'));
      const folder = fs.statSync(path.join(root, 'var/lib/corvanta'));
      assert.deepEqual([folder.mode & 0o7777, folder.uid], [0o755, 0]);

      // The install button's work, as pkexec runs it for this user.
      const res = path.join(root, 'usr/share/corvanta');
      const port = 20000 + Math.floor(Math.random() * 20000);
      const pidFile = path.join(root, 'run/corvanta-daemon.pid');
      const daemonPid = () => Number(fs.readFileSync(pidFile, 'utf8').split(' ')[0]);
      cleanup(t, () => {
        try {
          process.kill(daemonPid(), 'SIGKILL');
        } catch {
          // not running
        }
      });
      const installed = await run('/bin/bash', [path.join(res, 'install-daemon.sh'), res], {
        env: { ...process.env, CORVANTA_INSTALL_ROOT: root, PKEXEC_UID: '0', CORVANTA_DAEMON_PORT: String(port), CORVANTA_RELAYS: '[]' },
        timeoutMs: 60000,
      });
      assert.equal(installed.code, 0, installed.stdout + installed.stderr);
      const pid = daemonPid();
      assert.ok(fs.existsSync(`/proc/${pid}`));

      await runOk(path.join(scripts, 'prerm'), ['remove'], { env });
      for (let i = 0; i < 50 && fs.existsSync(`/proc/${pid}`); i++) await new Promise((r) => setTimeout(r, 50));
      assert.equal(fs.existsSync(`/proc/${pid}`), false, 'the daemon was stopped');
      await runOk(path.join(scripts, 'postrm'), ['remove'], { env });
      assert.ok(fs.existsSync(path.join(root, 'var/lib/corvanta/api-token')), 'remove keeps the state');
      await runOk(path.join(scripts, 'postrm'), ['purge'], { env });
      assert.equal(fs.existsSync(path.join(root, 'var/lib/corvanta')), false);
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
