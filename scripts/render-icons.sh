#!/usr/bin/env bash
# Renders the application icon's PNG sizes for the hicolor theme from its SVG, which is the one
# to edit: data/icons/org.vantrel.Vantrel.svg -> data/icons/hicolor/NxN/apps/org.vantrel.Vantrel.png
# Needs rsvg-convert (Debian: librsvg2-bin). The PNGs are committed; run this after editing the SVG.
set -euo pipefail
cd "$(dirname "$0")/../data/icons"
command -v rsvg-convert >/dev/null || { echo "render-icons.sh: needs rsvg-convert (apt-get install librsvg2-bin)" >&2; exit 1; }
id=org.vantrel.Vantrel
for size in 16 24 32 48 64 128 256; do
  mkdir -p "hicolor/${size}x${size}/apps"
  rsvg-convert --width "$size" --height "$size" --format png \
               --output "hicolor/${size}x${size}/apps/$id.png" "$id.svg"
done
echo "rendered $(ls hicolor/*/apps/$id.png | wc -l) sizes of $id"
