#!/usr/bin/env bash
# Builds everything and runs every test suite (C++, page, companions, account service, shell,
# end to end) through ctest. Does all set-up on a fresh Debian 12 machine first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure -j"$(nproc)" "$@"
