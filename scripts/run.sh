#!/usr/bin/env bash
# Starts the development stack (local account service, development daemon) and the application.
# Does all set-up on a fresh Debian 12 machine first. Ctrl+C stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target corvanta corvantactl corvanta_resources

node="$root/node_modules/.bin/node"
export CORVANTA_NODE="$node"
state="$HOME/.corvanta"
mkdir -p "$state" && chmod 700 "$state"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# wait_port PORT NAME [TENTHS OF A SECOND [PID]]: gives up early when PID has ended.
wait_port() {
  for _ in $(seq 1 "${3:-100}"); do
    port_open "$1" && return 0
    if [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "run: $2 did not start on port $1" >&2
  return 1
}

# The development account keeps one password, kept owner-only so this script can show it again.
account_file="$state/dev-account"
if [ ! -f "$account_file" ]; then
  (umask 077; printf 'dev@corvanta.local\n%s\n' "$(head -c 12 /dev/urandom | base64 | tr '+/' '-_')" >"$account_file")
fi
dev_email=$(sed -n 1p "$account_file")
dev_password=$(sed -n 2p "$account_file")

account_url=$("$node" -p 'require("./product.json").accountService.developmentUrl')
account_port=${account_url##*:}
if port_open "$account_port"; then
  echo "run: account service already running on $account_url"
else
  CORVANTA_CLOUD_DEV_EMAIL="$dev_email" CORVANTA_CLOUD_DEV_PASSWORD="$dev_password" \
    "$node" desktop/cloud/server.js &
  pids+=($!)
  # It starts its database first (PostgreSQL in process), which takes a few seconds.
  wait_port "$account_port" "account service" 600 "$!"
fi

daemon_port=$("$node" -p 'require("./product.json").daemon.port')
if port_open "$daemon_port"; then
  echo "run: daemon already running on 127.0.0.1:$daemon_port"
else
  "$node" desktop/daemon/engine.js &
  pids+=($!)
  wait_port "$daemon_port" "daemon"
fi

cat <<MSG

Corvanta development stack is up.
  account service  $account_url
  daemon           http://127.0.0.1:$daemon_port
  development account: $dev_email  password: $dev_password
Pair a phone: connect in the panel, sign in at the QR gate, then either
  $node desktop/phone.js --label "我的手机" 'crv2|<ticket id>|<device id>'
or save a screenshot of the QR code and run
  $node desktop/phone.js --image screenshot.png

MSG

app=(build/bin/corvanta)
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then app=(dbus-run-session -- "${app[@]}"); fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found; running under a virtual X server (Xvfb)."
  NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x1024x24" "${app[@]}"
else
  "${app[@]}"
fi
