#!/usr/bin/env bash
# Measures vantrel-batch on a batch of every format and prints a table, one row a comparison:
#   - each format's batch with one job against its codec floor: libjpeg-turbo alone decoding and
#     encoding the same files with the same settings (JPEG); libspng decoding, the same row filters
#     and libdeflate at the same level with a compressor kept from file to file (PNG); libwebp
#     alone at the same settings (WebP, lossless and lossy); cp of the same files (BMP, GIF);
#   - the same batch against the peers present on the machine: ImageMagick's
#     `mogrify -fuzz -fill -opaque`, Pillow with numpy (scripts/peer-pillow.py) and, for GIF,
#     `gifsicle --change-color` (bash scripts/deps.sh peers installs them; a missing one is left out);
#   - JPEG and BMP with two jobs;
#   - the peak memory of each batch, one job and two, against its budget:
#     1.2 x jobs x (largest decoded picture + its file size) + 40 MB.
# The batches: 16 photo-like 8 MP JPEGs (a quarter progressive); 8 photo-like 12 MP 24-bit BMPs;
# 8 animated GIFs of 60 frames of 480 x 360; 8 screenshots of 1920 x 1080 and 40 anti-aliased RGBA
# icons of 256 x 256 as PNG; 6 photo-like WebPs of 1600 x 1200, lossless and lossy (quality 90).
# Builds a Release tree in build-perf, writes the files into a temporary folder with the benchmark
# program's own generator, and removes them at the end.
#
# Commands that are compared run in turns, RUNS times each (default 5) after an unmeasured round,
# and the median time of each is taken: turns keep a ratio fair on a machine whose load comes and
# goes. Outputs are removed before every run, so every run creates new files.
#
# Usage: bash scripts/measure.sh            (RUNS=N to change the number of runs)
#        bash scripts/measure.sh --readme   (also puts the table into README.md)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-perf
runs=${RUNS:-5}
readme=0
[ "${1:-}" = --readme ] && readme=1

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
pngs=("$work"/png/*.png)
webplls=("$work"/webpll/photo*.webp)
webplossys=("$work"/webplossy/photo*.webp)
recolour=(--from 120,140,110 --to 255,0,255 --tolerance 20)
gifcolour=(--from 85,170,85 --to 255,0,255)

# The peers on this machine. Pillow and numpy are the system's (Debian's packages), whatever
# python3 the PATH finds first.
peers=()
python=/usr/bin/python3
[ -x "$python" ] || python=python3
command -v mogrify >/dev/null && peers+=(mogrify)
"$python" -c 'import numpy, PIL' 2>/dev/null && peers+=(pillow)
command -v gifsicle >/dev/null && peers+=(gifsicle)

clean_outputs() {
  rm -f "$work"/*/edited_* "$work"/*/bare_*
  rm -rf "$work"/copies && mkdir "$work"/copies
}

# The files of a format, by name: files png.
files() {
  case "$1" in
    jpeg) echo "${jpegs[@]}" ;; bmp) echo "${bmps[@]}" ;; gif) echo "${gifs[@]}" ;;
    png) echo "${pngs[@]}" ;; webpll) echo "${webplls[@]}" ;; webplossy) echo "${webplossys[@]}" ;;
  esac
}

# Commands to compare, by name: FORMAT-WHAT.
run_named() {
  local format=${1%%-*} what=${1#*-}
  local -a list
  read -r -a list <<<"$(files "$format")"
  local -a colour=("${recolour[@]}")
  [ "$format" = gif ] && colour=("${gifcolour[@]}")
  case "$what" in
    1) "$batch" "${colour[@]}" --jobs 1 "${list[@]}" ;;
    2) "$batch" "${colour[@]}" --jobs 2 "${list[@]}" ;;
    cp) cp -t "$work"/copies "${list[@]}" ;;
    floor)
      case "$format" in
        jpeg) VANTREL_MEASURE_DIR=$work "$bench" --benchmark_filter='^Tool_BareCodec/' >/dev/null 2>&1 ;;
        png) VANTREL_MEASURE_DIR=$work "$bench" --benchmark_filter='^Tool_BarePng/' >/dev/null 2>&1 ;;
        webpll) VANTREL_MEASURE_DIR=$work "$bench" --benchmark_filter='^Tool_BareWebp/1/' >/dev/null 2>&1 ;;
        webplossy) VANTREL_MEASURE_DIR=$work "$bench" --benchmark_filter='^Tool_BareWebp/0/' >/dev/null 2>&1 ;;
        *) cp -t "$work"/copies "${list[@]}" ;;
      esac ;;
    mogrify)
      local -a extra=()
      [ "$format" = webpll ] && extra=(-define webp:lossless=true)
      [ "$format" = webplossy ] || [ "$format" = jpeg ] && extra=(-quality 90)
      if [ "$format" = gif ]; then
        mogrify -path "$work"/copies -fill 'rgb(255,0,255)' -opaque 'rgb(85,170,85)' "${list[@]}"
      else
        # A fuzz of 8 % of the colour distance is about the box of 20 levels a side.
        mogrify -path "$work"/copies "${extra[@]}" -fuzz 8% -fill 'rgb(255,0,255)' -opaque 'rgb(120,140,110)' "${list[@]}"
      fi ;;
    pillow)
      local -a extra=()
      [ "$format" = webpll ] && extra=(--lossless)
      "$python" scripts/peer-pillow.py "$work"/copies 120,140,110 255,0,255 20 "${extra[@]}" "${list[@]}" ;;
    gifsicle)
      local f
      for f in "${list[@]}"; do gifsicle --change-color '#55AA55' '#FF00FF' "$f" -o "$work/copies/${f##*/}"; done ;;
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

