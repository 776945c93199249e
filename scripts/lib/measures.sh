# Two measurements of scripts/bench, each run alone with its option: the station window with its
# statistics view open (--station-stats) and the production report on large logs
# (--report-only). Sourced by scripts/bench, which defines say, note, have, median, now_ms,
# wait_for, stop_pid, session_forget, SESSION_DIR, VELTA_BIN and SIM_WRAP.

# --- the station's statistics view ------------------------------------------------------------
# velta-station on Xvfb with N slots in continuous mode (the profile's repeat=true; record size
# 256, no log), each slot on its own simulated STM32F10x MD (115200 baud, 1 ms latency per turn,
# the built-in image) that swaps its board (kill -USR2, 1.5 s without a board) whenever its slot
# shows done or error, as an operator does. The statistics view is opened with F7 before F5 and
# stays open: the window reports it shown (VELTA_SCRIPT_PROBE), and how often it painted and the
# longest stall of its event loop when it closes (VELTA_STATION_STALL). Once every slot has had
# BOARDS boards, F6 ends continuous mode and the slots finish.
stats_slots="" stats_rows=() stats_scrapes=""


stats_measure() { # slots boards_per_slot open|closed: sets STATS_ROW
  local slots=$1 per=$2 view=$3 dir=$SESSION_DIR/station-stats-$3 k sims=() ttys=()
  local stats_boards_done="" stats_cpu="" stats_stall="" stats_paints="" stats_wall="" stats_shown=no
  mkdir -p "$dir"
  stats_slots=$slots
  slot_sims_start "$slots" "$dir" stats --chip 0410 --baud 115200 --latency-ms 1 --swap-ms 1500 ||
    return 1
  # "scraped": the view closed, and /metrics asked for every second while the slots work.
  local metrics_port=$((19100 + RANDOM % 800)) scraper=""
  {
    printf '[station]\nrecord-size=256\nno-log=true\nrepeat=true\n'
    [ "$view" != scraped ] || printf 'metrics=127.0.0.1:%d\n' "$metrics_port"
    printf '[slots]\n'
    for ((k = 0; k < slots; k++)); do printf '%d=%s\n' $((k + 1)) "${ttys[k]}"; done
  } >"$dir/station.ini"
  say "== the station with $slots slots in continuous mode, the statistics view $view, $per boards a slot"
  local out=$dir/station.out pid wid t0 t1
  VELTA_SCRIPT_PROBE=1 VELTA_STATION_STALL=1 /usr/bin/time -f '%U %S %M' -o "$dir/station.time" \
    "$VELTA_BIN/velta-station" --profile "$dir/station.ini" >"$out" 2>"$dir/station.err" &
  pid=$!
  SESSION_PIDS+=("$pid")
  wait_for 30 grep -q '^probe [0-9]* shown' "$out" &&
    wait_for 10 test -n "$(station_window "$dir/station.ini")" ||
    { note "stats: the station window did not appear: $(tail -n 3 "$dir/station.err" | tr '\n' ' ')"; return 1; }
  wid=$(station_window "$dir/station.ini")
  xdotool windowfocus --sync "$wid" 2>/dev/null || xdotool windowfocus "$wid"
  if [ "$view" = open ]; then
    xdotool key --clearmodifiers F7
    if ! wait_for 5 grep -q '^probe [0-9]* statistics shown' "$out"; then
      xdotool windowfocus --sync "$wid" 2>/dev/null
      xdotool key --clearmodifiers F7
      wait_for 5 grep -q '^probe [0-9]* statistics shown' "$out" || note "stats: F7 did not open the statistics view"
    fi
    # The view is a window of its own: the main window takes the keys again.
    xdotool windowfocus --sync "$wid" 2>/dev/null || xdotool windowfocus "$wid"
  fi
  t0=$(now_ms)
  xdotool key --clearmodifiers F5
  if ! wait_for 5 grep -q '^probe [0-9]* slot [0-9]* working' "$out"; then
    xdotool windowfocus --sync "$wid" 2>/dev/null
    xdotool key --clearmodifiers F5
  fi
  if [ "$view" = scraped ]; then
    : >"$dir/scrapes"
    # One curl for all the scrapes, one a second on a kept connection as Prometheus asks: a
    # process started every second would take CPU time from the window on a small machine.
    local urls=() u
    for ((u = 0; u < 900; u++)); do urls+=(-o /dev/null "http://127.0.0.1:$metrics_port/metrics"); done
    curl -s --rate 60/m --max-time 1000 -w '%{stderr}%{http_code}\n' "${urls[@]}" 2>>"$dir/scrapes" &
    scraper=$!
    SESSION_PIDS+=("$scraper")
  fi
  # A board is a slot going from working to done or error, or from waiting to done or error
  # while continuous mode is on (a fast board between two refreshes); after F6 (line f6 of the
  # output) a waiting slot only shows its last result again.
  local f6=0
  stats_count() {
    awk -v f6="$f6" '$1 == "probe" && $3 == "slot" {
        s = $5; sub(/:$/, "", s)
        from = prev[$4]
        if (s ~ /^(done|error)$/ && (from == "working" || (from == "waiting" && (f6 == 0 || NR <= f6))))
          n++
        prev[$4] = s
      } END { print n + 0 }' "$out"
  }
  stats_wanted() { [ "$(stats_count)" -lt $((slots * per)) ]; }
  station_feed_boards "$pid" "$out" $(($(now_ms) + per * 60000 + 120000)) stats_wanted
  f6=$(wc -l <"$out")
  xdotool windowfocus --sync "$wid" 2>/dev/null
  xdotool key --clearmodifiers F6
  # The boards under way finish; then no slot is working.
  wait_for 120 bash -c "awk '\$1 == \"probe\" && \$3 == \"slot\" { s[\$4] = \$5 } END { for (k in s) if (s[k] == \"working\") exit 1 }' '$out'" ||
    note "stats: slots still working 120 s after F6"
  t1=$(now_ms)
  if [ -n "$scraper" ]; then
    stop_pid "$scraper"
    session_forget "$scraper"
    stats_scrapes="$(grep -c '^200$' "$dir/scrapes") of $(wc -l <"$dir/scrapes")"
    say "   /metrics answered $stats_scrapes scrapes"
  fi
  xdotool search --onlyvisible --name 'statistics' >/dev/null 2>&1 && stats_shown=yes
  xdotool key --clearmodifiers ctrl+q
  wait_for 30 bash -c "! kill -0 $pid 2>/dev/null"
  stop_pid "$pid"
  session_forget "$pid"
  for k in "${sims[@]}"; do stop_pid "$k"; session_forget "$k"; done
  local user sys
  read -r user sys _ <"$dir/station.time"
  stats_boards_done=$(stats_count)
  stats_wall=$((t1 - t0))
  stats_cpu=$(awk -v u="$user" -v s="$sys" -v n="$stats_boards_done" 'BEGIN { if (n > 0) printf "%.3f", (u + s) / n }')
  stats_stall=$(sed -n 's/^velta-station: longest event-loop stall: \([0-9]*\) ms$/\1/p' "$dir/station.err" | tail -n 1)
  stats_paints=$(sed -n 's/^velta-station: statistics view painted \([0-9]*\) times$/\1/p' "$dir/station.err" | tail -n 1)
  say "   the longest stalls (seconds from the window's start):"
  grep 'event loop stalled' "$dir/station.err" | sort -k5 -n | tail -n 5 | sed 's/^velta-station:/    /'
  say "   $stats_boards_done boards in $(fmt_s "$stats_wall"), window CPU $user s user + $sys s system," \
    "longest stall ${stats_stall:-?} ms, statistics view painted ${stats_paints:-?} times"
  local stalls_30
  stalls_30=$(grep -c 'event loop stalled' "$dir/station.err")
  stats_rows+=("$(printf '| %s | %s | %s | %s | %s | %s | < 0.5 s: %s | %s | < 50 ms: %s | %s | %s |' \
    "$view" "$slots" "$stats_boards_done" "$(fmt_s "$stats_wall")" \
    "$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f + %.2f s", u, s }')" \
    "$([ -z "$stats_cpu" ] && echo n/a || echo "$stats_cpu s")" "$(verdict "$stats_cpu" 0.5)" \
    "$([ -z "$stats_stall" ] && echo n/a || echo "$stats_stall ms")" "$(verdict "$stats_stall" 49.999)" \
    "$stalls_30" "$(case $view in
      open) echo "${stats_paints:-n/a} times, open at the end: $stats_shown" ;;
      scraped) echo "view closed; /metrics scraped every second: $stats_scrapes answered" ;;
      *) echo "-" ;;
    esac)")")
}

