// The daemon's installer, as root under a private root (CORVANTA_INSTALL_ROOT), the way pkexec
// runs it for a user: without a service manager it starts the daemon directly as the service
// user. Real users are made with useradd for the asking users and removed afterwards.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { NODE, REPO, alive, baseEnv, call, cleanup, freePort, run } from './helpers.mjs';
import { PRODUCT } from '../helpers/product.mjs';

// The resource folder as the build fills it; root installs only with the script kept in it.
const RESOURCES = process.env.CORVANTA_TEST_RESOURCE_DIR ?? path.join(REPO, 'build', 'share', 'corvanta');
const SCRIPT = path.join(RESOURCES, 'install-daemon.sh');
const ROOT_ONLY = process.getuid() !== 0 && 'needs root, as the installer does';
const SERVICE_USER = PRODUCT.daemon.serviceUser;
// CAP_NET_ADMIN (12) and CAP_NET_RAW (13), and nothing else.
const TWO_CAPS = '0000000000003000';

const lib = (root) => path.join(root, 'var', 'lib', 'corvanta');
const tokenFile = (root) => path.join(root, PRODUCT.daemon.productionTokenFile.linux);
const pidFile = (root) => path.join(root, 'run', 'corvanta-daemon.pid');

function scratch(t, prefix, mode = 0o755) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(dir, mode);
  cleanup(t, () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** A real account with a private group and a home folder of its own, removed after the run. */
function makeUser(home) {
  const name = `crvt${crypto.randomBytes(3).toString('hex')}`;
  execFileSync('useradd', ['--user-group', '--home-dir', home, '--no-create-home', '--shell', '/usr/sbin/nologin', name]);
  fs.mkdirSync(home, { recursive: true });
  const [uid, gid] = execFileSync('id', ['-u', name]).toString().trim().split('\n').concat(
    execFileSync('id', ['-g', name]).toString().trim());
  fs.chownSync(home, Number(uid), Number(gid));
  return { name, uid: Number(uid), gid: Number(gid), home };
}

let users = [];
let homes;
before(() => {
  if (ROOT_ONLY) return;
  homes = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-homes-'));
  fs.chmodSync(homes, 0o755);
  users = [makeUser(path.join(homes, 'a')), makeUser(path.join(homes, 'b'))];
});
after(() => {
  for (const u of users) execFileSync('userdel', [u.name]);
  if (homes) fs.rmSync(homes, { recursive: true, force: true });
});

/** Runs the installer as pkexec would for `uid`, under `root`; the daemon is purged afterwards. */
async function install(t, root, { uid, port, mode, args = [RESOURCES], env = {}, script = SCRIPT } = {}) {
  if (!mode) {
    cleanup(t, async () => {
      const pid = daemonPid(root);
      await run('/bin/bash', [SCRIPT, '--purge', RESOURCES], { env: baseEnv(os.homedir(), { CORVANTA_INSTALL_ROOT: root }) });
      if (pid && alive(pid)) process.kill(pid, 'SIGKILL');
    });
  }
  return run('/bin/bash', [script, ...(mode ? [mode] : []), ...args], {
    env: baseEnv(os.homedir(), {
      CORVANTA_INSTALL_ROOT: root, PKEXEC_UID: String(uid ?? users[0].uid), CORVANTA_NODE: NODE,
      CORVANTA_RELAYS: '[]', ...(port ? { CORVANTA_DAEMON_PORT: String(port) } : {}), ...env,
    }),
    limitMs: 60000,
  });
}

function daemonPid(root) {
  try {
    return Number(fs.readFileSync(pidFile(root), 'utf8').split(' ')[0]) || null;
  } catch {
    return null;
  }
}

function procStatus(pid) {
  const fields = {};
  for (const line of fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')) {
    const at = line.indexOf(':');
    if (at > 0) fields[line.slice(0, at)] = line.slice(at + 1).trim();
  }
  return fields;
}

const serviceUid = (root) => Number(fs.readFileSync(path.join(root, 'etc', 'passwd'), 'utf8')
  .split('\n').find((l) => l.startsWith(`${SERVICE_USER}:`)).split(':')[2]);

/** Every entry below `dir`: kind, mode, owner, size, content digest and link target. */
function snapshot(dir) {
  const out = {};
  const walk = (p) => {
    const st = fs.lstatSync(p);
    const key = path.relative(dir, p) || '.';
    out[key] = { mode: st.mode, uid: st.uid, gid: st.gid, size: st.size, mtime: st.mtimeMs };
    if (st.isSymbolicLink()) out[key].link = fs.readlinkSync(p);
    else if (st.isFile()) out[key].sha = crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');
    else if (st.isDirectory()) for (const e of fs.readdirSync(p)) walk(path.join(p, e));
  };
  if (fs.existsSync(dir)) walk(dir);
  return out;
}

/** Another user's process, which nothing of the installer may signal. */
function victimProcess(t, user) {
  const child = spawn('setpriv', [`--reuid=${user.uid}`, `--regid=${user.gid}`, '--clear-groups', 'sleep', '300'], { stdio: 'ignore' });
  cleanup(t, () => child.kill('SIGKILL'));
  return child;
}

const startTime = (pid) => fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ')[19];

describe('install-daemon.sh', { skip: ROOT_ONLY }, () => {
  test('starts the daemon as the service user with two capabilities, keeps the token on reinstall, and removes and purges', async (t) => {
    const root = scratch(t, 'crv-root-');
    const [a] = users;
    const port = await freePort();
    const r = await install(t, root, { port });
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stdout, /未检测到 systemd.*已直接启动 corvanta-daemon/);
    assert.equal(r.stderr.replace(/^Creating (user|group) .*\n/gm, ''), '');

    // The service user, in the private root's account files.
    const svc = serviceUid(root);
    assert.ok(svc > 0 && svc !== a.uid);
    // The token: the daemon's, readable by the asking user's own group, by nobody else.
    const token = fs.readFileSync(tokenFile(root), 'utf8').trim();
    const st = fs.statSync(tokenFile(root));
    assert.deepEqual([st.mode & 0o777, st.uid, st.gid], [0o440, svc, a.gid]);
    assert.equal(fs.readFileSync(path.join(lib(root), 'owner'), 'utf8').trim(), String(a.uid));
    const state = fs.statSync(path.join(lib(root), 'daemon'));
    assert.deepEqual([state.mode & 0o777, state.uid], [0o700, svc]);
    assert.equal(fs.statSync(lib(root)).uid, 0);
    // Nothing in the user's home.
    assert.deepEqual(fs.readdirSync(a.home), []);

    const pid = daemonPid(root);
    const status = procStatus(pid);
    assert.deepEqual(status.Uid.split(/\s+/), Array(4).fill(String(svc)));
    assert.equal(status.Groups, '');
    for (const set of ['CapEff', 'CapPrm', 'CapAmb', 'CapBnd']) assert.equal(status[set], TWO_CAPS, set);
    assert.equal(status.NoNewPrivs, '1');
    assert.equal((await call(port, 'GET', '/status', { token })).json.version, PRODUCT.version);
    assert.equal((await call(port, 'GET', '/status', { token: 'other' })).status, 401);

    // Repair or upgrade: the running daemon gives way to the new one, the token stays.
    const again = await install(t, root, { port });
    assert.equal(again.code, 0, again.stderr);
    assert.notEqual(daemonPid(root), pid);
    assert.equal(alive(pid), false);
    assert.equal(fs.readFileSync(tokenFile(root), 'utf8').trim(), token);
    assert.equal((await call(port, 'GET', '/status', { token })).status, 200);

    const second = daemonPid(root);
    const removed = await install(t, root, { mode: '--remove' });
    assert.equal(removed.code, 0, removed.stderr);
    assert.equal(alive(second), false);
    assert.equal(fs.existsSync(pidFile(root)), false);
    assert.equal(fs.existsSync(path.join(lib(root), 'owner')), false);
    assert.ok(fs.existsSync(tokenFile(root)), 'remove keeps the state');
    const purged = await install(t, root, { mode: '--purge' });
    assert.equal(purged.code, 0, purged.stderr);
    assert.equal(fs.existsSync(lib(root)), false);
  });

  // systemd is not PID 1 here: a private mount namespace gives the script a /run/systemd/system
  // and copies of /etc and /var/lib, and a stand-in systemctl starts the unit's ExecStart as its
  // User= with the unit's capabilities, as systemd would. Nothing outside the namespace changes.
  test('under systemd it writes its unit, enables and restarts it, and --remove takes it back', async (t) => {
    const work = scratch(t, 'crv-systemd-');
    // The copy of /etc holds the password hashes: root's alone.
    const etc = path.join(scratch(t, 'crv-etc-', 0o700), 'etc');
    const bin = path.join(work, 'bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'systemctl'), `#!/bin/sh
echo "$*" >> '${work}/calls'
unit=/etc/systemd/system/corvanta-daemon.service
case "$1" in
  restart)
    [ ! -f '${work}/pid' ] || kill "$(cat '${work}/pid')" 2>/dev/null
    user=$(sed -n 's/^User=//p' "$unit")
    line=$(sed -n 's/^ExecStart=//p' "$unit")
    caps=+net_admin,+net_raw
    setsid env -i HOME=/var/lib/corvanta/daemon CORVANTA_DAEMON_STATE_DIR=/var/lib/corvanta/daemon CORVANTA_RELAYS='[]' \
      setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups --inh-caps=-all,$caps \
      --ambient-caps=-all,$caps --bounding-set=-all,$caps --no-new-privs /bin/sh -c "exec $line" \
      </dev/null >'${work}/daemon.log' 2>&1 &
    echo $! > '${work}/pid' ;;
  disable) [ "$2" != --now ] || kill "$(cat '${work}/pid')" ;;
esac
exit 0
`, { mode: 0o755 });
    const world = `set -e
mount --make-rprivate /
mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system
cp -a /etc '${etc}' && mount --bind '${etc}' /etc
mkdir '${work}/varlib' && mount --bind '${work}/varlib' /var/lib
ip link set lo up
export PATH='${bin}':$PATH PKEXEC_UID=${users[0]?.uid}
bash '${SCRIPT}' '${RESOURCES}' > '${work}/install.out'
cp /etc/systemd/system/corvanta-daemon.service '${work}/unit'
ls /etc/systemd/system/multi-user.target.wants > '${work}/wants' 2>/dev/null || true
stat -c '%a %U %G' '${PRODUCT.daemon.productionTokenFile.linux}' > '${work}/token'
awk '/^Uid:/ { print $2 }' /proc/$(cat '${work}/pid')/status > '${work}/uid'
id -u ${SERVICE_USER} > '${work}/service-uid'
bash '${SCRIPT}' --remove '${RESOURCES}' > '${work}/remove.out'
[ ! -e /etc/systemd/system/corvanta-daemon.service ] && echo gone > '${work}/unit-after'
for _ in $(seq 100); do [ -e /proc/$(cat '${work}/pid') ] && sleep 0.05; done
[ -e /proc/$(cat '${work}/pid') ] || echo stopped > '${work}/daemon-after'
`;
    cleanup(t, () => {
      try {
        process.kill(Number(fs.readFileSync(path.join(work, 'pid'), 'utf8')), 'SIGKILL');
      } catch {
        // not running
      }
    });
    const r = await run('unshare', ['-m', '-n', 'sh', '-c', world], { env: process.env, limitMs: 60000 });
    const read = (name) => fs.readFileSync(path.join(work, name), 'utf8').trim();
    assert.equal(r.code, 0, r.stderr + (fs.existsSync(path.join(work, 'daemon.log')) ? read('daemon.log') : ''));
    assert.match(read('install.out'), /已安装并启动 systemd 服务 corvanta-daemon/);
    const unit = read('unit');
    assert.match(unit, /^# Written by install-daemon\.sh from /);
    assert.match(unit, new RegExp(`^ExecStart="[^"]+/node" "${RESOURCES}/daemon/engine\\.js"$`, 'm'));
    assert.deepEqual(read('calls').split('\n'), [
      'daemon-reload', 'enable corvanta-daemon.service', 'restart corvanta-daemon.service',
      'disable --now corvanta-daemon.service', 'daemon-reload',
    ]);
    assert.equal(read('uid'), read('service-uid'));
    assert.equal(read('token'), `440 ${SERVICE_USER} ${users[0].name}`);
    assert.equal(read('unit-after'), 'gone');
    assert.equal(read('daemon-after'), 'stopped');
  });

  test('the unit it would install passes systemd-analyze verify', async (t) => {
    const dir = scratch(t, 'crv-unit-');
    const r = await install(t, dir, { mode: '--print-unit' });
    assert.equal(r.code, 0, r.stderr);
    const unit = path.join(dir, 'corvanta-daemon.service');
    fs.writeFileSync(unit, r.stdout);
    for (const line of [`User=${SERVICE_USER}`, 'AmbientCapabilities=CAP_NET_ADMIN CAP_NET_RAW',
      'CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW', 'NoNewPrivileges=yes', 'ProtectSystem=strict',
      'DeviceAllow=/dev/net/tun rw', 'Restart=on-failure', 'StateDirectory=corvanta/daemon']) {
      assert.ok(r.stdout.split('\n').includes(line), line);
    }
    assert.match(r.stdout, new RegExp(`^ExecStart="[^"]+/node" "${RESOURCES}/daemon/engine\\.js"$`, 'm'));
    const verify = await run('systemd-analyze', ['verify', unit], { env: process.env });
    assert.equal(verify.code, 0, verify.stderr);
    assert.equal(verify.stdout + verify.stderr, '', 'no warnings');
  });

  test('a second user is refused, and the first user\'s install stays exactly as it was', async (t) => {
    const root = scratch(t, 'crv-root-');
    const [a, b] = users;
    const port = await freePort();
    assert.equal((await install(t, root, { port })).code, 0);
    const pid = daemonPid(root);
    const before = snapshot(root);
    const r = await install(t, root, { uid: b.uid, port });
    assert.equal(r.code, 1);
    assert.match(r.stderr, new RegExp(`已为用户 ${a.name} 安装.*请先由管理员卸载`));
    assert.deepEqual(snapshot(root), before);
    assert.ok(alive(pid));
    const token = fs.readFileSync(tokenFile(root), 'utf8').trim();
    assert.equal((await call(port, 'GET', '/status', { token })).status, 200);
  });

  // Each case plants something for root to trip over; whatever the outcome, nothing outside
  // the installer's own files changes, and no process but its own daemon gets a signal.
  const PLANTED = [
    {
      name: 'the user\'s log and pid file link to a root file and name another process',
      plant: ({ a, victim, proc }) => {
        const data = path.join(a.home, '.corvanta');
        fs.mkdirSync(data, { mode: 0o700 });
        fs.symlinkSync(path.join(victim, 'passwd'), path.join(data, 'daemon.log'));
        fs.writeFileSync(path.join(data, 'daemon.pid'), `${proc.pid}\n`);
        execFileSync('chown', ['-R', '-h', `${a.uid}:${a.gid}`, data]);
      },
    },
    {
      name: 'a pid file naming another process with its true start time',
      plant: ({ root, proc }) => {
        fs.mkdirSync(path.join(root, 'run'));
        fs.writeFileSync(pidFile(root), `${proc.pid} ${startTime(proc.pid)}\n`);
      },
    },
    {
      name: 'the pid file is a link to a file naming another process',
      plant: ({ root, victim, proc }) => {
        fs.writeFileSync(path.join(victim, 'pid'), `${proc.pid} ${startTime(proc.pid)}\n`);
        fs.mkdirSync(path.join(root, 'run'));
        fs.symlinkSync(path.join(victim, 'pid'), pidFile(root));
      },
    },
    {
      name: 'the token is a link to a root file',
      plant: ({ root, victim }) => {
        fs.mkdirSync(lib(root), { recursive: true });
        fs.symlinkSync(path.join(victim, 'passwd'), tokenFile(root));
      },
    },
    {
      name: 'the daemon\'s folder is a link to the user\'s folder',
      plant: ({ root, victim }) => {
        fs.mkdirSync(lib(root), { recursive: true });
        fs.symlinkSync(path.join(victim, 'mine'), path.join(lib(root), 'daemon'));
      },
      refused: /不是普通目录/,
    },
    {
      name: 'the token\'s folder is a link',
      plant: ({ root, victim }) => {
        fs.mkdirSync(path.join(root, 'var', 'lib'), { recursive: true });
        fs.symlinkSync(path.join(victim, 'mine'), lib(root));
      },
      refused: /不是普通目录/,
    },
    {
      name: 'the token\'s folder belongs to the user',
      plant: ({ root, a }) => {
        fs.mkdirSync(lib(root), { recursive: true });
        fs.chownSync(lib(root), a.uid, a.gid);
      },
      refused: /不归 root 所有/,
    },
  ];

  for (const c of PLANTED) {
    test(`planted: ${c.name}`, async (t) => {
      const root = scratch(t, 'crv-root-');
      const [a] = users;
      const victim = scratch(t, 'crv-victim-');
      fs.writeFileSync(path.join(victim, 'passwd'), 'root:x:0:0:root:/root:/bin/bash\n', { mode: 0o644 });
      fs.mkdirSync(path.join(victim, 'mine'));
      fs.writeFileSync(path.join(victim, 'mine', 'notes'), 'mine\n');
      execFileSync('chown', ['-R', `${a.uid}:${a.gid}`, path.join(victim, 'mine')]);
      const proc = victimProcess(t, a);
      await new Promise((r) => setTimeout(r, 50));
      c.plant({ root, a, victim, proc });
      const victimBefore = snapshot(victim);
      const homeBefore = snapshot(a.home);

      const r = await install(t, root, { port: await freePort() });
      if (c.refused) {
        assert.equal(r.code, 1, r.stdout);
        assert.match(r.stderr, c.refused);
        assert.equal(fs.existsSync(tokenFile(root)) && !fs.lstatSync(tokenFile(root)).isSymbolicLink()
          && fs.lstatSync(lib(root)).isDirectory() && fs.lstatSync(lib(root)).uid === 0, false, 'no token written');
      } else {
        assert.equal(r.code, 0, r.stderr);
        assert.ok(fs.lstatSync(tokenFile(root)).isFile());
      }
      assert.deepEqual(snapshot(victim), victimBefore);
      assert.deepEqual(snapshot(a.home), homeBefore);
      assert.equal(proc.exitCode, null);
      assert.equal(proc.signalCode, null);
      assert.ok(alive(proc.pid));
    });
  }

  test('failures exit non-zero with the reason on standard error', async (t) => {
    const root = scratch(t, 'crv-root-');
    const emptyRes = scratch(t, 'crv-res-');
    // A copy of the resource folder that a user can change: root must not run code from it.
    const writable = scratch(t, 'crv-res-');
    for (const part of ['daemon', 'lib', 'service', 'product.json', 'package.json', 'install-daemon.sh']) {
      fs.cpSync(path.join(RESOURCES, part), path.join(writable, part), { recursive: true });
    }
    fs.chownSync(path.join(writable, 'daemon', 'engine.js'), users[0].uid, users[0].gid);
    const cases = [
      [{ args: [] }, /用法/],
      [{ args: [emptyRes] }, /缺少 daemon\/engine\.js/],
      [{ args: [path.join(RESOURCES, 'daemon')] }, /缺少 daemon\/engine\.js/],
      // pkexec's caller chose the folder: only the script's own is installed from.
      [{ args: [writable] }, /资源目录必须是安装脚本所在的目录/],
      [{ args: [writable], script: path.join(writable, 'install-daemon.sh') }, /安装来源不安全：.*engine\.js 不归 root 独有/],
      [{ uid: 3999999 }, /找不到用户 ID/],
      [{ uid: 'abc' }, /无效的用户 ID/],
    ];
    for (const [opts, reason] of cases) {
      const r = await install(t, root, { ...opts, mode: opts.mode });
      assert.notEqual(r.code, 0, JSON.stringify(opts));
      assert.match(r.stderr, reason, JSON.stringify(opts));
    }
    assert.equal(fs.existsSync(tokenFile(root)), false);
  });

  test('a port held by another program is reported, and no daemon is left', async (t) => {
    const root = scratch(t, 'crv-root-');
    const squatter = net.createServer();
    await new Promise((r) => squatter.listen({ host: '127.0.0.1', port: 0 }, r));
    t.after(() => squatter.close());
    const r = await install(t, root, { port: squatter.address().port });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /未能启动.*已被占用/);
    assert.equal(fs.existsSync(pidFile(root)), false);
  });
});