# Peak resident memory in KiB of one batch run: peak_kib FORMAT JOBS.
peak_kib() {
  local -a list colour=("${recolour[@]}")
  read -r -a list <<<"$(files "$1")"
  [ "$1" = gif ] && colour=("${gifcolour[@]}")
  clean_outputs
  /usr/bin/time -f '%M' -o "$work"/peak "$batch" "${colour[@]}" --jobs "$2" "${list[@]}"
  tail -n 1 "$work"/peak
}

# The memory budget in KiB for `jobs` jobs over the files under `folder`: the largest decoded
# picture (3 bytes a pixel unless sizes.txt gives another number) plus its file size, per job,
# times 1.2, plus 40 MiB. Files sizes.txt does not list (the GIFs) count as their own size.
budget_kib() {
  local jobs=$1 folder=$work/$2/
  local listed
  listed=$(awk -v folder="$folder" 'index($1, folder) == 1' "$work"/sizes.txt | wc -l)
  if [ "$listed" -eq 0 ]; then
    local -a list
    read -r -a list <<<"$(files "$2")"
    # An animated GIF: every frame decoded (480 x 360 x 60 indices), besides the file.
    stat -c '%s' "${list[@]}" | sort -n | tail -n 1 | awk -v jobs="$jobs" '{
      printf "%d\n", (1.2 * jobs * (480 * 360 * 60 + $1)) / 1024 + 40 * 1024 }'
    return
  fi
  awk -v jobs="$jobs" -v folder="$folder" 'index($1, folder) == 1 {
      decoded = (NF >= 5 ? $5 : 3) * $2 * $3
      if (decoded > best || (decoded == best && $4 > file)) { best = decoded; file = $4 }
    } END { printf "%d\n", (1.2 * jobs * (best + file)) / 1024 + 40 * 1024 }' "$work"/sizes.txt
}

formats=(png webplossy webpll gif jpeg bmp)
declare -A title=([png]="PNG" [webplossy]="WebP lossy" [webpll]="WebP lossless" [gif]="GIF (animated)"
                  [jpeg]="JPEG" [bmp]="BMP")
declare -A floorname=([png]="libspng + filters + libdeflate" [webplossy]="libwebp alone" [webpll]="libwebp alone"
                      [gif]="cp" [jpeg]="libjpeg-turbo alone" [bmp]="cp")
