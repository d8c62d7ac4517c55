#!/usr/bin/env bash
# Builds the program and its C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-sanitize/, then runs the C++ tests and the companion tests that drive corvantactl.
# Any report ends the run with a failure. Expects scripts/setup.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-sanitize -j"$(nproc)" --target core_tests corvantactl corvanta settings_writer \
  corvanta_resources
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build-sanitize
ctest --output-on-failure -j"$(nproc)" -R '^(companion_tests|[A-Z][A-Za-z]*[./])' "$@"
