#!/bin/bash
# Installs, starts, repairs or upgrades corvanta-daemon as a system service for the user who
# asked, and removes it again. Run as root (through pkexec or sudo) with the resource folder, the
# one holding this script and daemon/engine.js, as the last argument:
#   install-daemon.sh RES            install or repair, then (re)start
#   install-daemon.sh --remove RES   stop the service and remove what the install added
#   install-daemon.sh --purge RES    --remove, and the daemon's state and token too
#   install-daemon.sh --print-unit RES   the systemd unit an install from RES runs, on stdout
#
# The daemon runs as the system user product.json names (daemon.serviceUser) with ambient
# CAP_NET_ADMIN and CAP_NET_RAW and nothing else; its state is /var/lib/corvanta/daemon. The
# system-wide token is readable by the daemon and by the one user the install belongs to.
#
# As root this script never opens, follows, writes or signals anything a user controls: it
# installs only from a tree that root alone can change, writes only below folders it checked
# to be root's own, leaves the user's home alone, and signals only the daemon it started itself
# (its pid file is root's, and names the process's start time).
#
# The user is pkexec's caller (PKEXEC_UID), else sudo's (SUDO_UID), else whoever runs this.
# CORVANTA_INSTALL_ROOT installs under that prefix instead of / (packaging and tests): the
# service manager is then never asked, and the daemon is started directly. CORVANTA_DAEMON_PORT,
# CORVANTA_RELAYS, CORVANTA_ACCOUNT_URL and CORVANTA_ACCOUNT_KEY reach a directly started daemon.
set -euo pipefail
umask 022
export LC_ALL=C.UTF-8

die() {
  printf '%s\n' "$*" >&2
  exit 1
}

MODE=install
case "${1:-}" in
  --remove) MODE=remove; shift ;;
  --purge) MODE=purge; shift ;;
  --print-unit) MODE=print-unit; shift ;;
