#!/bin/sh
# Runs a command in a network namespace of its own, with only loopback up, so that what it binds
# (fixed ports included) and what it probes (the daemon's service discovery reads and visits every
# loopback listener) meets no other suite's servers. The namespace goes when its last process
# ends. Where namespaces cannot be made, tests/CMakeLists.txt runs such suites under a lock instead.
set -eu
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' own-network "$@"
