#!/usr/bin/env bash
# Installs the development corvanta-daemon for the user who asked and starts it.
# Run as root with the resource folder (the one holding daemon/engine.js) as the one argument.
#
# The user is pkexec's caller (PKEXEC_UID), else sudo's (SUDO_UID), else whoever runs this.
# CORVANTA_INSTALL_ROOT installs under that prefix instead of / (packaging and tests); the user's
# home folder is then taken inside the prefix too. CORVANTA_DAEMON_PORT, CORVANTA_RELAYS,
# CORVANTA_ACCOUNT_URL and CORVANTA_ACCOUNT_KEY are handed to the daemon when set.
set -euo pipefail

die() {
  printf '%s\n' "$*" >&2
  exit 1
}

[ $# -eq 1 ] || die "用法：install-daemon.sh <资源目录>"
RES=$1
[ -f "$RES/daemon/engine.js" ] || die "资源目录中缺少 daemon/engine.js：$RES"
[ -f "$RES/product.json" ] || die "资源目录中缺少 product.json：$RES"

ROOT=${CORVANTA_INSTALL_ROOT:-}
ROOT=${ROOT%/}
ME=$(id -u)
[ -n "$ROOT" ] || [ "$ME" -eq 0 ] || die "需要管理员权限运行安装脚本"

TARGET_UID=${PKEXEC_UID:-${SUDO_UID:-$ME}}
[[ "$TARGET_UID" =~ ^[0-9]+$ ]] || die "无效的用户 ID：$TARGET_UID"
[ "$ME" -eq 0 ] || [ "$TARGET_UID" -eq "$ME" ] || die "需要管理员权限才能为其他用户安装"
ENTRY=$(getent passwd "$TARGET_UID") || die "找不到用户 ID 为 $TARGET_UID 的用户"
IFS=: read -r USER_NAME _ _ TARGET_GID _ USER_HOME _ <<<"$ENTRY"
HOME_DIR="$ROOT$USER_HOME"
[ -d "$HOME_DIR" ] || die "用户 $USER_NAME 的主目录不存在：$HOME_DIR"

node_ok() {
  local v
  v=$(timeout 10 "$1" -p 'process.versions.node' 2>/dev/null) || return 1
  [[ "$v" =~ ^([0-9]+)\. ]] && [ "${BASH_REMATCH[1]}" -ge 22 ]
}
NODE=""
for c in "$RES/runtime/bin/node" "${CORVANTA_NODE:-}" "$(command -v node || true)" \
  /usr/local/bin/node /usr/bin/node; do
  if [ -n "$c" ] && [ -x "$c" ] && node_ok "$c"; then
    NODE=$c
    break
  fi
done
[ -n "$NODE" ] || die "找不到 Node.js ≥ 22（资源目录 runtime/bin/node、CORVANTA_NODE 与 PATH 均不可用）"

# Copies, not links: the service must survive the removal of the build tree it came from.
LIB="$ROOT/usr/local/lib/corvanta"
install -d -m 0755 "$LIB" "$LIB/runtime/bin"
rm -rf "$LIB/daemon.new"
cp -R "$RES/daemon" "$LIB/daemon.new"
chmod -R u=rwX,go=rX "$LIB/daemon.new"
rm -rf "$LIB/daemon"
mv "$LIB/daemon.new" "$LIB/daemon"
rm -rf "$LIB/lib.new"
cp -R "$RES/lib" "$LIB/lib.new"
chmod -R u=rwX,go=rX "$LIB/lib.new"
rm -rf "$LIB/lib"
mv "$LIB/lib.new" "$LIB/lib"
# The daemon reads the shared values from product.json above its own folder, and finds the
# shared helpers (#companion/…) through package.json there.
for f in product.json package.json; do
  install -m 0644 "$RES/$f" "$LIB/$f.new"
  mv -f "$LIB/$f.new" "$LIB/$f"
done
install -m 0755 "$NODE" "$LIB/runtime/bin/node.new"
mv -f "$LIB/runtime/bin/node.new" "$LIB/runtime/bin/node"
NODE_BIN="$LIB/runtime/bin/node"
ENGINE="$LIB/daemon/engine.js"

DATA="$HOME_DIR/.corvanta"
if [ ! -d "$DATA" ]; then
  install -d -m 0700 -o "$TARGET_UID" -g "$TARGET_GID" "$DATA"
fi
PORT=${CORVANTA_DAEMON_PORT:-$("$NODE_BIN" -p 'JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).daemon.port' "$LIB/product.json")}

# The system-wide token, where every client looks first (product.json names the place per
# platform): owned by root, readable by the user's group so that the daemon running as the user
# and the user's programs can read it, by nobody else. An existing token is kept, so a reinstall
# does not cut off clients that already read it; the per-user token stays as it is.
TOKEN_FILE=$ROOT$("$NODE_BIN" -p 'JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).daemon.productionTokenFile.linux' "$LIB/product.json")
TOKEN_DIR=$(dirname "$TOKEN_FILE")
install -d -m 0750 -o "$ME" -g "$TARGET_GID" "$TOKEN_DIR"
chown "$ME:$TARGET_GID" "$TOKEN_DIR"
chmod 0750 "$TOKEN_DIR"
TOKEN=$(tr -d '[:space:]' 2>/dev/null <"$TOKEN_FILE" || true)
if ! [[ "$TOKEN" =~ ^[A-Za-z0-9_-]{16,256}$ ]]; then
  TOKEN="crv_$(head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_' | tr -d '=')"
fi
install -m 0640 -o "$ME" -g "$TARGET_GID" /dev/null "$TOKEN_FILE.new"
printf '%s\n' "$TOKEN" >"$TOKEN_FILE.new"
mv -f "$TOKEN_FILE.new" "$TOKEN_FILE"

DAEMON_ENV=("HOME=$HOME_DIR" "PATH=/usr/local/bin:/usr/bin:/bin")
for v in CORVANTA_DAEMON_PORT CORVANTA_RELAYS CORVANTA_ACCOUNT_URL CORVANTA_ACCOUNT_KEY; do
  if [ -n "${!v:-}" ]; then DAEMON_ENV+=("$v=${!v}"); fi
done
# Under a prefix the daemon must look inside it too.
if [ -n "$ROOT" ]; then DAEMON_ENV+=("CORVANTA_PRODUCTION_TOKEN_FILE=$TOKEN_FILE"); fi

# A daemon started earlier (by a previous install or by hand) holds the port: end it first.
stop_previous() {
  local pid
  pid=$(cat "$DATA/daemon.pid" 2>/dev/null) || return 0
  [[ "$pid" =~ ^[0-9]+$ ]] || return 0
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'daemon/engine.js' || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# Ready means: it answers /status on its port with the system-wide token.
# Given the daemon's pid, a daemon that died stops the wait at once.
# shellcheck disable=SC2016 # the script is JavaScript, expanded by node, not the shell
wait_ready() {
  timeout 20 "$NODE_BIN" -e '
    const [file, port, pid] = process.argv.slice(1);
    const fs = require("fs");
    const deadline = Date.now() + 15000;
    const gone = () => {
      if (!pid) return false;
      try {
        process.kill(Number(pid), 0);
        const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
        return stat[stat.lastIndexOf(")") + 2] === "Z";
      } catch (err) {
        return err.code === "ESRCH";
      }
    };
    (async () => {
      for (;;) {
        if (gone()) process.exit(3);
        try {
          const token = fs.readFileSync(file, "utf8").trim();
          const res = await fetch(`http://127.0.0.1:${port}/status`, {
            headers: { Authorization: `Bearer ${token}` }, signal: AbortSignal.timeout(2000) });
          if (res.status === 200) process.exit(0);
        } catch {}
        if (Date.now() > deadline) process.exit(1);
        await new Promise((r) => setTimeout(r, 100));
      }
    })();' "$TOKEN_FILE" "$PORT" "${1:-}"
}

if [ -z "$ROOT" ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
  UNIT=/etc/systemd/system/corvanta-daemon.service
  {
    printf '[Unit]\nDescription=Corvanta daemon (development) for %s\nAfter=network.target\n\n' "$USER_NAME"
    printf '[Service]\nUser=%s\nGroup=%s\n' "$TARGET_UID" "$TARGET_GID"
    for e in "${DAEMON_ENV[@]}"; do
      e=${e//\\/\\\\}
      printf 'Environment="%s"\n' "${e//\"/\\\"}"
    done
    printf 'ExecStart="%s" "%s"\nRestart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n' \
      "$NODE_BIN" "$ENGINE"
  } >"$UNIT.new"
  chmod 0644 "$UNIT.new"
  mv -f "$UNIT.new" "$UNIT"
  stop_previous
  timeout 30 systemctl daemon-reload || die "systemctl daemon-reload 失败"
  timeout 30 systemctl enable corvanta-daemon.service >/dev/null 2>&1 || die "无法启用 corvanta-daemon 服务"
  timeout 60 systemctl restart corvanta-daemon.service || die "无法启动 corvanta-daemon 服务（journalctl -u corvanta-daemon 查看原因）"
  wait_ready || die "corvanta-daemon 服务已启动，但 15 秒内未在 127.0.0.1:$PORT 应答"
  echo "已安装 systemd 服务 corvanta-daemon（用户 $USER_NAME），正在 127.0.0.1:$PORT 运行"
  exit 0
fi

stop_previous
LOG="$DATA/daemon.log"
if [ ! -e "$LOG" ]; then
  install -m 0600 -o "$TARGET_UID" -g "$TARGET_GID" /dev/null "$LOG"
fi
RUN_AS=()
if [ "$TARGET_UID" -ne "$ME" ]; then
  RUN_AS=(setpriv "--reuid=$TARGET_UID" "--regid=$TARGET_GID" --init-groups)
fi
# Its own session, and no stream shared with whoever ran the installer.
setsid "${RUN_AS[@]}" env -i "${DAEMON_ENV[@]}" "$NODE_BIN" "$ENGINE" </dev/null >>"$LOG" 2>&1 &
PID=$!
if ! wait_ready "$PID"; then
  kill -TERM "$PID" 2>/dev/null || true
  die "corvanta-daemon 未能启动：$(tail -n 1 "$LOG" 2>/dev/null)"
fi
echo "未检测到服务管理器（systemd 未运行）：已直接启动 corvanta-daemon（用户 $USER_NAME，pid $PID，端口 $PORT）；重启电脑后需重新运行安装。"