esac
# The panel knows from this line that the administrator prompt was passed.
[ -z "${PKEXEC_UID:-}" ] || [ "$MODE" = print-unit ] || printf 'corvanta-installer-authorized\n'
[ $# -eq 1 ] || die "用法：install-daemon.sh [--remove|--purge|--print-unit] <资源目录>"
RES=$1
[ -f "$RES/daemon/engine.js" ] || die "资源目录中缺少 daemon/engine.js：$RES"
[ -f "$RES/product.json" ] || die "资源目录中缺少 product.json：$RES"
RES=$(readlink -f -- "$RES")

ROOT=${CORVANTA_INSTALL_ROOT:-}
ROOT=${ROOT%/}
ME=$(id -u)
[ -n "$ROOT" ] || [ "$ME" -eq 0 ] || die "需要管理员权限运行安装脚本"

# --- What root may trust --------------------------------------------------------------------

# A path root reads code from: every folder on the way, and the file itself, is root's and
# writable by nobody else (as sudo checks its own files).
root_only() {
  local p mode
  p=$(readlink -f -- "$1")
  while :; do
    [ "$(stat -c %u -- "$p")" = 0 ] || return 1
    mode=0$(stat -c %a -- "$p")
    # A sticky folder (/tmp) lets nobody move what root put in it.
    [ $((mode & 022)) -eq 0 ] || { [ -d "$p" ] && [ -k "$p" ]; } || return 1
    [ "$p" != / ] || return 0
    p=$(dirname -- "$p")
  done
}
if [ "$ME" -eq 0 ]; then
  # pkexec runs this script from its packaged place; another folder would be the asker's code.
  SELF=$(readlink -f -- "$0")
  [ "$(dirname -- "$SELF")" = "$RES" ] || die "资源目录必须是安装脚本所在的目录：$RES"
  bad=$(find "$RES" -xdev \( -type l -prune \) -o \( \( ! -uid 0 -o -perm /022 \) -print -quit \) 2>/dev/null || echo "$RES")
  if [ -n "$bad" ] || ! root_only "$RES"; then
    die "安装来源不安全：${bad:-$RES} 不归 root 独有，管理员权限下不会从这里安装。请安装 Corvanta 软件包，或在开发时直接运行 node desktop/daemon/engine.js"
  fi
fi

node_ok() {
  local v
  v=$(timeout 10 "$1" -p 'process.versions.node' 2>/dev/null) || return 1
  [[ "$v" =~ ^([0-9]+)\. ]] && [ "${BASH_REMATCH[1]}" -ge 22 ]
}
NODE=""
for c in "$RES/runtime/bin/node" "${CORVANTA_NODE:-}" /usr/lib/corvanta/runtime/bin/node \
  /usr/local/bin/node /usr/bin/node; do
  if [ -z "$c" ] || [ ! -x "$c" ]; then continue; fi
  if [ "$ME" -eq 0 ] && ! root_only "$c"; then continue; fi
  if node_ok "$c"; then
    NODE=$(readlink -f -- "$c")
    break
  fi
done
[ -n "$NODE" ] || die "找不到 Node.js ≥ 22（资源目录 runtime/bin/node、CORVANTA_NODE 与系统中的 node 均不可用）"
ENGINE="$RES/daemon/engine.js"

# The unit for a daemon run from RES: the template the build left, with its ExecStart filled in
# (quoted words; systemd's own specifiers and variables escaped).
unit_text() {
  local exec_line
  exec_line=$(printf '"%s" "%s"' "$NODE" "$ENGINE" | sed 's/%/%%/g; s/\$/$$/g; s/[\\&|]/\\&/g')
  printf '# Written by install-daemon.sh from %s\n' "$RES"
  sed "s|@CORVANTA_DAEMON_EXEC@|$exec_line|" "$RES/service/corvanta-daemon.service"
}
if [ "$MODE" = print-unit ]; then
  unit_text
  exit 0
fi

product() {
  "$NODE" -p "const p = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8')); $1" "$RES/product.json"
}
SERVICE_USER=$(product 'p.daemon.serviceUser')
[[ "$SERVICE_USER" =~ ^[a-z_][a-z0-9_-]{0,30}$ ]] || die "product.json 中的服务用户名无效：$SERVICE_USER"
PORT=${CORVANTA_DAEMON_PORT:-$(product 'p.daemon.port')}
[[ "$PORT" =~ ^[0-9]+$ ]] || die "无效的端口：$PORT"

UNIT_NAME=corvanta-daemon.service
LIB_DIR="$ROOT/var/lib/corvanta"
STATE_DIR="$LIB_DIR/daemon"
TOKEN_FILE=$ROOT$(product 'p.daemon.productionTokenFile.linux')
[ "$(dirname -- "$TOKEN_FILE")" = "$LIB_DIR" ] || die "product.json 中的系统 token 不在 $LIB_DIR 中"
OWNER_FILE="$LIB_DIR/owner"
PID_FILE="$ROOT/run/corvanta-daemon.pid"
ETC_UNIT="$ROOT/etc/systemd/system/$UNIT_NAME"

# A folder root writes into: a real folder (never a link), root's, writable by root alone.
# Created when missing; its parent has passed the same check.
own_dir() {
  local dir=$1 mode=$2
  if [ -L "$dir" ] || { [ -e "$dir" ] && [ ! -d "$dir" ]; }; then
    die "拒绝安装：$dir 不是普通目录（可能是被人放置的链接）"
  fi
  if [ ! -d "$dir" ]; then
    mkdir -m "$mode" -- "$dir"
    return
  fi
  [ "$(stat -c %u -- "$dir")" = "$ME" ] || die "拒绝安装：$dir 不归 $(id -un) 所有"
  [ $((0$(stat -c %a -- "$dir") & 022)) -eq 0 ] || die "拒绝安装：$dir 可被其他用户写入"
}

# Writes stdin as `file` whole: a new file in the same checked folder, renamed over the old
# (rename replaces a link itself and never follows it).
put_file() {
  local file=$1 mode=$2 owner=${3:-} tmp
  tmp=$(mktemp -- "$file.XXXXXX")
  cat >"$tmp"
  chmod "$mode" -- "$tmp"
  if [ -n "$owner" ]; then chown -- "$owner" "$tmp"; fi
  mv -f -T -- "$tmp" "$file"
}

# Reads a small file root wrote itself, without following a link put in its place.
read_own() {
  [ -f "$1" ] && [ ! -L "$1" ] && [ "$(stat -c %u -- "$1")" = "$ME" ] || return 1
  head -c 4096 -- "$1"
}

systemd_running() {
  [ -z "$ROOT" ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null
}

# --- The daemon this script started directly -------------------------------------------------

# The pid file holds "pid start-time"; a process is ours only while both match, it runs as the
# service user and its command is this engine.
direct_pid() {
  local line pid start uid
  line=$(read_own "$PID_FILE" 2>/dev/null) || return 1
  read -r pid start _ <<<"$line" || true
  [[ "$pid" =~ ^[0-9]+$ && "$start" =~ ^[0-9]+$ ]] || return 1
  [ -r "/proc/$pid/stat" ] || return 1
  [ "$(sed 's/^.*) //' "/proc/$pid/stat" | cut -d' ' -f20)" = "$start" ] || return 1
  uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
  [ "$uid" = "${DAEMON_UID:-x}" ] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF -- "$ENGINE" || return 1
  printf '%s\n' "$pid"
}

stop_direct() {
  local pid
  if pid=$(direct_pid); then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      [ -e "/proc/$pid" ] || break
      sleep 0.05
    done
    [ ! -e "/proc/$pid" ] || kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f -- "$PID_FILE"
}

# --- The service user ------------------------------------------------------------------------

passwd_file() { printf '%s\n' "${ROOT:-}/etc/passwd"; }

# uid:gid of the service user, created when missing.
service_account() {
  local entry
  entry=$(awk -F: -v u="$SERVICE_USER" '$1 == u { print $3 ":" $4; exit }' "$(passwd_file)" 2>/dev/null || true)
  if [ -z "$entry" ]; then
    [ "$ME" -eq 0 ] && [ "$MODE" = install ] || return 1
    if [ -n "$ROOT" ]; then own_dir "$ROOT/etc" 0755; fi
    if command -v systemd-sysusers >/dev/null; then
      printf 'u %s - "Corvanta mesh daemon" /var/lib/corvanta/daemon /usr/sbin/nologin\n' "$SERVICE_USER" |
        systemd-sysusers ${ROOT:+--root="$ROOT"} - >/dev/null
    else
      [ -z "$ROOT" ] || return 1
      useradd --system --user-group --home-dir /var/lib/corvanta/daemon --no-create-home \
        --shell /usr/sbin/nologin --comment "Corvanta mesh daemon" "$SERVICE_USER"
    fi
    entry=$(awk -F: -v u="$SERVICE_USER" '$1 == u { print $3 ":" $4; exit }' "$(passwd_file)")
  fi
  printf '%s\n' "$entry"
}

if [ "$ME" -eq 0 ]; then
  if ACCOUNT=$(service_account); then
    DAEMON_UID=${ACCOUNT%%:*}
    DAEMON_GID=${ACCOUNT##*:}
  elif [ "$MODE" = install ]; then
    die "无法创建系统用户 $SERVICE_USER"
  fi
else
  # Without root nobody can be switched to: a private root's daemon runs as its installer.
  DAEMON_UID=$ME
  DAEMON_GID=$(id -g)
fi

# --- Removal ---------------------------------------------------------------------------------

if [ "$MODE" != install ]; then
  if systemd_running; then
    timeout 60 systemctl disable --now "$UNIT_NAME" >/dev/null 2>&1 || true
  fi
  stop_direct
  if [ -f "$ETC_UNIT" ] && grep -q '^# Written by install-daemon.sh' "$ETC_UNIT"; then
    rm -f -- "$ETC_UNIT"
    if systemd_running; then timeout 30 systemctl daemon-reload || true; fi
  fi
  if [ -d "$LIB_DIR" ] && [ ! -L "$LIB_DIR" ]; then
    rm -f -- "$OWNER_FILE"
    # rm never follows links inside what it removes.
    if [ "$MODE" = purge ]; then rm -rf -- "$LIB_DIR"; fi
  fi
  echo "已停止并移除 corvanta-daemon 服务$([ "$MODE" = purge ] && echo '，并删除了它的数据')"
  exit 0
fi

# --- Whose install this is -------------------------------------------------------------------

TARGET_UID=${PKEXEC_UID:-${SUDO_UID:-$ME}}
[[ "$TARGET_UID" =~ ^[0-9]+$ ]] || die "无效的用户 ID：$TARGET_UID"
[ "$ME" -eq 0 ] || [ "$TARGET_UID" -eq "$ME" ] || die "需要管理员权限才能为其他用户安装"
ENTRY=$(getent passwd "$TARGET_UID") || die "找不到用户 ID 为 $TARGET_UID 的用户"
IFS=: read -r USER_NAME _ _ TARGET_GID _ <<<"$ENTRY"

[ -z "$ROOT" ] || own_dir "$ROOT" 0755
for d in "$ROOT/var" "$ROOT/var/lib" "$LIB_DIR" "$ROOT/run"; do own_dir "$d" 0755; done

# One computer, one user: the token lets whoever reads it drive the mesh, so a second user gets
# a refusal and the first user's install stays exactly as it was.
if OWNER=$(read_own "$OWNER_FILE" 2>/dev/null) && [[ "$OWNER" =~ ^[0-9]+$ ]] &&
  [ "$OWNER" != "$TARGET_UID" ] && OWNER_ENTRY=$(getent passwd "$OWNER"); then
  die "后台服务已为用户 ${OWNER_ENTRY%%:*} 安装，一台电脑上只能由一位用户使用。如需改由 $USER_NAME 使用，请先由管理员卸载：sudo apt remove corvanta（或 sudo bash $RES/install-daemon.sh --remove $RES），再重新安装"
fi

# The token's group is the user's own group; shared with other accounts, it would hand them
# the token too.
if [ "$ME" -eq 0 ] && [ "$TARGET_UID" -ne 0 ]; then
  sharers=$(getent passwd | awk -F: -v g="$TARGET_GID" -v u="$TARGET_UID" '$4 == g && $3 != u' | wc -l)
  members=$(getent group "$TARGET_GID" | cut -d: -f4 | tr ',' '\n' | grep -vxF -- "$USER_NAME" | grep -c . || true)
  if [ "$sharers" -ne 0 ] || [ "$members" -ne 0 ]; then
    die "用户 $USER_NAME 的主组（gid $TARGET_GID）还有其他成员，无法把 daemon token 只交给你。请为 $USER_NAME 设置独占的主组后重试"
  fi
fi

# The daemon's own folder: the entry is root's to place, its contents the daemon's.
if [ -L "$STATE_DIR" ] || { [ -e "$STATE_DIR" ] && [ ! -d "$STATE_DIR" ]; }; then
  die "拒绝安装：$STATE_DIR 不是普通目录（可能是被人放置的链接）"
fi

# --- Token, owner record, state --------------------------------------------------------------

# The daemon reads the token as its owner, the user through the group; nobody else. A token
# that is already there is kept, so a repair does not cut off clients that read it.
TOKEN=$(read_own "$TOKEN_FILE" 2>/dev/null | tr -d '[:space:]' || true)
if [ -z "$TOKEN" ] && [ -f "$TOKEN_FILE" ] && [ ! -L "$TOKEN_FILE" ] &&
  [ "$(stat -c %u -- "$TOKEN_FILE")" = "$DAEMON_UID" ]; then
  TOKEN=$(head -c 4096 -- "$TOKEN_FILE" | tr -d '[:space:]')
fi
if ! [[ "$TOKEN" =~ ^[A-Za-z0-9_-]{16,256}$ ]]; then
  TOKEN="crv_$(head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_' | tr -d '=')"
fi
if [ "$ME" -eq 0 ]; then
  printf '%s\n' "$TOKEN" | put_file "$TOKEN_FILE" 0440 "$DAEMON_UID:$TARGET_GID"
else
  printf '%s\n' "$TOKEN" | put_file "$TOKEN_FILE" 0600
fi
printf '%s\n' "$TARGET_UID" | put_file "$OWNER_FILE" 0644

[ -d "$STATE_DIR" ] || mkdir -m 0700 -- "$STATE_DIR"
if [ "$ME" -eq 0 ]; then chown -h -- "$DAEMON_UID:$DAEMON_GID" "$STATE_DIR"; fi
chmod 0700 -- "$STATE_DIR"

# Ready: the daemon's own process listens on its port (`holder` is the pid, or the service
# user's uid under systemd). Nothing is sent to the port: root never hands the token to a
# listener it has not checked.
# shellcheck disable=SC2016 # JavaScript, expanded by node
wait_ready() {
  timeout 20 "$NODE" -e '
    const fs = require("fs");
    const [port, kind, holder] = process.argv.slice(1);
    const hex = Number(port).toString(16).toUpperCase().padStart(4, "0");
    const deadline = Date.now() + 15000;
    const inodes = () => {
      const found = [];
      for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
        let text = "";
        try { text = fs.readFileSync(table, "utf8"); } catch { continue; }
        for (const line of text.split("\n").slice(1)) {
          const f = line.trim().split(/\s+/);
          if (f.length > 9 && f[3] === "0A" && f[1].endsWith(`:${hex}`)) found.push(f);
        }
      }
      return found;
    };
    const held = (pid, inode) => {
      try {
        return fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
          try { return fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === `socket:[${inode}]`; } catch { return false; }
        });
      } catch { return false; }
    };
    const gone = (pid) => {
      try { return fs.readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /, "")[0] === "Z"; }
      catch { return true; }
    };
    (function poll() {
      const rows = inodes();
      if (kind === "pid" && rows.some((f) => held(holder, f[9]))) process.exit(0);
      if (kind === "uid" && rows.some((f) => f[7] === holder)) process.exit(0);
      if (kind === "pid" && gone(holder)) process.exit(3);
      if (Date.now() > deadline) process.exit(1);
      setTimeout(poll, 100);
    })();' "$PORT" "$1" "$2"
}

