# Shared by scripts/demo and scripts/bench: a bench session made of the target simulator on a
# virtual port, an X server without a screen (Xvfb) and the programmer window driven through its
# keyboard. Every process started here is registered and stopped by session_cleanup.
# Source it from bash; it sets no shell options of its own.

VELTA_ROOT=${VELTA_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
VELTA_BUILD=${VELTA_BUILD:-$VELTA_ROOT/build}
VELTA_BIN=$VELTA_BUILD/bin
SESSION_PIDS=()
SESSION_DIR=""

say() { printf '%s\n' "$*"; }
warn() { printf '%s\n' "$*" >&2; }

# The folder for everything of this session: logs, dumps, counters and the runtime folder in
# which the simulator puts its virtual-port link (so the user's own ports are never touched).
session_init() {
  SESSION_DIR=$(mktemp -d "${TMPDIR:-/tmp}/velta-session.XXXXXX")
  chmod 700 "$SESSION_DIR"
  mkdir -m 700 "$SESSION_DIR/runtime"
  export XDG_RUNTIME_DIR=$SESSION_DIR/runtime
}

now_ms() { date +%s%3N; }

# Stops one process: TERM, up to 5 s for it to end, then KILL.
stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

session_forget() {
  local pid=$1 keep=() p
  for p in "${SESSION_PIDS[@]}"; do [ "$p" = "$pid" ] || keep+=("$p"); done
  SESSION_PIDS=("${keep[@]}")
}

# Newest first: the window before the simulator, the simulator before the X server.
session_cleanup() {
  local i child
  for ((i = ${#SESSION_PIDS[@]} - 1; i >= 0; i--)); do
    for child in $(pgrep -P "${SESSION_PIDS[i]}" 2>/dev/null); do stop_pid "$child"; done
    stop_pid "${SESSION_PIDS[i]}"
  done
  SESSION_PIDS=()
  if [ -n "$SESSION_DIR" ] && [ -d "$SESSION_DIR" ]; then
    rm -rf "$SESSION_DIR"
  fi
  SESSION_DIR=""
}

# Waits until a command succeeds, polling every 50 ms for at most $1 seconds.
wait_for() {
  local seconds=$1 deadline
  shift
  deadline=$(($(now_ms) + seconds * 1000))
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# --- target simulator ---------------------------------------------------------------------

# sim_start NAME [simulator options...]: serves one chip on a pseudo-terminal; sets SIM_PID,
# SIM_COM (the COM number), SIM_TTY, SIM_DUMP and SIM_STATS (written when it ends).
# SIM_WRAP, when set, is a command that execs the simulator (e.g. "nice -n -10").
sim_start() {
  local name=$1 out
  shift
  out=$SESSION_DIR/$name.sim.out
  SIM_DUMP=$SESSION_DIR/$name.flash.bin
  SIM_STATS=$SESSION_DIR/$name.stats
  ${SIM_WRAP:-} "$VELTA_BIN/velta-target-sim" --port-index 0 --dump "$SIM_DUMP" --stats "$SIM_STATS" "$@" \
    >"$out" 2>"$SESSION_DIR/$name.sim.err" &
  SIM_PID=$!
  SESSION_PIDS+=("$SIM_PID")
  if ! wait_for 10 sim_announced "$out"; then
    warn "the simulator did not start:"
    sed 's/^/  /' "$SESSION_DIR/$name.sim.err" >&2
    return 1
  fi
  read -r _ SIM_COM SIM_TTY < <(head -n 1 "$out")
}

sim_announced() {
  kill -0 "$SIM_PID" 2>/dev/null || return 2
  head -n 1 "$1" 2>/dev/null | grep -q '^COM [0-9]* '
}

# Ends the simulator so that its dump and counters are complete on disk.
sim_stop() {
  stop_pid "$SIM_PID"
  session_forget "$SIM_PID"
}

# stat_value FILE KEY: one counter of the simulator's key=value file (empty when absent).
stat_value() { sed -n "s/^$2=//p" "$1" | head -n 1; }

# The time the line alone needs for what the simulator counted, in microseconds: 11 bit times
# per byte both ways, the latency once per turn, and the simulated programming and erase time.
wire_bound_us() {
  local stats=$1 baud=$2 latency_ms=$3 to_target to_host turns busy
  to_target=$(stat_value "$stats" bytes_to_target)
  to_host=$(stat_value "$stats" bytes_to_host)
  turns=$(stat_value "$stats" turns)
  busy=$(stat_value "$stats" busy_us)
  awk -v a="${to_target:-0}" -v b="${to_host:-0}" -v t="${turns:-0}" -v u="${busy:-0}" \
    -v baud="$baud" -v lat="$latency_ms" \
    'BEGIN { printf "%.0f", (a + b) * 11 * 1e6 / baud + t * lat * 1000 + u }'
}

# --- the image ------------------------------------------------------------------------------

# The firmware the build embeds: the one given at configure time, else the packed default.
embedded_firmware() {
  local fw=""
  if [ -f "$VELTA_BUILD/CMakeCache.txt" ]; then
    fw=$(sed -n 's/^VELTA_FIRMWARE:[A-Z]*=//p' "$VELTA_BUILD/CMakeCache.txt")
  fi
  [ -n "$fw" ] || fw=$VELTA_ROOT/resources/progkz_dat
  printf '%s\n' "$fw"
}

# image_records OUT: the S3 records the programmer writes, one per line.
image_records() {
  "$VELTA_BIN/velta-pack-image" --records "$(embedded_firmware)" >"$1"
}

# image_binary RECORDS OUT BASE: the image as raw bytes from BASE, gaps as erased flash (0xFF).
image_binary() {
  srec_cat "(" "$1" -fill 0xFF -over "$1" ")" -offset "-$3" -o "$2" -binary \
    2>"$SESSION_DIR/srec_cat.log" || { cat "$SESSION_DIR/srec_cat.log" >&2; return 1; }
}

# flash_matches DUMP RECORDS BASE: the whole flash equals erased flash with the records on it.
flash_matches() {
  local dump=$1 records=$2 base=$3 size expected
  [ -s "$dump" ] || return 1
  size=$(stat -c %s "$dump")
  expected=$SESSION_DIR/expected.bin
  srec_cat "$records" -fill 0xFF "$base" "$((base + size))" -offset "-$base" \
    -o "$expected" -binary 2>"$SESSION_DIR/srec_cat.log" ||
    { cat "$SESSION_DIR/srec_cat.log" >&2; return 1; }
  cmp -s "$dump" "$expected"
}

# record_stats RECORDS: "<records> <data bytes>".
record_stats() {
  awk 'BEGIN { for (i = 0; i < 16; i++) hex[substr("0123456789ABCDEF", i + 1, 1)] = i }
    /^S3/ { n++; c = toupper(substr($0, 3, 2)); b += hex[substr(c, 1, 1)] * 16 + hex[substr(c, 2, 1)] - 5 }
    END { printf "%d %d\n", n, b }' "$1"
}

# --- X server and window --------------------------------------------------------------------

# Starts Xvfb on a free display number and points DISPLAY at it (screen XVFB_SCREEN, default
# 800x600x24).
xvfb_start() {
  local fdfile=$SESSION_DIR/xvfb.display
  : >"$fdfile"
  Xvfb -displayfd 3 -screen 0 "${XVFB_SCREEN:-800x600x24}" -nolisten tcp 3>"$fdfile" \
    >"$SESSION_DIR/xvfb.log" 2>&1 &
  XVFB_PID=$!
  SESSION_PIDS+=("$XVFB_PID")
  if ! wait_for 15 test -s "$fdfile"; then
    warn "Xvfb did not start:"
    sed 's/^/  /' "$SESSION_DIR/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=:$(tr -dc '0-9' <"$fdfile")
}

# app_start NAME [wrapper...]: starts the programmer (through an optional wrapper such as
# /usr/bin/time) with the scripting probe on; sets APP_PID and APP_OUT.
app_start() {
  local name=$1
  shift
  APP_OUT=$SESSION_DIR/$name.app.out
  VELTA_SCRIPT_PROBE=1 "$@" "$VELTA_BIN/velta-programmer" >"$APP_OUT" \
    2>"$SESSION_DIR/$name.app.err" &
  APP_PID=$!
  SESSION_PIDS+=("$APP_PID")
}

app_stop() {
  local child
  # Under a wrapper (/usr/bin/time) the window is its child: end the window, the wrapper follows.
  for child in $(pgrep -P "$APP_PID" 2>/dev/null); do stop_pid "$child"; done
  stop_pid "$APP_PID"
  session_forget "$APP_PID"
}

# probe_last KIND: the newest value the window reported for KIND (status, counter, port, ...).
probe_last() {
  awk -v k="$1" '$1 == "probe" && $3 == k { sub(/^probe [0-9]+ [a-z]+ ?/, ""); v = $0 }
    END { printf "%s", v }' "$APP_OUT"
}

# probe_time KIND VALUE: the time (ms since the epoch) the window first showed VALUE for KIND.
probe_time() {
  awk -v k="$1" -v want="$2" '$1 == "probe" && $3 == k {
      v = $0; sub(/^probe [0-9]+ [a-z]+ ?/, "", v); if (v == want) { print $2; exit } }' "$APP_OUT"
}

# Every error box the window showed, one per line.
probe_messages() {
  awk '$1 == "probe" && $3 == "message" && NF > 3 { sub(/^probe [0-9]+ message /, ""); print }' "$APP_OUT"
}

probe_is() { [ "$(probe_last "$1")" = "$2" ]; }
probe_seen() { [ -n "$(probe_time "$1" "$2")" ]; }
app_alive() { kill -0 "$APP_PID" 2>/dev/null; }

# The programmer's main window on the X server.
app_window() {
  xdotool search --onlyvisible --name '^Velta programmer' 2>/dev/null | head -n 1
}

# app_operate COM BAUD: as an operator: picks "COM <n>" in the port list, the baud rate in its
# list, and presses F5, all with keys sent to the window by the X server.
app_operate() {
  local com=$1 baud=$2 wid i
  wait_for 20 probe_seen shown "" || { warn "the window did not appear"; return 1; }
  wait_for 10 test -n "$(app_window)" || { warn "the window is not on the X server"; return 1; }
  wid=$(app_window)
  xdotool windowfocus --sync "$wid" 2>/dev/null || xdotool windowfocus "$wid"
  # Tab round the window until the port list has the keyboard focus.
  for ((i = 0; i < 16; i++)); do
    wait_for 1 probe_is focus cComNumber && break
    xdotool key --clearmodifiers Tab
  done
  probe_is focus cComNumber || { warn "the port list never got the keyboard focus"; return 1; }
  # Open the list, type the item's text to jump to it, take it with Return.
  xdotool key --clearmodifiers F4
  sleep 0.3
  xdotool type --delay 40 "COM $com"
  xdotool key --clearmodifiers Return
  wait_for 5 probe_is port "COM $com" || {
    warn "could not pick COM $com (the list shows \"$(probe_last port)\")"
    return 1
  }
  if ! probe_is baud "$baud"; then
    xdotool key --clearmodifiers Tab
    wait_for 2 probe_is focus cBaud || { warn "the baud list did not get the focus"; return 1; }
    xdotool key --clearmodifiers F4
    sleep 0.3
    xdotool type --delay 40 "$baud"
    xdotool key --clearmodifiers Return
    wait_for 5 probe_is baud "$baud" || { warn "could not choose $baud baud"; return 1; }
  fi
  xdotool key --clearmodifiers F5
}

# app_wait_end SECONDS: waits until the status shows "Done" or "Error" after a start.
app_finished() {
  app_alive || return 0
  probe_is status Done || probe_is status Error
}
# A run has begun once the status line shows anything but "Idle" (F5 makes it "Connecting").
app_run_started() { [ -n "$(app_run_start)" ]; }
app_run_start() {
  awk '$1 == "probe" && $3 == "status" && $4 != "Idle" { print $2; exit }' "$APP_OUT"
}
app_wait_end() {
  wait_for 10 app_run_started || return 1
  wait_for "$1" app_finished
  probe_is status Done || probe_is status Error
}

# Milliseconds from the start of the run (F5: the status leaves "Idle") to "Done" or "Error".
app_run_ms() {
  local t0 t1
  t0=$(app_run_start)
  t1=$(awk '$1 == "probe" && $3 == "status" && ($4 == "Done" || $4 == "Error") { print $2; exit }' "$APP_OUT")
  [ -n "$t0" ] && [ -n "$t1" ] && echo $((t1 - t0))
}

# The station window showing profile $1, or nothing. Its title is the profile's path (the
# program's name after it is a window manager's addition, absent under a bare Xvfb), so the
# window is found by the profile's file name.
station_window() {
  local name
  name=$(basename "$1" | sed 's/[.*^$+?(){}|]/[&]/g')
  xdotool search --onlyvisible --name "$name" 2>/dev/null | head -n 1
}

# One simulator a station slot: $1 of them with the further arguments (after $3) and their own
# --port-index, output in $2/sim-K.out and .err. Their pids go to the caller's `sims` and
# SESSION_PIDS, their terminals to the caller's `ttys`; false (with a note naming $3, the run)
# when one does not start.
slot_sims_start() { # slots dir who [velta-target-sim options...]
  local slots=$1 dir=$2 who=$3 k
  shift 3
  for ((k = 0; k < slots; k++)); do
    ${SIM_WRAP:-} "$VELTA_BIN/velta-target-sim" "$@" --port-index "$k" \
      >"$dir/sim-$k.out" 2>"$dir/sim-$k.err" &
    sims+=($!)
    SESSION_PIDS+=($!)
  done
  for ((k = 0; k < slots; k++)); do
    SIM_PID=${sims[k]}
    wait_for 10 sim_announced "$dir/sim-$k.out" || { note "$who: simulator $k did not start"; return 1; }
    ttys+=("$(awk '{ print $3; exit }' "$dir/sim-$k.out")")
  done
}

# Continuous mode on a station: a slot whose probe line (in file $2) shows done or error gets a
# new board (SIGUSR2 to its simulator, sims[slot - 1] of the caller); one left showing it (a
# state change the probe did not show) gets one again after 10 s. Runs while the station ($1)
# lives, until now_ms reaches $3, and while the command in the further arguments, if any,
# succeeds.
station_feed_boards() { # station_pid probe_file deadline_ms [command...]
  local pid=$1 out=$2 deadline=$3 line slot state now tailfd tail_pid
  shift 3
  local -A last_state=() swapped_at=()
  exec {tailfd}< <(tail -n +1 -F "$out" 2>/dev/null)
  tail_pid=$!
  while kill -0 "$pid" 2>/dev/null && [ "$(now_ms)" -lt "$deadline" ] && { [ $# -eq 0 ] || "$@"; }; do
    if read -r -t 2 -u "$tailfd" line && [[ $line =~ ^probe\ [0-9]+\ slot\ ([0-9]+)\ ([a-z]+) ]]; then
      slot=${BASH_REMATCH[1]} state=${BASH_REMATCH[2]}
      last_state[$slot]=$state
      if [ "$state" = done ] || [ "$state" = error ]; then
        kill -USR2 "${sims[slot - 1]}" 2>/dev/null
        swapped_at[$slot]=$(now_ms)
      fi
    fi
    now=$(now_ms)
    for slot in "${!last_state[@]}"; do
      state=${last_state[$slot]}
      if { [ "$state" = done ] || [ "$state" = error ]; } && [ $((now - ${swapped_at[$slot]:-0})) -gt 10000 ]; then
        kill -USR2 "${sims[slot - 1]}" 2>/dev/null
        swapped_at[$slot]=$now
      fi
    done
  done
  kill "$tail_pid" 2>/dev/null
  exec {tailfd}<&-
}
