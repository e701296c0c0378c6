#!/usr/bin/env bash
# bash InstallTest.sh CMAKE CPACK BUILD_DIR VERSION window|no-window
#
# Installs BUILD_DIR with a prefix of its own into a temporary DESTDIR and checks what arrived:
# nothing outside DESTDIR/PREFIX, working programs, manual pages that groff reads without a
# warning and that document exactly the options vantrel-batch takes, and (with the window) a
# desktop entry and AppStream metainfo that their validators accept, that agree with each other
# and with the icon installed at every size. Then builds the Debian package and checks that it
# holds the same files and depends on the libraries the programs need.
set -uo pipefail
cmake=$1 cpack=$2 build=$3 version=$4 window=$5
app_id=org.vantrel.Vantrel
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

missing=()
tools=(gzip groff dpkg-deb dpkg-shlibdeps file)
[ "$window" = window ] && tools+=(desktop-file-validate appstreamcli)
for tool in "${tools[@]}"; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "FAIL: missing ${missing[*]}: run bash scripts/deps.sh" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=/opt/vantrel-install-test
root="$tmp/dest$prefix"

# Installed under the strictest umask: what it installs must still be open to every user.
if ! (umask 077 && DESTDIR="$tmp/dest" "$cmake" --install "$build" --prefix "$prefix") >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log" >&2
  fail "cmake --install failed"
  exit 1
fi
(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort) >"$tmp/installed.txt"
echo "installed under $prefix:"; sed 's/^/  /' "$tmp/installed.txt"
stray=$(cd "$tmp/dest" && find . -type f -o -type l | grep -v "^\.$prefix/")
[ -z "$stray" ] || fail "installed outside the prefix: $stray"
closed=$(cd "$root" && find . -type d ! -perm 0755)
[ -z "$closed" ] || fail "folders that are not 0755 after installing under umask 077: $closed"
unreadable=$(cd "$root" && find . -type f ! -perm -0444)
[ -z "$unreadable" ] || fail "files not readable by every user after installing under umask 077: $unreadable"

# ---- Programs
programs=(vantrel-batch)
[ "$window" = window ] && programs+=(vantrel)
for program in "${programs[@]}"; do
  [ -f "$root/bin/$program" ] && [ -x "$root/bin/$program" ] || { fail "bin/$program is not an executable file"; continue; }
  unresolved=$(ldd "$root/bin/$program" 2>&1 | grep 'not found')
  [ -z "$unresolved" ] || fail "bin/$program needs libraries that are not found: $unresolved"
done
shown=$("$root/bin/vantrel-batch" --version 2>&1)
[ "$shown" = "vantrel-batch $version" ] || fail "installed vantrel-batch --version says '$shown', not 'vantrel-batch $version'"

# ---- Manual pages
for program in "${programs[@]}"; do
  page="$root/share/man/man1/$program.1.gz"
  [ -f "$page" ] || { fail "share/man/man1/$program.1.gz is missing"; continue; }
  gzip -t "$page" || { fail "$program.1.gz is not a whole gzip file"; continue; }
  gzip -dc "$page" >"$tmp/$program.1"
  warnings=$(groff -man -Tutf8 -ww -z "$tmp/$program.1" 2>&1)
  [ -z "$warnings" ] || fail "groff warns about $program(1): $warnings"
  head -n 1 "$tmp/$program.1" | grep -q "^\.TH $(tr a-z A-Z <<<"$program") 1 .*\"Vantrel $version\"" ||
    fail "$program(1) does not start with a .TH line for section 1 of Vantrel $version"
  if command -v man >/dev/null; then
    rendered=$(MANWIDTH=80 man -l "$page" 2>&1 | sed 's/.\x08//g')
    for section in NAME SYNOPSIS DESCRIPTION; do
      grep -q "^$section" <<<"$rendered" || fail "man -l shows no $section section in $program(1)"
    done
  fi
done

# The options vantrel-batch --help lists and the ones its manual page describes are the same.
help_options=$("$root/bin/vantrel-batch" --help | grep -oE '^  (-[a-zA-Z0-9], )?--[a-z-]+' | grep -oE -- '--[a-z-]+' | LC_ALL=C sort -u)
[ -n "$help_options" ] || fail "vantrel-batch --help lists no options"
if [ -f "$tmp/vantrel-batch.1" ]; then
  man_options=$(awk '/^\.SH /{options = ($2 == "OPTIONS")} options && prev == ".TP" {print} {prev = $0}' \
                  "$tmp/vantrel-batch.1" | sed 's/\\-/-/g' | grep -oE -- '--[a-z-]+' | LC_ALL=C sort -u)
  only_help=$(LC_ALL=C comm -23 <(echo "$help_options") <(echo "$man_options"))
  only_man=$(LC_ALL=C comm -13 <(echo "$help_options") <(echo "$man_options"))
  [ -z "$only_help" ] || fail "vantrel-batch(1) does not describe" $only_help
  [ -z "$only_man" ] || fail "vantrel-batch(1) describes options the program does not take:" $only_man