ENGINE_DIR_NOTE="（守护进程：$NODE $ENGINE）"

# --- Under systemd ---------------------------------------------------------------------------

if systemd_running; then
  stop_direct
  # The package's unit runs the packaged daemon in place; any other install gets a unit of its
  # own in /etc, made from the same template, naming this resource folder.
  PACKAGED_UNIT=""
  for u in /usr/lib/systemd/system/$UNIT_NAME /lib/systemd/system/$UNIT_NAME; do
    if [ -f "$u" ] && grep -qF -- "$ENGINE" "$u"; then PACKAGED_UNIT=$u; fi
  done
  if [ -n "$PACKAGED_UNIT" ]; then
    if [ -f "$ETC_UNIT" ] && grep -q '^# Written by install-daemon.sh' "$ETC_UNIT"; then rm -f -- "$ETC_UNIT"; fi
  else
    own_dir /etc/systemd 0755
    own_dir /etc/systemd/system 0755
    unit_text | put_file "$ETC_UNIT" 0644
  fi
  timeout 30 systemctl daemon-reload || die "systemctl daemon-reload 失败"
  timeout 30 systemctl enable "$UNIT_NAME" >/dev/null 2>&1 || die "无法启用 $UNIT_NAME"
  timeout 60 systemctl restart "$UNIT_NAME" || die "无法启动 corvanta-daemon 服务（原因见 journalctl -u corvanta-daemon）"
  wait_ready uid "$DAEMON_UID" ||
    die "corvanta-daemon 服务已启动，但 15 秒内未在 127.0.0.1:$PORT 监听（原因见 journalctl -u corvanta-daemon；端口是否被其他程序占用？）"
  echo "已安装并启动 systemd 服务 corvanta-daemon（系统用户 $SERVICE_USER，属于用户 $USER_NAME），正在 127.0.0.1:$PORT 运行"
  exit 0
