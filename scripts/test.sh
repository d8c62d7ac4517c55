#!/usr/bin/env bash
# Checks the C++ formatting, builds everything and runs every test suite (C++, page, companions,
# account service, shell, end to end) through ctest; then the C++ and corvantactl tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and each fuzz target for a minute. Arguments go to ctest and skip
# the last two. Does all set-up on a fresh Debian 12 machine first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Every C++ source keeps the repository's .clang-format; the check names each file that differs.
mapfile -t cxx < <(find src tests tools fuzz bench -name '*.cpp' -o -name '*.hpp' | sort)
if ! clang-format --dry-run --Werror "${cxx[@]}"; then
  echo "C++ sources differ from .clang-format: run clang-format -i on the files above" >&2
  exit 1
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure -j"$(nproc)" "$@")
# The whole run (no ctest arguments) adds the sanitizer build and a short fuzzing run.
if [ $# -eq 0 ]; then
  scripts/sanitize.sh
  scripts/fuzz.sh
fi
