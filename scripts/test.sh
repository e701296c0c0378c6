#!/usr/bin/env bash
# Builds Vantrel and runs its tests: a normal build, a short run of each fuzz target, and a build
# with AddressSanitizer and UndefinedBehaviorSanitizer.
#   VANTREL_FUZZ_SECONDS=0 bash scripts/test.sh   skips the fuzzing (default: 60 seconds a target)
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${VANTREL_FUZZ_SECONDS:-60}
bash scripts/deps.sh
jobs=$(nproc)

# The colour pass's kernel must build for arm64 with vectors.
bash scripts/arm64-check.sh

# A folder of its own: the build that runs the program (README) keeps its settings and objects.
cmake -S . -B build-test -DVANTREL_WERROR=ON
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$jobs"

if [ "$fuzz_seconds" -gt 0 ]; then
  status=0
  # The whole log goes to fuzz.log; each target's start and end show as they happen.
  set +e
  bash scripts/fuzz.sh "$fuzz_seconds" 2>&1 | tee fuzz.log |
    grep --line-buffered -E '^(== |Done |stat::number|stat::new|INFO: seed corpus)'
  statuses=("${PIPESTATUS[@]}")
  set -e
  status=${statuses[0]}
  if [ "$status" -ne 0 ]; then
    tail -n 60 fuzz.log
    echo "fuzzing found a problem (exit $status): the input is in build-fuzz/crash-*"
    exit 1
  fi
fi

cmake -S . -B build-asan -DVANTREL_WERROR=ON -DVANTREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
      -DVANTREL_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
