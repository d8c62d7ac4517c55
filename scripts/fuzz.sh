#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16 with libc++, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for FUZZ_SECONDS (default 60).
# New inputs go to build-fuzz/corpus/; the seeds in fuzz/corpus/ are only read. A crash ends
# the run with a failure and leaves its input in build-fuzz/crashes/ — add it to fuzz/corpus/.
# Usage: scripts/fuzz.sh [TARGET...]   (default: all)   Expects scripts/setup.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(arguments daemon_answer manager_answer config installer_text)

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all"
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANTA_BUILD_FUZZERS=ON -DCORVANTA_BUILD_SHELL=OFF -DCORVANTA_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-stdlib=libc++ -fsanitize=fuzzer-no-link $sanitizers" \
  -DCMAKE_EXE_LINKER_FLAGS="-stdlib=libc++ $sanitizers" >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p build-fuzz/crashes
status=0
for target in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$target"
  echo "fuzz: $target for ${seconds}s"
  if ! build-fuzz/bin/"fuzz_$target" -max_total_time="$seconds" -max_len=262144 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$target-" \
      "build-fuzz/corpus/$target" "fuzz/corpus/$target" >"build-fuzz/$target.log" 2>&1; then
    echo "fuzz: $target FAILED; see build-fuzz/$target.log and build-fuzz/crashes/" >&2
    tail -40 "build-fuzz/$target.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units' "build-fuzz/$target.log" || true
  fi
done
exit $status