fi

# ---- Desktop entry, metainfo and icon
png_size() {  # the width and height in a PNG's header, as WxH; nothing if it is no PNG
  local bytes
  bytes=($(od -An -tu1 -N24 "$1"))
  [ "${bytes[*]:0:8}" = "137 80 78 71 13 10 26 10" ] || return
  echo "$(((bytes[16] << 24) | (bytes[17] << 16) | (bytes[18] << 8) | bytes[19]))x$(((bytes[20] << 24) | (bytes[21] << 16) | (bytes[22] << 8) | bytes[23]))"
}
if [ "$window" = window ]; then
  desktop="$root/share/applications/$app_id.desktop"
  metainfo="$root/share/metainfo/$app_id.metainfo.xml"
  if [ -f "$desktop" ]; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $app_id.desktop"
    key() { sed -n "s/^$1=//p" "$desktop"; }
    exec_line=$(key Exec)
    [ -x "$root/bin/${exec_line%% *}" ] || fail "Exec=$exec_line does not start with an installed program"
    [[ " $exec_line " == *" %F "* ]] || fail "Exec=$exec_line does not pass the chosen files (%F)"
    for type in image/bmp image/jpeg image/png; do
      [[ ";$(key MimeType)" == *";$type;"* ]] || fail "MimeType=$(key MimeType) lacks $type"
    done
    [ "$(key Icon)" = "$app_id" ] || fail "Icon=$(key Icon), not $app_id"
    [ "$(key Name)" = Vantrel ] || fail "Name=$(key Name), not Vantrel"
  else
    fail "share/applications/$app_id.desktop is missing"
  fi
  if [ -f "$metainfo" ]; then
    appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects $app_id.metainfo.xml"
    [ "$(sed -n 's|.*<id>\(.*\)</id>.*|\1|p' "$metainfo")" = "$app_id" ] || fail "the metainfo's id is not $app_id"
    grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
      fail "the metainfo does not launch $app_id.desktop"
    newest=$(grep -o '<release [^>]*version="[^"]*"' "$metainfo" | head -n 1 | sed 's/.*version="//; s/"$//')
    [ "$newest" = "$version" ] || fail "the metainfo's newest release is '$newest', the project's version $version"
  else
    fail "share/metainfo/$app_id.metainfo.xml is missing"
  fi
  svg="$root/share/icons/hicolor/scalable/apps/$app_id.svg"
  [ -f "$svg" ] && file -b "$svg" | grep -q SVG || fail "no SVG icon at share/icons/hicolor/scalable/apps"
  for size in 16 24 32 48 64 128 256; do
    png="$root/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
    if [ ! -f "$png" ]; then fail "no icon at share/icons/hicolor/${size}x${size}/apps"; continue; fi
    actual=$(png_size "$png")
    [ "$actual" = "${size}x${size}" ] || fail "the ${size}x${size} icon is '${actual:-not a PNG}'"
  done
fi

# ---- The Debian package
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/package" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  fail "cpack -G DEB failed"
else
  debs=("$tmp"/package/vantrel_"$version"_*.deb)
  deb=${debs[0]}
  if [ ! -f "$deb" ]; then
    fail "cpack wrote no vantrel_${version}_ARCH.deb: $(ls "$tmp/package")"
  else
    echo "package $(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends)"
    dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./usr/||' | LC_ALL=C sort >"$tmp/packaged.txt"
    if ! diff -u "$tmp/installed.txt" "$tmp/packaged.txt" >"$tmp/package.diff"; then
      cat "$tmp/package.diff" >&2
      fail "the package (under /usr) does not hold exactly what cmake --install installs"
    fi
    depends=$(dpkg-deb -f "$deb" Depends)
    needed=(libc6 libstdc++6 libjpeg62-turbo libspng0 libdeflate0)
    [ "$window" = window ] && needed+=(libqt6widgets6 libqt6gui6 libqt6core6 qt6-qpa-plugins)
    for package in "${needed[@]}"; do
      [[ ", $depends" == *", $package "* || ", $depends," == *", $package,"* ]] ||
        fail "the package does not depend on $package (Depends: $depends)"
    done
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install test passed"
