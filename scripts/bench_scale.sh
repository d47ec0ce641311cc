#!/usr/bin/env bash
# The scaling rows (natively): fileop-server beside the 4-thread epoll reference server
# (bench/programs/ref_server_posix.c), both driven by the plain C load client
# (bench/programs/scale_client_posix.c), in interleaved rounds (every other round starts with the
# reference), medians of each side, and the ratio against its goal.
#
#   scripts/bench_scale.sh BUILD_DIR [ROUNDS]      (scripts/bench.sh runs it after its table)
#   scripts/bench_scale.sh --wine WIN32_DIR WINE    the Win32 rows: fileop-server.exe and the
#                                                   library's client under Wine's loader WINE
#
# Rows:
#   idle N       N idle handshaken connections held: server resident memory, memory per
#                connection above the empty server, threads, the time to accept and handshake all
#   calls C      C clients, each on a pooled connection of its own, calling GetServerInfo back to
#                back: calls per second and p99 latency
#   held calls   1 client's p50 and p99 with N idle connections held, beside none held (the same
#                server: the ratio is held / not held)
#   churn        1,000 idle held at a limit of 1,000 and 10,000 newcomers: the server's processor
#                time per newcomer, and 8 active clients' p99 with and without churn
# Settings: OXBENCH_SCALE_SERVER (fileop, or core: the serving core alone, bench/programs/
# core_server.cpp), OXBENCH_SCALE_HOLD (10000), OXBENCH_SCALE_LIMIT (fileop-server's --max-connections,
# HOLD + 100), OXBENCH_SCALE_SECONDS (2), OXBENCH_SCALE_LOOPS and
# OXBENCH_SCALE_WORKERS (what the threads goal allows the server: loops + workers + 2).
# The rows are also written to BUILD_DIR/bench-scale.csv.
#
# Win32 rows (under Wine, whose single wineserver carries every pipe operation and so bounds
# them): 2,000 idle handshaken connections held and a client's calls still answered; 2,000
# connect cycles (connect, handshake, one call, close) from 8 threads at once against the default
# limit of 16, none refused as busy. The client is bench/programs/scale_pipe_client.cpp.
set -euo pipefail

if [[ "${1:-}" == --wine ]]; then
  WIN_DIR="${2:?usage: bench_scale.sh --wine WIN32_DIR WINE}"
  WINE="${3:?usage: bench_scale.sh --wine WIN32_DIR WINE}"
  WIN_PIPE='\\.\pipe\oxcore-bench-scale'
  WIN_CSV="$WIN_DIR/bench-scale.csv"
  echo "win32,row,library,reference,unit,ratio,goal,result" >"$WIN_CSV"
  win_row() {  # NAME UNIT VALUE GOAL KIND(min|max)
    local result
    result="$(awk -v a="$3" -v g="$4" -v k="$5" 'BEGIN { ok = (k == "min") ? a >= g : a <= g; print (a != "" && ok) ? "ok" : "MISSED" }')"
    printf 'win32   %-60s %12s %12s %-6s %8s %8s  %s\n' "fileop: $1" "$3" "-" "$2" "-" "$4" "$result"
    echo "win32,\"fileop: $1\",$3,,$2,,$4,$result" >>"$WIN_CSV"
  }
  # win_measure LIMIT CLIENT_ARGS...: a fresh fileop-server.exe, one client run; its figures line.
  win_measure() {
    local limit="$1" log="$WIN_DIR/bench-scale-server.log" pid line i
    shift
    "$WINE" "$WIN_DIR/bin/fileop-server.exe" --pipe "$WIN_PIPE" --max-connections "$limit" \
      --idle-timeout 0 --log-level WARN 2>"$log" &
    pid=$!
    for ((i = 0; i < 300; ++i)); do
      "$WINE" "$WIN_DIR/bin/nccall.exe" --pipe "$WIN_PIPE" --quiet GetServerInfo >/dev/null 2>&1 &&
        break
      sleep 0.1
    done
    line="$("$WINE" "$WIN_DIR/bin/oxbench_scale_pipe_client.exe" "$WIN_PIPE" "$@" | tr -d '\r')" ||
      true
    "$WINE" "$WIN_DIR/bin/nccall.exe" --pipe "$WIN_PIPE" --quiet QuitServer >/dev/null 2>&1 || true
    for ((i = 0; i < 100; ++i)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "$line"
  }
  wfield() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }
  echo
  echo "--- Win32 scaling rows (fileop-server.exe and its clients under Wine)"
  held="$(win_measure 2100 --hold 2000 --calls 200)"
  win_row "2000 idle connections: all of them handshaken" connections "$(wfield "$held" held)" 2000 min
  win_row "2000 idle connections: accepted and handshaken in" s "$(wfield "$held" hold_s)" 60 max
  win_row "2000 idle held: a client's calls answered (of 200)" calls "$(wfield "$held" calls_answered)" 200 min
  win_row "2000 idle held: that client's calls per second" calls/s "$(wfield "$held" calls_per_s)" 0 min
  cycles="$(win_measure 16 --cycles 2000 --threads 8)"
  win_row "2000 connect cycles, 8 at once, limit 16: answered" cycles "$(wfield "$cycles" answered)" 2000 min
  win_row "2000 connect cycles, 8 at once, limit 16: refused as busy" cycles "$(wfield "$cycles" busy)" 0 max
  win_row "2000 connect cycles, 8 at once, limit 16: failed" cycles "$(wfield "$cycles" failed)" 0 max
  win_row "2000 connect cycles, 8 at once: cycles per second" cycles/s "$(wfield "$cycles" cycles_per_s)" 0 min
  exit 0
