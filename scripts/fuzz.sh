#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and runs each
# for SECONDS seconds (default 60) on its corpus: the BMP and PNG suites and the seed files in
# fuzz/seeds.
# Longer runs: bash scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/deps.sh clang libclang-rt-14-dev
echo "== building the fuzz targets in build-fuzz"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVANTREL_FUZZ=ON -DVANTREL_BUILD_TESTS=OFF \
      -DVANTREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)"

suite=${VANTREL_BMPSUITE_DIR:-../shared/bmpsuite}
pngsuite=${VANTREL_PNGSUITE_DIR:-../shared/pngsuite}
for target in bmp jpeg png gif webp ico tiff svg; do
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus"
  seeds=(fuzz/seeds/$target tests/fixtures/fuzz/$target)
  [ "$target" = bmp ] && [ -d "$suite" ] && seeds+=("$suite/g" "$suite/q" "$suite/b")
  [ "$target" = png ] && [ -d "$pngsuite" ] && seeds+=("$pngsuite" "$pngsuite/crashers")
  existing=()
  for s in "${seeds[@]}"; do [ -d "$s" ] && existing+=("$s"); done
  echo "== fuzz_$target for ${seconds}s"
  build-fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/crash-$target-" "$corpus" "${existing[@]}"
  echo "== fuzz_$target: clean"
done
