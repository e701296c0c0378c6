#!/bin/bash
# Makes docs/soft-edges.png, the README's picture of --soft-edges: a small logo drawn anti-aliased
# over a two-colour ground (drawn by ImageMagick), recoloured by vantrel-batch without and with
# --soft-edges, the three side by side and enlarged four times so that single pixels show.
# Needs ImageMagick (convert) and a built vantrel-batch: BUILD=build-test by default.
set -euo pipefail
cd "$(dirname "$0")/.."
batch="${BUILD:-build-test}/vantrel-batch"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 72x48 xc:'#f6f2e6' -fill '#f08a24' -draw 'rectangle 36,0 71,47' \
        -fill '#1f4fa0' -draw 'circle 22,24 22,9' -draw 'roundrectangle 40,10 64,38 6,6' \
        -stroke '#1f4fa0' -strokewidth 1.5 -draw 'line 6,44 66,4' "PNG24:$work/logo.png"
cp "$work/logo.png" "$work/soft.png"
"$batch" --from '#1f4fa0' --to '#e03070' --tolerance 6 "$work/logo.png"
"$batch" --soft-edges --from '#1f4fa0' --to '#e03070' --tolerance 6 "$work/soft.png"
mkdir -p docs
convert "$work/logo.png" -size 4x48 xc:white "$work/edited_logo.png" -size 4x48 xc:white \
        "$work/edited_soft.png" +append -filter point -resize 400% "PNG24:docs/soft-edges.png"
echo "docs/soft-edges.png: before | without --soft-edges | with --soft-edges"
