#!/usr/bin/env bash
# Measures vantrel-batch on long lists of small files: the time per file and the peak memory of a
# run of 1,000 files and of one of 100,000 (COUNT=N to change), each listed through
# `--files-from -` with 2 jobs and written into an output folder. The pictures are 32 x 32 RGB
# PNG files of about 4 KB (made with Python's standard library), 1,000 to a folder.
#
# Usage: bash scripts/measure-lists.sh [path/to/vantrel-batch]   (RUNS=N runs each, default 3)
# Without a path, builds a Release tree in build-perf.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
count=${COUNT:-100000}
runs=${RUNS:-3}
batch=${1:-}
[ -x /usr/bin/time ] || bash scripts/deps.sh time
if [ -z "$batch" ]; then
  cmake -S . -B build-perf -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-perf -j"$(nproc)" --target vantrel-batch >/dev/null
  batch=$PWD/build-perf/vantrel-batch
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-lists-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "Writing $count pictures to $work ..."
python3 - "$work/src" "$count" <<'EOF'
import os, struct, sys, zlib
folder, count = sys.argv[1], int(sys.argv[2])
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
def png(seed):
    rows = b''.join(b'\0' + bytes(((x * 7 + y * 3 + seed) % 256 if (x + y) % 3 else 250)
                                  for x in range(32) for _ in range(3)) for y in range(32))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 32, 32, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))
for i in range(count):
    sub = os.path.join(folder, 'd%03d' % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, 'p%06d.png' % i), 'wb') as f:
        f.write(png(i % 997))
EOF
find "$work/src" -name '*.png' | sort >"$work/all"

# One run over the first N files: "seconds peak-KB".
run() {
  rm -rf "$work/out" && mkdir "$work/out"
  head -n "$1" "$work/all" >"$work/list"
  /usr/bin/time -f '%e %M' -o "$work/time" "$batch" --jobs 2 --from 250,250,250 --to 0,0,0 \
    --output-dir "$work/out" --files-from - <"$work/list"
  cat "$work/time"
}

for n in 1000 "$count"; do
  for ((r = 1; r <= runs; r++)); do
    read -r seconds kb < <(run "$n")
    echo "$n files: $seconds s ($(awk -v s="$seconds" -v n="$n" 'BEGIN { printf "%.3f", 1000 * s / n }') ms a file), peak $((kb / 1024)) MB"
  done
done
