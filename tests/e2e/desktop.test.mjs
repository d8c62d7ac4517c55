// What the desktop suites' session buses may start: each suite starts its own notification
// server, and only the KDE suite may start Plasma's parts, whatever else the machine has installed.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { PLASMA, WITHOUT_PLASMA, run, startLogged, waitLine, sessionBusArgs } from './desktop.mjs';
import { terminate } from './children.mjs';

const root = mkdtempSync(path.join(os.tmpdir(), 'corvanta-bus-'));

// Two installed data folders, as XDG_DATA_DIRS lists them; the first wins for a name in both.
function installed() {
  const services = {
    local: { 'ca.desrt.dconf.service': 'ca.desrt.dconf' },
    system: {
      'ca.desrt.dconf.service': 'ca.desrt.dconf',
      'org.knopwob.dunst.service': 'org.freedesktop.Notifications',
      'org.kde.plasma.Notifications.service': 'org.freedesktop.Notifications',
      'org.xfce.xfce4-notifyd.Notifications.service': 'org.freedesktop.Notifications',
      'org.kde.kded5.service': 'org.kde.kded5',
      'org.kde.KSplash.service': 'org.kde.KSplash',
      'org.xfce.Xfconf.service': 'org.xfce.Xfconf',
    },
  };
  const dirs = [];
  for (const [share, files] of Object.entries(services)) {
    const dir = path.join(root, share, 'dbus-1', 'services');
    mkdirSync(dir, { recursive: true });
    for (const [file, name] of Object.entries(files)) {
      writeFileSync(path.join(dir, file), `[D-BUS Service]\nName=${name}\nExec=/bin/false ${share}\n`);
    }
    dirs.push(path.join(root, share));
  }
  return dirs.join(':');
}

async function activatable(env) {
  const answer = await run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
    '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.ListActivatableNames'], env, 5000);
  assert.equal(answer.code, 0, answer.stderr);
  return [...answer.stdout.matchAll(/'([^']+)'/g)].map((m) => m[1]).filter((n) => n !== 'org.freedesktop.DBus').sort();
}

describe('a suite\'s session bus', () => {
  const dataDirs = installed();
  after(() => rmSync(root, { recursive: true, force: true }));

  const cases = [
    ['of the other desktops', WITHOUT_PLASMA, ['ca.desrt.dconf', 'org.xfce.Xfconf'], null],
    ['of Plasma', PLASMA, ['ca.desrt.dconf', 'org.freedesktop.Notifications', 'org.kde.kded5', 'org.xfce.Xfconf'],
      'org.kde.plasma.Notifications.service'],
  ];
  for (const [what, allowed, names, notifications] of cases) {
    test(`${what} starts only what it allows, and the user's own services`, async () => {
      const folder = mkdtempSync(path.join(root, 'bus-'));
      const env = { ...process.env, XDG_DATA_HOME: path.join(folder, 'data'), XDG_DATA_DIRS: dataDirs };
      const bus = startLogged('dbus-daemon', sessionBusArgs(env, folder, allowed), env);
      try {
        const [, address] = await waitLine(bus, /^(unix:\S+)\n/m, 10000);
        env.DBUS_SESSION_BUS_ADDRESS = address;
        assert.deepEqual(await activatable(env), names);
        const copies = path.join(folder, 'bus-services');
        // The first data folder's file wins.
        assert.match(readFileSync(path.join(copies, 'ca.desrt.dconf.service'), 'utf8'), /local/);
        const servers = readdirSync(copies).filter((f) =>
          /Name=org\.freedesktop\.Notifications/.test(readFileSync(path.join(copies, f), 'utf8')));
        assert.deepEqual(servers, notifications ? [notifications] : []);
        // A service the suite installs later (the application's) is found.
        const own = path.join(env.XDG_DATA_HOME, 'dbus-1', 'services');
        mkdirSync(own, { recursive: true });
        writeFileSync(path.join(own, 'com.corvanta.app.service'), '[D-BUS Service]\nName=com.corvanta.app\nExec=/bin/false\n');
        await run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
          '--method', 'org.freedesktop.DBus.ReloadConfig'], env, 5000);
        assert.ok((await activatable(env)).includes('com.corvanta.app'));
      } finally {
        await terminate(bus);
      }
    });
  }
});
