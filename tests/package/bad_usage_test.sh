#!/usr/bin/env bash
# Every program refuses an unknown option or a bad value before doing anything: exit status 2,
# nothing on standard output, and a message on standard error that names the option. The
# window programs run on Qt's offscreen platform, and once with no display at all.
#
#   bad_usage_test.sh BIN_DIR
set -uo pipefail
bin=$1
export QT_QPA_PLATFORM=offscreen
work=$(mktemp -d "${TMPDIR:-/tmp}/velta-bad-usage.XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
mkdir -m 700 "$XDG_RUNTIME_DIR"
failures=0

# refuse NAMED PROGRAM ARGS...: PROGRAM ARGS... exits 2 with a message naming NAMED.
refuse() {
  local named=$1 program=$2 status
  shift 2
  timeout 60 "$bin/$program" "$@" >"$work/out" 2>"$work/err"
  status=$?
  if [ "$status" != 2 ] || [ -s "$work/out" ] || ! grep -q -e "^$program: .*$named" "$work/err"; then
    printf "FAIL: %s %s\n  status %s, stdout '%s', stderr '%s'\n" "$program" "$*" "$status" \
      "$(cat "$work/out")" "$(cat "$work/err")"
    failures=$((failures + 1))
  fi
}

for program in velta-programmer velta-station velta-cli velta-target-sim velta-pack-image; do
  refuse --bogus-flag "$program" --bogus-flag
done
# A misspelt option with its value: no window opens, no shift runs without its log.
refuse --lgo velta-programmer --lgo "sqlite:$work/line.db"
refuse --log velta-programmer --log "nosuch:$work/line.db"
refuse --no-log velta-station --log "sqlite:$work/line.db" --no-log
refuse --baud velta-cli program --baud fast /dev/null
refuse --baud velta-target-sim --baud fast
refuse --base velta-pack-image --base 0x1G in.s19 out.dat

# The window programs read their command line before they open a display: with none to open
# (over ssh), a bad word is still refused with its name, not with Qt's abort. Qt's own options
# stay Qt's.
(
  unset DISPLAY WAYLAND_DISPLAY
  export QT_QPA_PLATFORM=xcb
  for program in velta-programmer velta-station; do
    refuse --lgo "$program" --lgo x
    refuse --bogus-flag "$program" -platform offscreen --bogus-flag
  done
  refuse --no-log velta-station --platform offscreen --log "sqlite:$work/line.db" --no-log
  [ "$failures" = 0 ]
) || failures=$((failures + 1))

[ "$failures" = 0 ] || exit 1
echo PASS