fi

DIR="${1:?usage: bench_scale.sh BUILD_DIR [ROUNDS]}"
ROUNDS="${2:-3}"
HOLD="${OXBENCH_SCALE_HOLD:-10000}"
SECONDS_PER_RUN="${OXBENCH_SCALE_SECONDS:-2}"
CORES="$(nproc)"  # the processors this run may use (taskset), as the servers count them
LOOPS="${OXBENCH_SCALE_LOOPS:-$(( CORES < 4 ? CORES : 4 ))}"
WORKERS="${OXBENCH_SCALE_WORKERS:-$(( 2 * CORES < 4 ? 4 : 2 * CORES ))}"
BIN="$DIR/bin"
SOCKETS="$(mktemp -d "${TMPDIR:-/tmp}/oxcore-scale.XXXXXX")"
CSV="$DIR/bench-scale.csv"
SERVER_PID=""
# Which server the rows measure: fileop-server, or the serving core alone (oxbench_core_server).
LIB="${OXBENCH_SCALE_SERVER:-fileop}"
case "$LIB" in
  fileop) LIB_NAME="fileop-server" ;;
  core) LIB_NAME="the serving core (loops and workers) alone" ;;
  *) echo "bench_scale.sh: OXBENCH_SCALE_SERVER is fileop or core, not '$LIB'" >&2; exit 2 ;;
esac

cleanup() {
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$SOCKETS"
}
trap cleanup EXIT

# start_server KIND: starts fileop-server or the reference on a socket of its own; sets SERVER_PID
# and SOCKET. False when it does not come up (fileop-server refuses a limit it cannot serve).
start_server() {
  local kind="$1" limit="${2:-${OXBENCH_SCALE_LIMIT:-$(( HOLD + 100 ))}}"
  SOCKET="$SOCKETS/$kind.sock"
  rm -f "$SOCKET"
  if [[ "$kind" == ref ]]; then
    "$BIN/oxbench_ref_server" "$SOCKET" >/dev/null 2>"$SOCKETS/$kind.log" &
  elif [[ "$kind" == core ]]; then
    "$BIN/oxbench_core_server" "$SOCKET" "$limit" >/dev/null 2>"$SOCKETS/$kind.log" &
  else
    "$BIN/fileop-server" --pipe "$SOCKET" --max-connections "$limit" --loops "$LOOPS" \
      --workers "$WORKERS" --idle-timeout 0 2>"$SOCKETS/$kind.log" &
  fi
  SERVER_PID=$!
  for _ in $(seq 100); do
    [[ -S "$SOCKET" ]] && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "  $kind did not start: $(tail -n 1 "$SOCKETS/$kind.log")" >&2
  SERVER_PID=""
  return 1
}

stop_server() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
}

# measure KIND CLIENT_ARGS...: one fresh server of KIND and one run of the client; prints the
# client's key=value line (empty when the server did not start). LIMIT, when set, is the
# server's connection limit.
measure() {
  local kind="$1"
  shift
  start_server "$kind" "${LIMIT:-}" || { echo ""; return 0; }
  "$BIN/oxbench_scale_client" --socket "$SOCKET" --server-pid "$SERVER_PID" "$@" || true
  stop_server
}

# field LINE KEY: the value of KEY in a key=value line.
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else print v[int((NR + 1) / 2)] }'; }

# row NAME UNIT LIBRARY REFERENCE GOAL KIND: prints and records one row. KIND "ratio-max": the
# library / reference ratio must be at most GOAL; "ratio-min": at least GOAL; "abs-max": the
# library's own figure must be at most GOAL (the reference shown beside it).
row() {
  local name="$1" unit="$2" lib="$3" ref="$4" goal="$5" kind="$6" ratio result
  ratio="$(awk -v a="$lib" -v b="$ref" 'BEGIN { if (b + 0 == 0 || a == "nan") print "nan"; else printf "%.3f", a / b }')"
  case "$kind" in
    ratio-max) result="$(awk -v r="$ratio" -v g="$goal" 'BEGIN { print (r != "nan" && r <= g) ? "ok" : "MISSED" }')" ;;
    ratio-min) result="$(awk -v r="$ratio" -v g="$goal" 'BEGIN { print (r != "nan" && r >= g) ? "ok" : "MISSED" }')" ;;
    abs-max) result="$(awk -v a="$lib" -v g="$goal" 'BEGIN { print (a != "nan" && a <= g) ? "ok" : "MISSED" }')" ;;
  esac
  name="$LIB: $name"
  printf 'posix   %-60s %12s %12s %-6s %8s %8s  %s\n' "$name" "$lib" "$ref" "$unit" "$ratio" \
    "$goal" "$result"
  echo "posix,\"$name\",$lib,$ref,$unit,$ratio,$goal,$result" >>"$CSV"
}