fi

# --- Without systemd: start it directly ------------------------------------------------------

stop_direct
DAEMON_ENV=("HOME=$STATE_DIR" "CORVANTA_DAEMON_STATE_DIR=$STATE_DIR" "PATH=/usr/local/bin:/usr/bin:/bin"
  "LANG=C.UTF-8")
for v in CORVANTA_DAEMON_PORT CORVANTA_RELAYS CORVANTA_ACCOUNT_URL CORVANTA_ACCOUNT_KEY; do
  if [ -n "${!v:-}" ]; then DAEMON_ENV+=("$v=${!v}"); fi
done
# Under a prefix the daemon must look inside it too.
if [ -n "$ROOT" ]; then DAEMON_ENV+=("CORVANTA_PRODUCTION_TOKEN_FILE=$TOKEN_FILE"); fi

CAPS=+net_admin,+net_raw
RUN_AS=()
if [ "$ME" -eq 0 ]; then
  RUN_AS=(setpriv "--reuid=$DAEMON_UID" "--regid=$DAEMON_GID" --clear-groups
    "--inh-caps=-all,$CAPS" "--ambient-caps=-all,$CAPS" "--bounding-set=-all,$CAPS" --no-new-privs)
fi
LOG="$STATE_DIR/daemon.log"
# The log is opened by the daemon's own shell, as the service user, inside its own folder; its
# own session, and no stream shared with whoever ran the installer. (setpriv checks the
# program's permissions before it drops root, hence the shell.)
# shellcheck disable=SC2016 # expanded by that shell
setsid "${RUN_AS[@]}" env -i "${DAEMON_ENV[@]}" /bin/sh -c \
  'umask 077 && cd "$0" && exec "$1" "$2" >>"$0/daemon.log" 2>&1' "$STATE_DIR" "$NODE" "$ENGINE" </dev/null >/dev/null 2>&1 &
PID=$!
START=$(sed 's/^.*) //' "/proc/$PID/stat" | cut -d' ' -f20)
printf '%s %s\n' "$PID" "$START" | put_file "$PID_FILE" 0644
if ! wait_ready pid "$PID"; then
  stop_direct
  # shellcheck disable=SC2016 # the daemon's log is read as the daemon's user
  why=$("${RUN_AS[@]}" /bin/sh -c 'tail -n 1 "$0" 2>/dev/null' "$LOG" || true)
  die "corvanta-daemon 未能启动：${why:-没有输出}"
fi
echo "未检测到 systemd（PID 1 不是 systemd，例如容器中）：已直接启动 corvanta-daemon（系统用户 $SERVICE_USER，属于用户 $USER_NAME，pid $PID，端口 $PORT）$ENGINE_DIR_NOTE；重启电脑后需重新运行安装。"
