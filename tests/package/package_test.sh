#!/usr/bin/env bash
# Makes the Debian package from a built tree, unpacks it into a temporary root with dpkg -x and
# checks it as a user would meet it: every installed program answers --version with the
# package's version (the window without a display), every program has its manual page, the
# desktop entries validate and find their programs and icons, the metadata and changelog agree with
# the version, Depends was computed, and lintian reports no error.
#
#   package_test.sh BUILD_DIR VERSION
set -uo pipefail
build=$1
version=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/velta-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
deb=$work/out/velta-programmer_${version}_$(dpkg --print-architecture).deb
if [ ! -f "$deb" ]; then
  ls "$work/out"
  echo "FAIL: no package named $(basename "$deb")"
  exit 1
fi
echo "package: $(basename "$deb")"

# Control fields: the version of the build, and Depends from dpkg-shlibdeps.
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libstdc++6 libqt6core6 libqt6widgets6 libqt6serialport6 libqt6sql6 libwim zlib1g \
  libqt6sql6-sqlite libelf1 libjs-chart.js libqt6httpserver6; do
  [[ ", $depends" == *", $lib"* ]] || fail "Depends lacks $lib"
done

root=$work/root
dpkg -x "$deb" "$root"

# Programs: --version, without a display; each one with its manual page and no page without one.
programs=()
for exe in "$root"/usr/bin/*; do
  name=$(basename "$exe")
  programs+=("$name")
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen "$exe" --version 2>&1)
  status=$?
  [ $status -eq 0 ] && [ "$out" = "$name $version" ] ||
    fail "$name --version: status $status, printed '$out'"
  page=$root/usr/share/man/man1/$name.1.gz
  if [ ! -f "$page" ]; then
    fail "$name has no manual page"
  elif ! gzip -dc "$page" | grep -q "^\.TH .* \"Velta Programmer $version\""; then
    fail "$name.1 does not carry version $version"
  fi
done
[ ${#programs[@]} -ge 3 ] || fail "only ${#programs[@]} programs in /usr/bin: ${programs[*]}"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  [ -x "$root/usr/bin/$(basename "$page" .1.gz)" ] || fail "manual page without a program: $page"
done
if [ -x "$root/usr/bin/velta-cli" ]; then
  bash -n "$root/usr/share/bash-completion/completions/velta-cli" ||
    fail "velta-cli has no usable bash completion"
fi

# Desktop entries (the programmer's and the station's): valid, and what they name is in the
# package.
for entry in velta-programmer velta-station; do
  desktop=$root/usr/share/applications/$entry.desktop
  if [ ! -f "$desktop" ]; then
    fail "no desktop entry $entry.desktop"
    continue
  fi
  if desktop-file-validate "$desktop"; then
    exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
    icon=$(sed -n 's/^Icon=//p' "$desktop")
    [ "$exec_name" = "$entry" ] || fail "$entry.desktop starts '$exec_name'"
    [ -x "$root/usr/bin/$exec_name" ] || fail "Exec=$exec_name is not an installed program"
    [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no scalable icon $icon"
    for size in 16 22 24 32 48 64 128 256; do
      png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png
      # Width and height are the big-endian words at bytes 16 and 20 of a PNG.
      dims=$(od -An -tu1 -j16 -N8 "$png" 2>/dev/null | awk '{ print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8 }')
      [ "$dims" = "${size}x${size}" ] || fail "icon ${size}x${size} is '${dims:-missing}'"
    done
  else
    fail "desktop-file-validate $entry.desktop"
  fi
done
grep -qx 'Name=Velta Station' "$root/usr/share/applications/velta-station.desktop" ||
  fail "the station's menu entry is not named Velta Station"

# AppStream metadata: no error (its id is not reverse-DNS, a warning) and this version.
for entry in velta-programmer velta-station; do
  metainfo=$root/usr/share/metainfo/$entry.metainfo.xml
  appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1
  if grep -q '^E:' "$work/appstream.log" || [ ! -f "$metainfo" ]; then
    cat "$work/appstream.log"
    fail "appstreamcli validate $entry"
  fi
  grep -q "<release version=\"$version\" date=\"[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]\"" "$metainfo" ||
    fail "$entry metainfo has no release $version"
done

# Copyright and changelog where Debian wants them; the newest entry is this version.
doc=$root/usr/share/doc/velta-programmer
[ -f "$doc/copyright" ] || fail "no copyright file"
gzip -dc "$doc/changelog.gz" >"$work/changelog" 2>/dev/null || fail "no changelog.gz"
logged=$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>/dev/null)
[ "$logged" = "$version" ] || fail "the changelog's newest entry is '$logged', not $version"

# lintian: no error (warnings are listed, not failed).
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1
  cat "$work/lintian.log"
  if grep -q '^E:' "$work/lintian.log"; then fail "lintian reports errors"; fi
else
  echo "lintian not installed: skipped"
fi

if [ $failures -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "package checks passed"
