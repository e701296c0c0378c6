#!/usr/bin/env bash
# Checks that the colour pass's kernel (engine/Kernel.cpp) builds for arm64 with vector code: it is
# compiled, not linked, with Debian's cross compiler against Highway's headers, and the object must
# hold the NEON kernel and NEON's interleaved loads. On an arm64 machine the native compiler serves.
# Skipped, saying so, only where no cross compiler can be installed (scripts/deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(uname -m)" = aarch64 ]; then
  cxx=g++ objdump=objdump nm=nm
else
  cxx=aarch64-linux-gnu-g++ objdump=aarch64-linux-gnu-objdump nm=aarch64-linux-gnu-nm
  if ! command -v "$cxx" >/dev/null; then
    if apt-cache policy g++-aarch64-linux-gnu 2>/dev/null | grep -q 'Candidate: [0-9]'; then
      echo "arm64 check: $cxx is missing; scripts/deps.sh installs it" >&2
      exit 1
    fi
    echo "arm64 check skipped: no arm64 cross compiler can be installed on this machine"
    exit 0
  fi
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Highway's headers alone, without the rest of this machine's /usr/include.
mkdir -p "$work/include"
ln -s /usr/include/hwy "$work/include/hwy"
"$cxx" -std=c++20 -O2 -Wall -Wextra -Werror -isystem "$work/include" -Iengine -c engine/Kernel.cpp -o "$work/kernel.o"
symbols=$("$nm" -C "$work/kernel.o")
grep -q 'N_NEON::RunKernel' <<<"$symbols" || { echo "arm64 check: no NEON kernel in the object" >&2; exit 1; }
loads=$("$objdump" -d "$work/kernel.o" | grep -cE '\sld3\s' || true)
[ "$loads" -gt 0 ] || { echo "arm64 check: no NEON interleaved loads in the object" >&2; exit 1; }
targets=$(grep -oE 'N_(NEON|SVE[0-9_]*)::RunKernel' <<<"$symbols" | sort -u | tr '\n' ' ')
echo "arm64 check: the kernel builds for arm64 with ${targets}(${loads} NEON interleaved loads)"