stats_section() {
  if [ "${station_scrape:-0}" = 1 ]; then
    echo "## Station stall with a scrape every second (velta-station, 16 slots, continuous)"
    echo
    echo "The run below, twice under the same load: with the statistics view closed, and with the" \
      "profile's metrics=127.0.0.1:PORT and one \`curl\` asking for /metrics every second (\`--rate" \
      "60/m\`, one kept connection) from F5 until" \
      "the slots end (the scrapes answered with 200 are counted). The goal: the longest stall of" \
      "the window's event loop unchanged by the scrapes. \`scripts/bench --station-scrape\`."
    echo
  else
    echo "## Station statistics view (velta-station, 16 slots, continuous)"
    echo
  fi
  echo "velta-station on Xvfb with $stats_slots slots in continuous mode (the profile's" \
    "repeat=true; record size 256, no log), each slot on its own simulated STM32F10x MD" \
    "(115200 baud, 1 ms latency per turn, the built-in image) that swaps its board" \
    "(\`kill -USR2\`, 1.5 s without a board) whenever its slot shows done or error. The" \
    "statistics view is opened with F7 before F5 and stays open, refreshed with the tiles (the" \
    "second row: the same run with the view closed, as a reference under the same load); F6" \
    "ends continuous mode once the slots have had the boards asked for. Window CPU time (user +" \
    "system, start-up included) divided by the boards programmed; the longest stall of the" \
    "window's event loop (the largest lateness of a 5 ms timer). \`scripts/bench --station-stats\`."
  echo
  echo "| Statistics view | Slots | Boards | Wall time | Window CPU (user + system) | CPU per device | Goal | Longest stall | Goal | Stalls of 30 ms or more | View painted |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${stats_rows[@]}"
}

