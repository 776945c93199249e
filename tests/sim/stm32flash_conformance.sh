#!/usr/bin/env bash
# Runs stm32flash, a host tool written elsewhere, against velta-target-sim on its pseudo-terminal
# and checks the simulated flash afterwards.
# Usage: stm32flash_conformance.sh <velta-target-sim> <case>
#   write43   0x43 chip (F1): write + verify a random image, dump equals it
#   write44   0x44 chip (G0): the same, then a second session reads it back
#   rdp       protected chip: reads are refused; -k unprotects; then write + verify
#   stuck     a flash cell with a stuck bit: the write is ACKed, the tool's verify must fail
#   timed     0x43 chip at 115200 baud with the chip's own busy times; prints the wall time and
#             the wire bound of the counters (a figure to read, not a pass condition)
set -euo pipefail

sim=$1
case_name=$2
command -v stm32flash >/dev/null || { echo "SKIP: stm32flash is not installed"; exit 77; }

work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run  # a port folder of our own: tests may run side by side
mkdir -m 700 "$XDG_RUNTIME_DIR"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

start_sim() {
  "$sim" --dump "$work/flash.bin" --stats "$work/stats.txt" "$@" >"$work/sim.out" 2>"$work/sim.err" &
  pid=$!
  for _ in $(seq 100); do
    [ -s "$work/sim.out" ] && break
    kill -0 "$pid" 2>/dev/null || fail "simulator did not start: $(cat "$work/sim.err")"
    sleep 0.05
  done
  read -r _ com tty <"$work/sim.out" || fail "simulator announced nothing"
  echo "simulator on COM $com ($tty)"
}

stop_sim() {
  kill -TERM "$pid"
  wait "$pid" || fail "simulator exited with $?"
  pid=""
}

host() { # stm32flash arguments...; the log is kept in $work/host.log
  if ! timeout 300 stm32flash -m 8n1 "$@" "$tty" >"$work/host.log" 2>&1; then
    tr '\r' '\n' <"$work/host.log" | tail -n 20 >&2
    fail "stm32flash $* failed"
  fi
}

make_image() { head -c "$1" /dev/urandom >"$work/image.bin"; }

# The dump starts with the image; everything after it is still erased.
check_dump() {
  local n
  n=$(stat -c %s "$work/image.bin")
  cmp -n "$n" "$work/image.bin" "$work/flash.bin" || fail "flash differs from the image"
  [ "$(tail -c +"$((n + 1))" "$work/flash.bin" | tr -d '\377' | wc -c)" = 0 ] ||
    fail "flash holds data past the image"
  echo "dump equals the $n-byte image"
}

stat_value() { sed -n "s/^$1=//p" "$work/stats.txt"; }

case $case_name in
  write43)
    make_image 24001
    start_sim --chip 0410 --baud 0 --busy-scale 0
    host -w "$work/image.bin" -v -S 0x08000000
    stop_sim
    check_dump
    [ "$(stat_value cmd_43)" -ge 1 ] || fail "no Erase (0x43) seen"
    ;;
  write44)
    make_image 30000
    start_sim --chip 0460 --baud 0 --busy-scale 0
    host -w "$work/image.bin" -v -S 0x08000000
    # A new session on a chip that is still synchronised: the tool's 0x7F must get its NACK.
    host -r "$work/readback.bin" -S 0x08000000:30000
    stop_sim
    check_dump
    cmp "$work/image.bin" "$work/readback.bin" || fail "read-back differs"
    [ "$(stat_value cmd_44)" -ge 1 ] || fail "no Extended Erase (0x44) seen"
    [ "$(stat_value nacks)" -ge 1 ] || fail "the second session's sync was not NACKed"
    ;;
  rdp)
    make_image 20480
    start_sim --chip 0410 --rdp --baud 0 --busy-scale 0
    if timeout 60 stm32flash -m 8n1 -r "$work/readback.bin" -S 0x08000000:256 "$tty" \
      >"$work/host.log" 2>&1; then
      fail "a protected chip gave its flash away"
    fi
    host -k
    host -w "$work/image.bin" -v -S 0x08000000
    stop_sim
    check_dump
    [ "$(stat_value cmd_92)" = 1 ] || fail "no Readout Unprotect (0x92) seen"
    ;;
  stuck)
    make_image 20000
    printf '\x00' | dd of="$work/image.bin" bs=1 seek=4660 conv=notrunc status=none
    start_sim --chip 0460 --baud 0 --busy-scale 0 --stuck-cell 0x08001234:01
    if timeout 120 stm32flash -m 8n1 -w "$work/image.bin" -v -S 0x08000000 "$tty" \
      >"$work/host.log" 2>&1; then
      fail "verify passed over a stuck bit"
    fi
    grep -q '0x08001234' "$work/host.log" || fail "the tool did not name the stuck address"
    stop_sim
    [ "$(od -An -tx1 -j $((0x1234)) -N1 "$work/flash.bin" | tr -d ' ')" = 01 ] ||
      fail "the stuck bit changed"
    ;;
  timed)
    make_image 24000
    start_sim --chip 0410 --baud 115200
    t0=$(date +%s%N)
    host -b 115200 -w "$work/image.bin" -v -S 0x08000000
    t1=$(date +%s%N)
    stop_sim
    check_dump
    wall_ms=$(((t1 - t0) / 1000000))
    bound_ms=$(($(stat_value wire_bound_us) / 1000))
    echo "wall_ms=$wall_ms wire_bound_ms=$bound_ms late_max_us=$(stat_value late_max_us)" \
      "late_mean_us=$(stat_value late_mean_us)"
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
echo "PASS"
