#!/usr/bin/env bash
# Starts the development stack and the application, with the real mesh engine inside network
# namespaces this script creates (root): the local account service and its lighthouse on a
# TEST-NET "internet", the computer (daemon and application) behind one home router, and a phone
# namespace behind another. Does all set-up on a fresh Debian 12 machine first. Ctrl+C stops
# everything it started and deletes the namespaces.
#
#   scripts/run.sh                      the stack and the application
#   scripts/run.sh phone [ARGS...]      a phone (dev-tools/phone.js ARGS) in the phone namespace
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
node="$root/node_modules/.bin/node"
state="$HOME/.corvanta"
stack_file="$state/mesh-stack.json"

if [ "${1:-}" = phone ]; then
  shift
  [ -f "$stack_file" ] || { echo "run: the stack is not running (start scripts/run.sh first)" >&2; exit 1; }
  phone_ns=$("$node" -p "require('$stack_file').phone")
  account_url=$("$node" -p "require('$stack_file').accountUrl")
  exec ip netns exec "$phone_ns" env CORVANTA_ACCOUNT_URL="$account_url" "$node" dev-tools/phone.js "$@"
fi

if [ "$(id -u)" != 0 ]; then
  echo "run: the stack makes network namespaces and a tun device for the mesh engine: run it as root (sudo scripts/run.sh)" >&2
  exit 1
fi
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target corvanta corvantactl corvanta_resources

export CORVANTA_NODE="$node"
mkdir -p "$state" && chmod 700 "$state"
stack_pid=
cleanup() {
  if [ -n "$stack_pid" ]; then kill "$stack_pid" 2>/dev/null || true; wait "$stack_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT INT TERM

# The development account keeps one password, kept owner-only so this script can show it again.
account_file="$state/dev-account"
if [ ! -f "$account_file" ]; then
  (umask 077; printf 'dev@corvanta.local\n%s\n' "$(head -c 12 /dev/urandom | base64 | tr '+/' '-_')" >"$account_file")
fi
dev_email=$(sed -n 1p "$account_file")
dev_password=$(sed -n 2p "$account_file")

rm -f "$stack_file"
CORVANTA_CLOUD_DEV_EMAIL="$dev_email" CORVANTA_CLOUD_DEV_PASSWORD="$dev_password" \
  "$node" scripts/mesh-stack.mjs "$stack_file" &
stack_pid=$!
# The account service starts its database first (PostgreSQL in process), which takes a few seconds.
for _ in $(seq 1 1800); do
  [ -f "$stack_file" ] && break
  kill -0 "$stack_pid" 2>/dev/null || { echo "run: the stack did not start" >&2; exit 1; }
  sleep 0.1
done
[ -f "$stack_file" ] || { echo "run: the stack did not start in time" >&2; exit 1; }
computer_ns=$("$node" -p "require('$stack_file').computer")
console_port=$("$node" -p 'require("./product.json").console.defaultPort')
account_url=$("$node" -p "require('$stack_file').accountUrl")

cat <<MSG

Corvanta development stack is up, inside network namespaces.
  account service + lighthouse  $account_url (namespace of the internet)
  computer (daemon, app)        namespace $computer_ns
  development account: $dev_email  password: $dev_password
Pair the simulated phone: connect in the panel, sign in at the QR gate, then in another terminal
  scripts/run.sh phone --label "我的手机" 'crv2|<ticket id>|<device id>'
or save a screenshot of the QR code and run
  scripts/run.sh phone --image screenshot.png
It prints its mesh address and the computer's; the console is at http://<computer's address>:$console_port
from the phone's namespace (ip netns exec <phone namespace> curl …).

MSG

# The application runs in the computer's namespace: the daemon's loopback is there.
app=(build/bin/corvanta)
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then app=(dbus-run-session -- "${app[@]}"); fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found; running under a virtual X server (Xvfb)."
  NO_AT_BRIDGE=1 ip netns exec "$computer_ns" xvfb-run -a -s "-screen 0 1280x1024x24" "${app[@]}"
else
  ip netns exec "$computer_ns" "${app[@]}"
fi
