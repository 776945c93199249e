# A shift in one process, for scripts/bench --soak: many simulated ports programmed over and
# over by one `velta-cli program --repeat` (and the window in its own loop), with the process's
# memory, open descriptors and threads sampled every minute, and the production log checked at
# the end (one row per board, no run id or serial number twice). Sourced by scripts/bench after
# session.sh; uses its say/warn/note, SIM_WRAP, SESSION_DIR and SESSION_PIDS.

SOAK_SAMPLE_S=${SOAK_SAMPLE_S:-60}
SOAK_WARMUP_SAMPLES=${SOAK_WARMUP_SAMPLES:-2} # samples before the reference one
SOAK_ROWS=()                                  # table rows, filled by soak_cli and soak_window

# soak_sample PID: "rss_kb descriptors threads" of a running process.
soak_sample() {
  local pid=$1 rss threads fds
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
  fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  [ -n "$rss" ] && echo "$rss $fds $threads"
}

# soak_record PID FILE COUNT_CMD T0: appends "seconds rss_kb fds threads boards" to FILE;
# COUNT_CMD prints the boards finished so far, T0 is the start in ms.
soak_record() {
  local s
  s=$(soak_sample "$1") || return 1
  echo "$((($(now_ms) - $4) / 1000)) $s $($3)" >>"$2"
}

# soak_sampler PID FILE COUNT_CMD T0: soak_record every SOAK_SAMPLE_S seconds while PID lives.
soak_sampler() {
  while soak_record "$@"; do sleep "$SOAK_SAMPLE_S"; done
}

# soak_check_log DB: "rows duplicate_ids duplicate_serials" of a SQLite production log.
soak_check_log() {
  sqlite3 -batch "$1" "
    SELECT (SELECT COUNT(*) FROM programming_runs),
           (SELECT COUNT(*) FROM (SELECT id FROM programming_runs GROUP BY id HAVING COUNT(*) > 1)),
           (SELECT COUNT(*) FROM (SELECT serial FROM serial_numbers GROUP BY serial HAVING COUNT(*) > 1))
         + (SELECT COUNT(*) FROM (SELECT serial FROM programming_runs WHERE serial IS NOT NULL
                                  GROUP BY serial HAVING COUNT(*) > 1));" | tr '|' ' '
}

# soak_row NAME PORTS SAMPLES BOARDS DONE ROWS DUP_IDS DUP_SERIALS: one line of the soak table
# from a samples file; the reference is the first sample after the warm-up.
soak_row() {
  local name=$1 ports=$2 samples=$3 boards=$4 done_n=$5 rows=$6 dup_ids=$7 dup_serials=$8
  awk -v name="$name" -v ports="$ports" -v boards="$boards" -v done_n="$done_n" -v rows="$rows" \
    -v dids="$dup_ids" -v dser="$dup_serials" -v warm="$SOAK_WARMUP_SAMPLES" '
    { m[NR] = $1; r[NR] = $2; f[NR] = $3; t[NR] = $4 }
    function pct(a, b) { return b ? 100 * (a - b) / b : 0 }
    END {
      first = (NR > warm) ? warm + 1 : 1
      flat = (pct(r[NR], r[first]) <= 5 && pct(f[NR], f[first]) <= 5) ? "met" : "missed"
      logged = (rows == boards && dids == 0 && dser == 0) ? "met" : "missed"
      printf "| %s | %s | %.0f min | %s (%s done) | %.1f / %.1f MiB (%+.1f %%) | %d / %d | %d / %d | %s | %s | %s | %s, %s |\n",
        name, ports, m[NR] / 60, boards, done_n, r[first] / 1024, r[NR] / 1024, pct(r[NR], r[first]),
        f[first], f[NR], t[first], t[NR], rows, dids, dser, flat, logged
    }' "$samples"
}

