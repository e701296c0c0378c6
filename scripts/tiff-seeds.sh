#!/usr/bin/env bash
# Writes the TIFF fuzz target's seeds (fuzz/seeds/tiff): small files of every layout and
# compression, made with libtiff by build/tests/vantrel_tiff_seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target vantrel_tiff_seeds -j2 >/dev/null
mkdir -p fuzz/seeds/tiff
build/tests/vantrel_tiff_seeds fuzz/seeds/tiff
ls -l fuzz/seeds/tiff