# --- the production report on large logs ------------------------------------------------------
# velta-bench-line-log fills a log with a generated line (8 benches of 16 ports, 5 % of boards
# programmed twice, 6 % errors, 1 % verify runs, spread over the last 23 hours); velta-cli log
# report then makes the report of its default window (the last 24 hours) as JSON and as HTML,
# under /usr/bin/time. PostgreSQL runs on a server of the script's own (data and socket in the
# session folder; as root, as the user postgres) with its default settings.
report_rows=(100000 1000000)
report_lines=()
PG_BIN=/usr/lib/postgresql/15/bin

report_time() { # label url rows: one table row per format
  local label=$1 url=$2 rows=$3 format t
  for format in json html; do
    t=$SESSION_DIR/report-$label-$rows-$format.time
    if [ "$format" = json ]; then
      /usr/bin/time -f '%e %U %S %M' -o "$t" "$VELTA_BIN/velta-cli" log report --json --log "$url" \
        >"$SESSION_DIR/report-$label-$rows.json" 2>"$SESSION_DIR/report-$label-$rows.err"
    else
      /usr/bin/time -f '%e %U %S %M' -o "$t" "$VELTA_BIN/velta-cli" log report --log "$url" \
        --html "$SESSION_DIR/report-$label-$rows.html" >/dev/null 2>>"$SESSION_DIR/report-$label-$rows.err"
    fi || { note "report: $label, $rows rows, $format failed: $(tail -n 1 "$SESSION_DIR/report-$label-$rows.err")"; continue; }
    local wall user sys rss
    read -r wall user sys rss <"$t"
    report_lines+=("$(printf '| %s | %s | %s | %s s | %s s | < 5 s: %s | %s MiB |' "$label" \
      "$(sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$rows")" "$(tr a-z A-Z <<<"$format")" "$wall" \
      "$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')" "$(verdict "$wall" 4.999)" \
      "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')")")
    say "   $label, $rows rows, $format: ${wall} s wall, ${user} s user, ${sys} s system, ${rss} KiB"
  done
}

report_pg_start() { # sets REPORT_PG_DIR; false when there is no PostgreSQL 15
  [ -x "$PG_BIN/initdb" ] || { note "report: PostgreSQL 15 is not installed, its runs are skipped"; return 1; }
  # A folder of its own: the server's user cannot enter the session folder (mode 0700).
  REPORT_PG_DIR=$(mktemp -d /tmp/velta-bench-pg.XXXXXX) || return 1
  local d=$REPORT_PG_DIR as=()
  mkdir -p "$d/data" "$d/run"
  echo "bench-$$" >"$d/pw"
  chmod 755 "$d"
  chmod 700 "$d/data"
  chmod 600 "$d/pw"
  if [ "$(id -u)" = 0 ]; then
    chown -R postgres:postgres "$d/data" "$d/run" "$d/pw"
    as=(runuser -u postgres --)
  fi
  "${as[@]}" "$PG_BIN/initdb" -D "$d/data" -U velta -E UTF8 --auth=scram-sha-256 --pwfile="$d/pw" \
    --no-sync >"$d/initdb.log" 2>&1 || { note "report: initdb failed"; return 1; }
  "${as[@]}" "$PG_BIN/pg_ctl" -D "$d/data" -l "$d/run/server.log" -w \
    -o "-c listen_addresses='' -c unix_socket_directories=$d/run -c port=55433" start >/dev/null ||
    { note "report: the PostgreSQL server did not start"; return 1; }
  REPORT_PG_AS=("${as[@]}")
  export PGPASSWORD="bench-$$"
}

report_pg_stop() {
  "${REPORT_PG_AS[@]}" "$PG_BIN/pg_ctl" -D "$REPORT_PG_DIR/data" -m fast -w stop >/dev/null 2>&1
  rm -rf "$REPORT_PG_DIR"
}

report_measure() {
  local rows url made
  say "== the production report on generated logs"
  for rows in "${report_rows[@]}"; do
    url="sqlite:$SESSION_DIR/report-$rows.db"
    made=$("$VELTA_BIN/velta-bench-line-log" --log "$url" --rows "$rows" 2>&1) ||
      { note "report: no SQLite log of $rows rows: $made"; continue; }
    say "   SQLite: $made"
    report_time SQLite "$url" "$rows"
    rm -f "$SESSION_DIR/report-$rows.db"
  done
  if report_pg_start; then
    for rows in "${report_rows[@]}"; do
      psql -h "$REPORT_PG_DIR/run" -p 55433 -U velta -d postgres -qc "CREATE DATABASE line_$rows" >/dev/null ||
        { note "report: no database for $rows rows"; continue; }
      url="postgresql://velta@$(sed 's|/|%2F|g' <<<"$REPORT_PG_DIR/run"):55433/line_$rows"
      made=$("$VELTA_BIN/velta-bench-line-log" --log "$url" --rows "$rows" 2>&1) ||
        { note "report: no PostgreSQL log of $rows rows: $made"; continue; }
      say "   PostgreSQL: $made"
      report_time PostgreSQL "$url" "$rows"
    done
    report_pg_stop
  fi
}

report_section() {
  echo "## Production report (velta-cli log report)"
  echo
  echo "\`velta-cli log report --json\` and \`--html\` over a log that \`velta-bench-line-log\`" \
    "filled with a generated line whose rows all fall in the report's default window (8 benches" \
    "of 16 ports, 5 % of boards programmed twice, 6 % errors, 1 % verify runs), measured with" \
    "\`/usr/bin/time\` on $(date -u +%Y-%m-%d), load average $(cut -d' ' -f1-3 /proc/loadavg)" \
    "on $(nproc) cores. PostgreSQL 15 on a server of the script's own with its default settings" \
    "(its work is the server's: the CPU column is velta-cli's). \`scripts/bench --report-only\`."
  echo
  echo "| Log | Rows | Format | Wall time | CPU time (velta-cli) | Goal (wall) | Peak memory (RSS, velta-cli) |"
  echo "|---|---|---|---|---|---|---|"
  printf '%s\n' "${report_lines[@]}"
}

# --- the live line page over large logs -------------------------------------------------------
# velta-bench-line-log fills a PostgreSQL log with a generated line of 50 benches of 16 slots,
# about 144,000 runs an hour (a board every 20 s a slot), ending just after the fill: 1,000,000 rows over 7 hours
# and 10,000,000 over 70, so the page's hour holds the same runs in both. velta-cli log serve
# then runs over each; a browser's refresh is stood in for by curl asking for /api/line every
# second for a minute. Per log: the first reading (start until it serves), the answer time of
# /api/line, the figures' age when answered (the answer's time less the "now" they were read
# at), and the server's peak memory (VmHWM).
serve_lines=()
serve_rows=(1000000 10000000)

serve_time() { # label url rows
  local label=$1 url=$2 rows=$3 out=$SESSION_DIR/serve-$rows port=$((18500 + RANDOM % 400)) pid t0 up i
  t0=$(now_ms)
  "$VELTA_BIN/velta-cli" log serve --listen "127.0.0.1:$port" --log "$url" >"$out.out" 2>"$out.err" &
  pid=$!
  SESSION_PIDS+=("$pid")
  wait_for 600 grep -q '^serving' "$out.out" || { note "serve: $rows rows: $(tail -n 1 "$out.err")"; stop_pid "$pid"; return 1; }
  up=$(($(now_ms) - t0))
  : >"$out.times"
  for ((i = 0; i < 60; i++)); do
    curl -s -o "$out.json" -w '%{time_total}\n' "http://127.0.0.1:$port/api/line" >>"$out.times"
    # The age of the figures: when they were read (their "now") to when they were answered.
    python3 -c 'import json,sys,datetime
now=json.load(open(sys.argv[1]))["now"]
t=datetime.datetime.strptime(now,"%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
print(int((datetime.datetime.now(datetime.timezone.utc)-t).total_seconds()*1000))' "$out.json" >>"$out.ages"
    sleep 1
  done
  local hwm answer_med answer_max age_med age_max
  hwm=$(awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")
  stop_pid "$pid"
  session_forget "$pid"
  answer_med=$(awk '{ print $1 * 1000 }' "$out.times" | median)
  answer_max=$(awk '{ print $1 * 1000 }' "$out.times" | sort -g | tail -n 1)
  age_med=$(median <"$out.ages")
  age_max=$(sort -g "$out.ages" | tail -n 1)
  serve_lines+=("$(printf '| %s | %s | %s | %.1f ms | %.1f ms | < 1 s: %s | %s | %s | %s MiB |' "$label" \
    "$(sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$rows")" "$(fmt_s "$up")" "$answer_med" "$answer_max" \
    "$(verdict "$answer_max" 999.999)" "$(fmt_s "$age_med")" "$(fmt_s "$age_max")" "$hwm")")
  say "   $rows rows: up in $up ms, /api/line median $answer_med ms max $answer_max ms, age median $age_med ms max $age_max ms, peak $hwm MiB"
}

serve_measure() {
  local rows url made
  say "== the live line page over generated PostgreSQL logs"
  report_pg_start || return 0
  for rows in "${serve_rows[@]}"; do
    psql -h "$REPORT_PG_DIR/run" -p 55433 -U velta -d postgres -qc "CREATE DATABASE live_$rows" >/dev/null ||
      { note "serve: no database for $rows rows"; continue; }
    url="postgresql://velta@$(sed 's|/|%2F|g' <<<"$REPORT_PG_DIR/run"):55433/live_$rows"
    # The line ends a little after the fill does (about a minute for 1,000,000 rows here), so
    # that the page's hour is full while it is measured.
    made=$("$VELTA_BIN/velta-bench-line-log" --log "$url" --rows "$rows" --benches 50 \
      --hours $((rows * 7 / 1000000)) \
      --until "$(date -u -d "+$((rows * 3 / 2000000 + 3)) min" +%Y-%m-%dT%H:%M:%S.000Z)" 2>&1) || { note "serve: no log of $rows rows: $made"; continue; }
    say "   $made"
    serve_time PostgreSQL "$url" "$rows"
  done
  report_pg_stop
}

serve_section() {
  echo "## Live line page (velta-cli log serve)"
  echo
  echo "\`velta-cli log serve\` over a PostgreSQL log that \`velta-bench-line-log\` filled with a" \
    "generated line of 50 benches of 16 slots, about 144,000 runs an hour ending now (1,000,000" \
    "rows over 7 hours, 10,000,000 over 70), measured on $(date -u +%Y-%m-%d), load average" \
    "$(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores. PostgreSQL 15 on a server of the" \
    "script's own with its default settings. \`curl\` asks for /api/line every second for a" \
    "minute, as a watching page does. The figures are read on a thread of the server's own while" \
    "someone watches, so an answer never waits for the log's queries; their age is how long" \
    "before the answer they were read. \`scripts/bench --serve-only\`."
  echo
  echo "| Log | Rows | First reading (start to serving) | /api/line answer, median | max | Goal (refresh) | Figures' age, median | max | Peak memory (RSS) |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${serve_lines[@]}"
}