# Targets: against the floor, and against mogrify (empty: none).
declare -A floortarget=([png]=1.05 [webplossy]=1.05 [webpll]=1.10 [gif]="" [jpeg]=1.10 [bmp]=2.00)
declare -A peertarget=([png]=0.50)

echo "Timing the batches, $runs runs each in turns; peers: ${peers[*]:-none} ..."
for format in "${formats[@]}"; do
  names=("$format-1" "$format-floor")
  for peer in "${peers[@]}"; do
    [ "$peer" = gifsicle ] && [ "$format" != gif ] && continue
    [ "$peer" = pillow ] && [ "$format" = gif ] && continue
    # mogrify decodes and quantises every frame of an animation anew: over four minutes for this
    # batch on the 2-core machine, more than 300 times Vantrel's time; left out to keep the run short.
    [ "$peer" = mogrify ] && [ "$format" = gif ] && continue
    names+=("$format-$peer")
  done
  [ "$format" = jpeg ] || [ "$format" = bmp ] && names+=("$format-2")
  measure "${names[@]}"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
secs() { awk -v s="$1" 'BEGIN { printf "%.2f s", s }'; }
verdict() { [ -z "$2" ] && return; awk -v m="$1" -v l="$2" 'BEGIN { print (m <= l ? " (met)" : " (MISSED)") }'; }

cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
table=()
table+=("Measured $(date -u +%Y-%m-%d) on $cpu, $(nproc) cores, Release build, medians of $runs runs in turns.")
table+=("")
head="| Batch | Vantrel, 1 job | / codec floor | Floor |"
rule="|---|---|---|---|"
for peer in "${peers[@]}"; do
  head+=" / $peer |"
  rule+="---|"
done
table+=("$head" "$rule")
for format in "${formats[@]}"; do
  t=${median[$format-1]}
  f=${median[$format-floor]}
  line="| ${title[$format]} ($(files "$format" | wc -w) files) | $(secs "$t") | $(ratio "$t" "$f")$(verdict "$(ratio "$t" "$f")" "${floortarget[$format]}") | ${floorname[$format]}, $(secs "$f") |"
  for peer in "${peers[@]}"; do
    if [ -n "${median[$format-$peer]:-}" ]; then
      r=$(ratio "$t" "${median[$format-$peer]}")
      line+=" $r$(verdict "$r" "${peertarget[$format]:-}" ) ($(secs "${median[$format-$peer]}")) |"
    else
      line+=" - |"
    fi
  done
  table+=("$line")
done
table+=("")
table+=("| Also | Measured |")
table+=("|---|---|")
table+=("| JPEG batch, 2 jobs / 1 job (target <= 0.60) | $(ratio "${median[jpeg-2]}" "${median[jpeg-1]}")$(verdict "$(ratio "${median[jpeg-2]}" "${median[jpeg-1]}")" 0.60) |")
table+=("| BMP batch, 2 jobs / cp (target <= 2.00) | $(ratio "${median[bmp-2]}" "${median[bmp-floor]}")$(verdict "$(ratio "${median[bmp-2]}" "${median[bmp-floor]}")" 2.00) |")
for format in "${formats[@]}"; do
  for jobs in 1 2; do
    peak=$(peak_kib "$format" "$jobs")
    budget=$(budget_kib "$jobs" "$format")
    r=$(ratio "$peak" "$budget")
    table+=("| Peak memory, ${title[$format]}, $jobs job(s) / budget (target <= 1.00) | $r$(verdict "$r" 1.00): $((peak / 1024)) MiB / $((budget / 1024)) MiB |")
  done
done

echo
printf '%s\n' "${table[@]}"
if [ "$readme" = 1 ]; then
  # Between the two marker lines of README.md.
  printf '%s\n' "${table[@]}" >"$work"/table.md
  awk -v table="$work"/table.md '
    /^<!-- measure.sh: begin -->$/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
    /^<!-- measure.sh: end -->$/ { skip = 0 }
    !skip' README.md >"$work"/README.md
  cp "$work"/README.md README.md
  echo "README.md updated."
fi
