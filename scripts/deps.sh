#!/usr/bin/env bash
# Installs what Vantrel needs to build and test on Debian 12, skipping what is already there.
# Usage: bash scripts/deps.sh [peers] [PACKAGE...]
set -euo pipefail
packages=(cmake g++ make pkg-config libjpeg62-turbo-dev libexiv2-dev libacl1-dev libspng-dev libdeflate-dev zlib1g-dev libgif-dev libwebp-dev libtiff-dev libgtest-dev libbenchmark-dev)
# The tests read the metadata of written files with exiftool, and PNG files with libpng.
packages+=(libimage-exiftool-perl libpng-dev)
# They read the Kubernetes manifest in docs/ with Python's YAML parser.
packages+=(python3 python3-yaml)
# Highway, for the colour pass's vectors; the cross compiler checks that pass builds for arm64
# (scripts/arm64-check.sh; an arm64 machine uses its own compiler).
packages+=(libhwy-dev)
[ "$(dpkg --print-architecture)" = arm64 ] || packages+=(g++-aarch64-linux-gnu)
# The window: Qt 6 Widgets, and fonts for it to draw with (the tests run it offscreen); QtSvg draws
# SVG drawings in the view.
packages+=(qt6-base-dev fonts-dejavu-core qt6-svg-dev)
# Installing and packaging: the install test validates the desktop entry and the metainfo, reads
# the manual pages with groff and man, and builds the Debian package (dpkg-shlibdeps needs file).
# (scripts/render-icons.sh, run by hand after editing the icon, needs librsvg2-bin as well.)
packages+=(desktop-file-utils appstream groff-base man-db dpkg-dev file)
# Extra packages named on the command line. "peers" names the general image tools that
# scripts/measure.sh times the batches beside (not needed to build or test, and not installed by CI).
for extra in "$@"; do
  if [ "$extra" = peers ]; then
    packages+=(imagemagick python3-pil python3-numpy gifsicle)
  else
    packages+=("$extra")
  fi
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
