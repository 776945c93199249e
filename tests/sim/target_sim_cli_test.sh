#!/usr/bin/env bash
# velta-target-sim as a program: options, its first line, the virtual port link, signals.
# Usage: target_sim_cli_test.sh <velta-target-sim>
set -euo pipefail

sim=$1
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
dir=$XDG_RUNTIME_DIR/velta
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# start NAME ARGS...: runs a simulator in the background; sets PID, COM and TTY.
start() {
  local name=$1
  shift
  "$sim" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  PID=$!
  pids+=("$PID")
  for _ in $(seq 100); do
    [ -s "$work/$name.out" ] && break
    kill -0 "$PID" 2>/dev/null || return 1
    sleep 0.05
  done
  read -r _ COM TTY <"$work/$name.out"
}

# Bad options: non-zero exit, one line on stderr, nothing on stdout.
for args in "--chip 9999" "--baud fast" "--baud -5" "--port-index 24" "--latency-ms -1" \
  "--option-word 12" "--chip 0460 --option-word XYZ" "--id-bytes 041" "--stuck-cell 0x0800000G" \
  "--drop-rx-fraction 1.5" "--frobnicate" "--baud" "stray" "--uid 00112233" \
  "--uid 00112233445566778899AABG" "--chip 011103 --uid 00112233445566778899AABB"; do
  # shellcheck disable=SC2086
  if "$sim" $args >"$work/bad.out" 2>"$work/bad.err"; then fail "accepted: $args"; fi
  [ "$(wc -l <"$work/bad.err")" = 1 ] || fail "not one line of error for '$args': $(cat "$work/bad.err")"
  [ ! -s "$work/bad.out" ] || fail "output on stdout for '$args'"
  grep -q '^velta-target-sim: ' "$work/bad.err" || fail "error does not name the program"
done
"$sim" --help | grep -q -- '--port-index' || fail "--help lists no options"

# First line, link, and a live port that another simulator cannot take.
start a --port-index 0 --dump "$work/a.bin" --stats "$work/a.txt" \
  --uid 00112233445566778899AABB || fail "simulator a did not start"
head -n 1 "$work/a.out" | grep -Eq '^COM 1001 /dev/pts/[0-9]+$' || fail "first line: $(head -n 1 "$work/a.out")"
[ "$(readlink "$dir/ttyV0")" = "$TTY" ] || fail "ttyV0 does not lead to $TTY"
[ "$(stat -c %a "$dir")" = 700 ] || fail "port folder is not 0700"
a_pid=$PID a_tty=$TTY
if "$sim" --port-index 0 >"$work/b.out" 2>"$work/b.err"; then fail "took a live port"; fi
grep -q 'in use' "$work/b.err" || fail "no 'in use' error: $(cat "$work/b.err")"
start c --stats "$work/c.txt" || fail "simulator c did not start"
[ "$COM" = 1002 ] || fail "the first free port should be COM 1002, got $COM"
c_pid=$PID

# A link made by someone else that leads to a live terminal is left alone.
ln -s "$a_tty" "$dir/ttyV5"
if "$sim" --port-index 5 >/dev/null 2>&1; then fail "replaced a foreign live link"; fi
[ "$(readlink "$dir/ttyV5")" = "$a_tty" ] || fail "foreign link changed"

# A dead simulator's link is stale and may be taken over.
sh -c 'exit 0' &
dead=$!
wait "$dead"
ln -s /dev/pts/999999 "$dir/ttyV7"
echo "$dead" >"$dir/ttyV7.pid"
start d --port-index 7 || fail "stale port 7 not taken over: $(cat "$work/d.err")"
[ "$(readlink "$dir/ttyV7")" = "$TTY" ] || fail "stale link not replaced"
kill -TERM "$PID"
wait "$PID" || fail "simulator d exited with $?"

# SIGUSR1 writes dump and counters while serving; SIGTERM ends cleanly and removes the link.
kill -USR1 "$a_pid"
for _ in $(seq 100); do [ -s "$work/a.txt" ] && break; sleep 0.05; done
grep -q '^bytes_to_target=' "$work/a.txt" || fail "no counters after SIGUSR1"
[ "$(stat -c %s "$work/a.bin")" = 131072 ] || fail "dump is not the 128 KiB flash"
for p in "$a_pid" "$c_pid"; do
  kill -TERM "$p"
  wait "$p" || fail "simulator exited with $? on SIGTERM"
done
[ ! -e "$dir/ttyV0" ] && [ ! -e "$dir/ttyV0.pid" ] || fail "ttyV0 left behind"
[ ! -e "$dir/ttyV1" ] || fail "ttyV1 left behind"
# The unique ID: as given, or a random one of 24 hex digits.
grep -qx 'uid=00112233445566778899aabb' "$work/a.txt" || fail "uid of a: $(grep uid= "$work/a.txt")"
grep -Eqx 'uid=[0-9a-f]{24}' "$work/c.txt" || fail "uid of c: $(grep uid= "$work/c.txt")"
for key in bytes_to_target bytes_to_host turns resets nacks busy_us wire_bound_us; do
  grep -q "^$key=" "$work/a.txt" || fail "counter $key missing"
done
echo PASS