# runs KIND CLIENT_ARGS...: ROUNDS lines of that measurement, interleaved by the caller.
declare -A RUNS
collect() {
  local key="$1"
  shift
  local round kinds line
  for round in $(seq "$ROUNDS"); do
    if (( round % 2 )); then kinds="$LIB ref"; else kinds="ref $LIB"; fi
    for kind in $kinds; do
      line="$(measure "$kind" "$@")"
      RUNS["$key/$kind"]+="$line"$'\n'
    done
  done
}

# stat KEY KIND FIELD: the median of FIELD over the rounds of a measurement.
stat() {
  local line
  while IFS= read -r line; do
    [[ -z "$line" ]] || field "$line" "$3"
  done <<<"${RUNS["$1/$2"]:-}" | median
}

echo
echo "--- scaling rows: $LIB_NAME beside the 4-thread epoll reference, $ROUNDS interleaved rounds"
echo "    ($HOLD idle connections; ${SECONDS_PER_RUN} s of calls per run; $CORES cores; goal of threads: $LOOPS loops + $WORKERS workers + 2)"
echo "backend row                                                           library    reference unit      ratio     goal  result"
[[ -f "$CSV" ]] || echo "posix,row,library,reference,unit,ratio,goal,result" >"$CSV"

collect idle --hold "$HOLD"
rss_lib="$(stat idle "$LIB" rss_held_kb)"
empty_lib="$(stat idle "$LIB" rss_empty_kb)"
rss_ref="$(stat idle ref rss_held_kb)"
empty_ref="$(stat idle ref rss_empty_kb)"
row "$HOLD idle connections: server resident memory" MB \
  "$(awk -v k="$rss_lib" 'BEGIN { printf "%.1f", k / 1024 }')" \
  "$(awk -v k="$rss_ref" 'BEGIN { printf "%.1f", k / 1024 }')" 40 abs-max
row "$HOLD idle connections: memory per connection" KB \
  "$(awk -v h="$rss_lib" -v e="$empty_lib" -v n="$HOLD" 'BEGIN { printf "%.2f", (h - e) / n }')" \
  "$(awk -v h="$rss_ref" -v e="$empty_ref" -v n="$HOLD" 'BEGIN { printf "%.2f", (h - e) / n }')" 4 abs-max
row "$HOLD idle connections: server threads" threads "$(stat idle "$LIB" threads_held)" \
  "$(stat idle ref threads_held)" "$(( LOOPS + WORKERS + 2 ))" abs-max
row "$HOLD idle connections: all accepted and handshaken" s "$(stat idle "$LIB" hold_s)" \
  "$(stat idle ref hold_s)" 0.5 abs-max
row "$HOLD idle connections: all of them handshaken" connections "$(stat idle "$LIB" held)" \
  "$(stat idle ref held)" 1.0 ratio-min

for clients in 1 16 64; do
  collect "calls$clients" --clients "$clients" --seconds "$SECONDS_PER_RUN"
  goal=0.9
  [[ "$clients" == 1 ]] && goal=0.95
  row "GetServerInfo, $clients pooled client(s): calls per second" calls/s \
    "$(stat "calls$clients" "$LIB" calls_per_s)" "$(stat "calls$clients" ref calls_per_s)" \
    "$goal" ratio-min
  row "GetServerInfo, $clients pooled client(s): p99" us \
    "$(stat "calls$clients" "$LIB" p99_us)" "$(stat "calls$clients" ref p99_us)" 2.0 ratio-max
done

# One client's calls with the idle connections held, beside the same server with none held.
collect held --hold "$HOLD" --clients 1 --seconds "$SECONDS_PER_RUN"
for figure in p50_us p99_us; do
  row "1 client with $HOLD idle held: ${figure%_us} (held / none held)" us \
    "$(stat held "$LIB" "$figure")" "$(stat calls1 "$LIB" "$figure")" 1.2 ratio-max
done

# Churn at the limit: 1,000 idle connections held against a limit of 1,000, then 10,000
# newcomers one after another (each evicts the longest idle): the server's processor time per
# newcomer; and 8 active clients' p99 while 5,000 newcomers churn, beside the same without churn.
LIMIT=1000 collect churn --hold 1000 --churn 10000
LIMIT=1000 collect churning --hold 1000 --clients 8 --seconds "$SECONDS_PER_RUN" --churn 5000
LIMIT=1000 collect quiet --hold 1000 --clients 8 --seconds "$SECONDS_PER_RUN"
row "churn at a limit of 1000: server time per newcomer" us \
  "$(stat churn "$LIB" server_us_per_churn)" "$(stat churn ref server_us_per_churn)" 20 abs-max
row "churn at a limit of 1000: 8 active clients' p99 (churn / none)" us \
  "$(stat churning "$LIB" p99_us)" "$(stat quiet "$LIB" p99_us)" 2.0 ratio-max
row "churn at a limit of 1000: active calls that failed" failed \
  "$(stat churning "$LIB" failed)" 0 0 abs-max