# soak_cli PORTS BOARDS MAX_MINUTES: PORTS simulators, one velta-cli --repeat, a board swap after
# every result, until every port has BOARDS boards or MAX_MINUTES have passed.
soak_cli() {
  local ports=$1 boards=$2 max_min=$3 dir=$SESSION_DIR/soak-cli k ttys=() sims=() swap_ms=1500
  mkdir -p "$dir"
  head -c 4096 /dev/urandom >"$dir/image.bin"  # a small image: 4 KiB of random bytes
  for ((k = 0; k < ports; k++)); do
    ${SIM_WRAP:-} "$VELTA_BIN/velta-target-sim" --chip 0410 --baud 921600 --latency-ms 0 \
      --busy-scale 0.1 --swap-ms "$swap_ms" --port-index "$k" \
      >"$dir/sim-$k.out" 2>"$dir/sim-$k.err" &
    sims+=($!)
    SESSION_PIDS+=($!)
  done
  for ((k = 0; k < ports; k++)); do
    SIM_PID=${sims[k]}
    wait_for 10 sim_announced "$dir/sim-$k.out" || { note "soak: simulator $k did not start"; return 1; }
    ttys+=("$(awk '{ print $3; exit }' "$dir/sim-$k.out")")
  done
  declare -A sim_of count
  for ((k = 0; k < ports; k++)); do sim_of[${ttys[k]}]=${sims[k]}; count[${ttys[k]}]=0; done

  say "== soak: $ports ports in one velta-cli --repeat, $boards boards per port (at most $max_min min)"
  : >"$dir/cli.json"
  "$VELTA_BIN/velta-cli" program --json --repeat --image "$dir/image.bin" --base 0x08000000 \
    --baud 921600 --record-size 256 --log "sqlite:$dir/soak.db" --serial-at 0x08002000 \
    "${ttys[@]}" >"$dir/cli.json" 2>"$dir/cli.err" &
  local cli=$!
  SESSION_PIDS+=("$cli")
  soak_cli_count() { grep -c '"event":"result"' "$dir/cli.json"; }
  local t0
  t0=$(now_ms)
  soak_sampler "$cli" "$dir/samples" soak_cli_count "$t0" &
  local sampler=$!
  SESSION_PIDS+=("$sampler")

  # Each result swaps that port's board, as an operator takes the programmed board out.
  local deadline=$(($(now_ms) + max_min * 60000)) line port least t
  local -i results=0
  exec {tailfd}< <(tail -n +1 -F "$dir/cli.json" 2>/dev/null)
  local tail_pid=$!
  while kill -0 "$cli" 2>/dev/null && [ "$(now_ms)" -lt "$deadline" ]; do
    read -r -t 5 -u "$tailfd" line || continue
    [[ $line == *'"event":"result"'* ]] || continue
    [[ $line =~ \"port\":\"([^\"]*)\" ]] || continue
    port=${BASH_REMATCH[1]}
    count[$port]=$((count[$port] + 1))
    results+=1
    kill -USR2 "${sim_of[$port]}" 2>/dev/null
    least=$boards
    for t in "${ttys[@]}"; do [ "${count[$t]}" -lt "$least" ] && least=${count[$t]}; done
    [ $((results % 500)) -eq 0 ] && say "   $results boards, fewest on a port: $least"
    [ "$least" -ge "$boards" ] && break
  done
  kill "$tail_pid" 2>/dev/null
  exec {tailfd}<&-
  # The last sample, then Ctrl+C: velta-cli ends the runs under way and prints its totals.
  stop_pid "$sampler"
  session_forget "$sampler"
  soak_record "$cli" "$dir/samples" soak_cli_count "$t0"
  kill -INT "$cli" 2>/dev/null
  wait "$cli"
  session_forget "$cli"
  for k in "${sims[@]}"; do stop_pid "$k"; session_forget "$k"; done
  local total done_n rows dids dser
  total=$(soak_cli_count)
  done_n=$(grep -c '"event":"result".*"result":"done"' "$dir/cli.json")
  read -r rows dids dser < <(soak_check_log "$dir/soak.db")
  SOAK_ROWS+=("$(soak_row "velta-cli --repeat" "$ports" "$dir/samples" "$total" "$done_n" "$rows" "$dids" "$dser")")
  say "   samples (seconds rss_kb fds threads boards):"
  sed 's/^/     /' "$dir/samples"
  cp "$dir/samples" "$VELTA_BUILD/soak-cli.samples" 2>/dev/null
  grep -v '^velta-cli: .*low-latency' "$dir/cli.err" | head -n 5 | sed 's/^/   stderr: /'
}

# soak_window MINUTES: the window against one simulator, F5 after every board swap.
soak_window() {
  local minutes=$1 dir=$SESSION_DIR/soak-window swap_ms=1500
  mkdir -p "$dir"
  command -v xdotool >/dev/null && command -v Xvfb >/dev/null ||
    { note "soak: no Xvfb or xdotool, the window soak is skipped"; return 1; }
  [ -n "${DISPLAY:-}" ] || xvfb_start || return 1
  sim_start soak-window --chip 0410 --baud 921600 --latency-ms 0 --busy-scale 0.1 \
    --swap-ms "$swap_ms" || return 1
  say "== soak: the window in its own loop for $minutes min"
  VELTA_SCRIPT_PROBE=1 "$VELTA_BIN/velta-programmer" --log "sqlite:$dir/soak.db" \
    >"$dir/app.out" 2>"$dir/app.err" &
  APP_PID=$!
  APP_OUT=$dir/app.out
  SESSION_PIDS+=("$APP_PID")
  app_operate "$SIM_COM" 921600 || { note "soak: could not operate the window"; return 1; }
  soak_window_count() { grep -cE '^probe [0-9]+ status (Done|Error)$' "$APP_OUT"; }
  soak_window_more() { [ "$(soak_window_count)" -gt "$1" ]; }
  local t0
  t0=$(now_ms)
  soak_sampler "$APP_PID" "$dir/samples" soak_window_count "$t0" &
  local sampler=$!
  SESSION_PIDS+=("$sampler")
  local deadline=$(($(now_ms) + minutes * 60000)) seen=0
  while app_alive && [ "$(now_ms)" -lt "$deadline" ]; do
    # Each finished board is swapped for a blank one and F5 starts the next run.
    wait_for 60 soak_window_more "$seen" || { note "soak: the window stopped finishing runs"; break; }
    seen=$(soak_window_count)
    kill -USR2 "$SIM_PID"
    sleep "$(awk -v ms="$swap_ms" 'BEGIN { print ms / 1000 + 0.2 }')"
    xdotool key --clearmodifiers F5
  done
  wait_for 60 soak_window_more "$seen" && seen=$(soak_window_count)
  stop_pid "$sampler"
  session_forget "$sampler"
  soak_record "$APP_PID" "$dir/samples" soak_window_count "$t0"
  app_stop
  sim_stop
  local done_n rows dids dser
  done_n=$(grep -cE '^probe [0-9]+ status Done$' "$APP_OUT")
  read -r rows dids dser < <(soak_check_log "$dir/soak.db")
  SOAK_ROWS+=("$(soak_row "velta-programmer (window)" 1 "$dir/samples" "$seen" "$done_n" "$rows" "$dids" "$dser")")
  say "   samples (seconds rss_kb fds threads boards):"
  sed 's/^/     /' "$dir/samples"
}

# soak_station SLOTS MINUTES: the station window with SLOTS simulated slots in continuous mode
# (serial numbers, a log of its own), a board swap whenever a slot shows done or error.
soak_station() {
  local slots=$1 minutes=$2 dir=$SESSION_DIR/soak-station k sims=() ttys=() swap_ms=1500
  mkdir -p "$dir"
  command -v xdotool >/dev/null && command -v Xvfb >/dev/null ||
    { note "soak: no Xvfb or xdotool, the station soak is skipped"; return 1; }
  [ -n "${DISPLAY:-}" ] || xvfb_start || return 1
  head -c 4096 /dev/urandom >"$dir/image.bin"
  slot_sims_start "$slots" "$dir" soak --chip 0410 --baud 921600 --latency-ms 0 \
    --busy-scale 0.1 --swap-ms "$swap_ms" || return 1
  {
    printf '[station]\nrecord-size=256\nrepeat=true\nbaud=921600\n'
    printf 'image=%s\nbase=0x08000000\nlog=sqlite:%s\nserial-at=0x08002000\n[slots]\n' \
      "$dir/image.bin" "$dir/soak.db"
    for ((k = 0; k < slots; k++)); do printf '%d=%s\n' $((k + 1)) "${ttys[k]}"; done
  } >"$dir/station.ini"
  say "== soak: the station window with $slots slots in continuous mode for $minutes min"
  local out=$dir/station.out pid wid
  VELTA_SCRIPT_PROBE=1 "$VELTA_BIN/velta-station" --profile "$dir/station.ini" >"$out" \
    2>"$dir/station.err" &
  pid=$!
  SESSION_PIDS+=("$pid")
  wait_for 30 grep -q '^probe [0-9]* shown' "$out" &&
    wait_for 10 test -n "$(station_window "$dir/station.ini")" ||
    { note "soak: the station window did not appear"; return 1; }
  wid=$(station_window "$dir/station.ini")
  xdotool windowfocus --sync "$wid" 2>/dev/null || xdotool windowfocus "$wid"
  xdotool key --clearmodifiers F5
  if ! wait_for 5 grep -q '^probe [0-9]* slot [0-9]* working' "$out"; then
    xdotool windowfocus --sync "$wid" 2>/dev/null
    xdotool key --clearmodifiers F5
  fi
  # A board is a slot going from working to done or error. A fast board can go from waiting to
  # done between two refreshes of the window; that counts too until continuous mode ends (line
  # f6_line of the output), when a slot that was waiting shows its last result again: no board.
  local f6_line=0
  soak_station_count() {
    awk -v want="${1:-done|error}" -v f6="$f6_line" '$1 == "probe" && $3 == "slot" {
        s = $5; sub(/:$/, "", s)
        from = prev[$4]
        if (s ~ "^(" want ")$" && (from == "working" || (from == "waiting" && (f6 == 0 || NR <= f6))))
          n++
        prev[$4] = s
      } END { print n + 0 }' "$out"
  }
  local t0
  t0=$(now_ms)
  soak_sampler "$pid" "$dir/samples" soak_station_count "$t0" &
  local sampler=$!
  SESSION_PIDS+=("$sampler")

  station_feed_boards "$pid" "$out" $(($(now_ms) + minutes * 60000))
  stop_pid "$sampler"
  session_forget "$sampler"
  soak_record "$pid" "$dir/samples" soak_station_count "$t0"
  # F6 ends continuous mode: the slots finish their boards and stop.
  f6_line=$(wc -l <"$out")
  xdotool key --clearmodifiers F6
  sleep 5
  xdotool key --clearmodifiers ctrl+q
  wait_for 30 bash -c "! kill -0 $pid 2>/dev/null"
  stop_pid "$pid"
  session_forget "$pid"
  for k in "${sims[@]}"; do stop_pid "$k"; session_forget "$k"; done
  local total done_n rows dids dser
  total=$(soak_station_count)
  done_n=$(soak_station_count done)
  read -r rows dids dser < <(soak_check_log "$dir/soak.db")
  SOAK_ROWS+=("$(soak_row "velta-station (continuous)" "$slots" "$dir/samples" "$total" "$done_n" "$rows" "$dids" "$dser")")
  say "   samples (seconds rss_kb fds threads boards):"
  sed 's/^/     /' "$dir/samples"
  head -n 5 "$dir/station.err" | sed 's/^/   stderr: /'
}

soak_section() {
  echo "## Shift soak"
  echo
  echo "\`scripts/bench --soak\`: one \`velta-cli program --repeat --json\` process programs a" \
    "4 KiB image (256-byte records, serial numbers with \`--serial-at\` from a SQLite log of its" \
    "own) into simulated STM32F10x MD boards at 921600 baud with no adapter latency; every" \
    "result line makes the script swap that port's board (\`kill -USR2\`, \`--swap-ms 1500\`)," \
    "as an operator does. The window runs the same loop on one port (built-in image, F5 through" \
    "xdotool under Xvfb), and the station window in continuous mode on 16 slots (the same image" \
    "and log settings through its profile; a swap whenever a slot shows done or error). RSS, open descriptors (/proc/PID/fd) and threads are sampled every" \
    "minute; \"first\" is the sample after $SOAK_WARMUP_SAMPLES minutes of warm-up, \"last\" the" \
    "one at the end. Rows are the log's rows; duplicates count run ids and serial numbers seen" \
    "twice. Goals: RSS and descriptors within 5 % of the first; rows = boards, no duplicate."
  echo
  echo "| Program | Ports | Time | Boards | RSS first / last | Descriptors first / last | Threads first / last | Rows | Duplicate run ids | Duplicate serials | Goals (flat, logged) |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  local r name
  # Parts left out of this run keep their row from the table in $1 (when given).
  if [ -n "${1:-}" ] && [ -f "$1" ]; then
    while IFS= read -r r; do
      name=$(cut -d'|' -f2 <<<"$r")
      printf '%s\n' "${SOAK_ROWS[@]}" | cut -d'|' -f2 | grep -qxF -- "$name" || echo "$r"
    done < <(awk '/^## Shift soak/ { p = 1; next } p && /^## / { p = 0 } p && /^\| velta-/' "$1")
  fi
  for r in "${SOAK_ROWS[@]}"; do echo "$r"; done
}
