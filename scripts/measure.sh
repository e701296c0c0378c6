#!/usr/bin/env bash
# Measures vantrel-batch against its performance targets and prints a table:
#   - a one-job JPEG batch against libjpeg-turbo alone decoding and encoding the same files with
#     the same settings (the codec floor);
#   - the same batch with two jobs against one job;
#   - a batch of 24-bit BMP files against cp of the same files;
#   - a batch of animated GIF files (recoloured in their tables) against cp of the same files;
#   - the peak memory of each batch against 1.2 x jobs x (largest picture + its file size) + 40 MB.
# Builds a Release tree in build-perf, writes the test files into a temporary folder with the
# benchmark program's own generator, and removes them at the end.
#
# Commands that are compared run in turns, RUNS times each (default 5), and the median time of
# each is taken: turns keep a ratio fair on a machine whose load comes and goes. Outputs are
# removed before every run, so every run creates new files (no file is replaced, so none is
# flushed to disk first).
#
# Usage: bash scripts/measure.sh        (RUNS=N to change the number of runs)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-perf
runs=${RUNS:-5}

[ -x /usr/bin/time ] || bash scripts/deps.sh time

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target vantrel-batch vantrel_bench >/dev/null
batch=$build/vantrel-batch
bench=$build/bench/vantrel_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-measure-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "Writing the test files to $work ..."
VANTREL_MEASURE_DIR=$work "$bench" --benchmark_filter='^Tool_MakeFiles/' >/dev/null 2>&1
jpegs=("$work"/jpeg/photo*.jpg)
bmps=("$work"/bmp/scan*.bmp)
gifs=("$work"/gif/anim*.gif)
recolour=(--from 120,140,110 --to 255,0,255 --tolerance 20)

clean_outputs() {
  rm -f "$work"/jpeg/edited_* "$work"/jpeg/bare_* "$work"/bmp/edited_* "$work"/gif/edited_*
  rm -rf "$work"/copies && mkdir "$work"/copies
}

# Commands to compare, by name.
run_named() {
  case "$1" in
    bare) VANTREL_MEASURE_DIR=$work "$bench" --benchmark_filter='^Tool_BareCodec/' >/dev/null 2>&1 ;;
    jpeg1) "$batch" "${recolour[@]}" --jobs 1 "${jpegs[@]}" ;;
    jpeg2) "$batch" "${recolour[@]}" --jobs 2 "${jpegs[@]}" ;;
    cp) cp -t "$work"/copies "${bmps[@]}" ;;
    bmp1) "$batch" "${recolour[@]}" --jobs 1 "${bmps[@]}" ;;
    bmp2) "$batch" "${recolour[@]}" --jobs 2 "${bmps[@]}" ;;
    cpgif) cp -t "$work"/copies "${gifs[@]}" ;;
    gif1) "$batch" --from 85,170,85 --to 255,0,255 --jobs 1 "${gifs[@]}" ;;
  esac
}

declare -A median
# Runs the named commands in turns, $runs times each after one unmeasured round, and sets
# median[name] to each one's median time in seconds.
measure() {
  declare -A times
  local round name start end
  for ((round = 0; round <= runs; round++)); do
    for name in "$@"; do
      clean_outputs
      start=$EPOCHREALTIME
      run_named "$name"
      end=$EPOCHREALTIME
      [ "$round" -gt 0 ] && times[$name]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }') "
    done
  done
  for name in "$@"; do
    median[$name]=$(printf '%s\n' ${times[$name]} | sort -g | awk '{ v[NR] = $1 } END {
      print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')
  done
}

# Peak resident memory in KiB of one batch run: peak_kib jpeg|bmp JOBS.
peak_kib() {
  local -n files=$1s
  clean_outputs
  /usr/bin/time -f '%M' -o "$work"/peak "$batch" "${recolour[@]}" --jobs "$2" "${files[@]}"
  tail -n 1 "$work"/peak
}

# The memory budget in KiB for `jobs` jobs over the files under `folder`: the largest decoded
# picture (3 bytes a pixel) plus its file size, per job, times 1.2, plus 40 MiB.
budget_kib() {
  awk -v jobs="$1" -v folder="$work/$2/" 'index($1, folder) == 1 {
      decoded = 3 * $2 * $3
      if (decoded > best || (decoded == best && $4 > file)) { best = decoded; file = $4 }
    } END { printf "%d\n", (1.2 * jobs * (best + file)) / 1024 + 40 * 1024 }' "$work"/sizes.txt
}

echo "Timing: ${#jpegs[@]} JPEG files (8 MP), ${#bmps[@]} BMP files (12 MP, 24-bit), ${#gifs[@]} GIF files (60 frames of 480 x 360), $runs runs each ..."
measure bare jpeg1 jpeg2
measure cp bmp1 bmp2
measure cpgif gif1

rows=()
row() {  # what, target, measured, limit, detail
  local verdict
  verdict=$(awk -v m="$3" -v l="$4" 'BEGIN { print (m <= l ? "met" : "MISSED") }')
  rows+=("$(printf '%-46s | %-8s | %-8s | %-6s | %s' "$1" "$2" "$3" "$verdict" "$5")")
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
secs() { awk -v s="$1" 'BEGIN { printf "%.2f s", s }'; }

row "JPEG batch, 1 job / libjpeg alone" "<= 1.10" "$(ratio "${median[jpeg1]}" "${median[bare]}")" 1.10 \
  "$(secs "${median[jpeg1]}") / $(secs "${median[bare]}")"
row "JPEG batch, 2 jobs / 1 job" "<= 0.60" "$(ratio "${median[jpeg2]}" "${median[jpeg1]}")" 0.60 \
  "$(secs "${median[jpeg2]}") / $(secs "${median[jpeg1]}")"
row "BMP batch, 1 job / cp" "<= 2.00" "$(ratio "${median[bmp1]}" "${median[cp]}")" 2.00 \
  "$(secs "${median[bmp1]}") / $(secs "${median[cp]}")"
row "BMP batch, 2 jobs / cp" "<= 2.00" "$(ratio "${median[bmp2]}" "${median[cp]}")" 2.00 \
  "$(secs "${median[bmp2]}") / $(secs "${median[cp]}")"
row "Animated GIF batch, 1 job / cp" "~ 1" "$(ratio "${median[gif1]}" "${median[cpgif]}")" 1.50 \
  "$(secs "${median[gif1]}") / $(secs "${median[cpgif]}")"
for set in jpeg bmp; do
  for jobs in 1 2; do
    peak=$(peak_kib "$set" "$jobs")
    budget=$(budget_kib "$jobs" "$set")
    row "Peak memory, ${set^^} batch, $jobs job(s) / budget" "<= 1.00" "$(ratio "$peak" "$budget")" 1.00 \
      "$((peak / 1024)) MiB / $((budget / 1024)) MiB"
  done
done

echo
printf '%-46s | %-8s | %-8s | %-6s | %s\n' "Measure" "Target" "Measured" "Result" "Times or sizes"
printf '%s\n' "-----------------------------------------------+----------+----------+--------+----------------------"
printf '%s\n' "${rows[@]}"
