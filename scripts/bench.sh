#!/usr/bin/env bash
# Benchmarks of oxcore's speed and memory goals, on both backends. A measurement, not a test: it
# is not part of the CI test command (scripts/test.sh). It fails when something cannot be built
# or run, or a row misses its goal.
#
#   scripts/bench.sh              both backends
#   scripts/bench.sh native       only the native (POSIX) part
#   scripts/bench.sh win32        only the Win32 part (under Wine)
#
# Each part:
#   1. builds the benchmarks optimised (native: build/bench, Release; Win32: build/bench-w32,
#      -O2 as test.sh builds it) without the test suites;
#   2. natively, runs every body under Google Benchmark (time, allocations per operation and the
#      allocation goals) into bench-results.txt;
#   3. runs the comparison table (bench/compare.h): each library body beside its comparator in
#      interleaved rounds, with medians, spreads, the ratio and the goal of each row; on Win32 the
#      harness runs under Wine. A fileop-server of the same build serves the table's fileop-server
#      rows on a pipe of its own (OXBENCH_FILEOP_PIPE), started before and stopped after;
#   4. runs the whole-program rows (bench/programs/process_runner.cpp): the hook beside minimal C
#      programs doing the same (start and exit; one connect with no server; the whole exchange
#      with a fileop-server that answers at once), wall time and peak resident memory, each run a
#      new process; on Win32 every process is Wine's loader started directly, with a persistent
#      wineserver (`wineserver -p`) so that the process start is what is measured.
#   5. natively, runs the soak rows (bench/programs/soak.cpp): 200 threads x 1,000 calls through a
#      pool of 32 connections against fileop-server --max-connections 16 beside the same load over
#      16 (no answer may be lost), and 16 and 64 clients sending memory-hungry requests again and
#      again beside one good client (the server's peak memory, the good client's answered calls).
# At the end both parts' rows are printed as one table, and written to build/bench-table.csv (the
# schema is in bench/table.h); each part's rows also stay in its tree (bench-table.csv).
#
# Native runs use a pipe directory of their own (OXCORE_BENCH_PIPE_DIR, /tmp/.oxcore-bench-pipes by
# default; give each worktree its own when several run at once), Wine runs the build tree's own
# prefix, so servers of other builds and tests are never reached. An interrupted run
# (Ctrl-C, SIGTERM, SIGHUP) ends the server and the program being measured, and the wineserver.
#
# Environment: OXCORE_JOBS (build parallelism, default nproc), OXCORE_BENCH_ROUNDS (interleaved
# rounds of the in-process rows, default 9), OXCORE_BENCH_RUNS (rounds of the whole-program rows,
# default 15), OXCORE_BENCH_MIN_TIME (Google Benchmark's --benchmark_min_time, default 0.1),
# OXCORE_BENCH_NATIVE_ARGS (extra arguments for the Google Benchmark program, e.g.
# --benchmark_filter=Pool), OXCORE_BENCH_FILTER (only comparison rows whose name contains it),
# OXCORE_BENCH_SKIP_GBENCH=1 (no Google Benchmark run), OXCORE_BENCH_SOAK_SECONDS (how long each
# memory-hungry soak row runs, default 10), OXCORE_BENCH_SKIP_SOAK=1 (no soak rows),
# OXCORE_BENCH_SKIP_SCALE=1 (no scaling rows: scripts/bench_scale.sh, fileop-server and the
# serving core beside a 4-thread epoll reference, natively; its OXBENCH_SCALE_* settings are
# listed there).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"

parts=("$@")
if [[ ${#parts[@]} -eq 0 ]]; then
  parts=(native win32)
fi

JOBS="${OXCORE_JOBS:-$(nproc)}"
ROUNDS="${OXCORE_BENCH_ROUNDS:-9}"
RUNS="${OXCORE_BENCH_RUNS:-15}"
MIN_TIME="${OXCORE_BENCH_MIN_TIME:-0.1}"
SOAK_SECONDS="${OXCORE_BENCH_SOAK_SECONDS:-10}"
read -r -a NATIVE_ARGS <<<"${OXCORE_BENCH_NATIVE_ARGS:-}"
FILTER_ARGS=()
if [[ -n "${OXCORE_BENCH_FILTER:-}" ]]; then FILTER_ARGS=("--filter=$OXCORE_BENCH_FILTER"); fi

NATIVE_DIR="$ROOT/build/bench"
WIN32_DIR="$ROOT/build/bench-w32"
PIPE_DIR="${OXCORE_BENCH_PIPE_DIR:-/tmp/.oxcore-bench-pipes}"
TABLE_CSV="$ROOT/build/bench-table.csv"
mkdir -p "$ROOT/build"

# The process being waited for (the runner or a harness), ended by the trap below.
CHILD=""
on_signal() {
  if [[ -n "$CHILD" ]]; then kill -TERM "$CHILD" 2>/dev/null || true; wait "$CHILD" 2>/dev/null || true; fi
  if [[ -n "$FILEOP_PID" ]]; then kill -TERM "$FILEOP_PID" 2>/dev/null || true; fi
  exit 130
}
trap on_signal INT TERM HUP

# run_child COMMAND...: runs COMMAND in the background and waits for it, so that a signal to this
# script reaches the trap at once (which ends the command: the runner ends its server first).
run_child() {
  "$@" &
  CHILD=$!
  local status=0
  wait "$CHILD" || status=$?
  CHILD=""
  return "$status"
}

# build DIR LOG: cmake --build, quiet unless it fails.
build() {
  local dir="$1" log="$2"
  if ! cmake --build "$dir" -j "$JOBS" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "build of $dir failed (log: $log)" >&2
    return 1
  fi
}

# The fileop-server of the comparison table's fileop-server rows, on a pipe of its own.
FILEOP_PIPE='\\.\pipe\oxcore-bench-fileop'
FILEOP_PID=""

# start_fileop DIR PREFIX...: starts DIR's fileop-server (through PREFIX, Wine's loader on Win32)
# and waits until it listens (at most 60 s); exports OXBENCH_FILEOP_PIPE for the harness.
start_fileop() {
  local dir="$1"; shift
  local ext="" log="$dir/bench-fileop-server.log"
  [[ -f "$dir/bin/fileop-server.exe" ]] && ext=".exe"
  "$@" "$dir/bin/fileop-server$ext" --pipe "$FILEOP_PIPE" 2>"$log" &
  FILEOP_PID=$!
  local i
  for ((i = 0; i < 600; ++i)); do
    if grep -q listening "$log" 2>/dev/null; then
      export OXBENCH_FILEOP_PIPE="$FILEOP_PIPE"
      return 0
    fi
    kill -0 "$FILEOP_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "fileop-server did not start (log: $log)" >&2
  stop_fileop "$dir" "$@"
  return 1
}

# stop_fileop DIR PREFIX...: asks the server to quit (nccall QuitServer), ending it if it does not.
stop_fileop() {
  local dir="$1"; shift
  [[ -n "$FILEOP_PID" ]] || return 0
  local ext="" i
  [[ -f "$dir/bin/nccall.exe" ]] && ext=".exe"
  "$@" "$dir/bin/nccall$ext" --pipe "$FILEOP_PIPE" --quiet QuitServer >/dev/null 2>&1 || true
  for ((i = 0; i < 100; ++i)); do
    kill -0 "$FILEOP_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$FILEOP_PID" 2>/dev/null || true
  wait "$FILEOP_PID" 2>/dev/null || true
  FILEOP_PID=""
  unset OXBENCH_FILEOP_PIPE
}

# process_rows DIR BACKEND GOAL RUNNER_PREFIX...: the three whole-program rows; every command is
# RUNNER_PREFIX followed by the program (Wine's loader for Win32, nothing natively).
process_rows() {
  local dir="$1" backend="$2" goal="$3"; shift 3
  local prefix=("$@") bin="$dir/bin" status=0 ext=""
  [[ "$backend" == win32 ]] && ext=".exe"
  local hook="$bin/fileop-hook$ext" server="$bin/fileop-server$ext"
  local runner=("$NATIVE_DIR/bin/oxbench_process" "--backend=$backend" "--goal=$goal"
                "--rounds=$RUNS" "--csv=$dir/bench-table.csv")
  echo
  echo "--- $backend whole programs ($RUNS interleaved rounds; wall time and peak memory)"
  run_child "${runner[@]}" --row="start+exit (hook without arguments)" \
    --library "${prefix[@]}" "$hook" -- --comparator "${prefix[@]}" "$bin/oxbench_min_empty$ext" -- ||
    status=1
  run_child "${runner[@]}" --row="fileop-hook -u, no server" \
    --library "${prefix[@]}" "$hook" -u -- --comparator "${prefix[@]}" "$bin/oxbench_min_connect$ext" -- ||
    status=1
  run_child "${runner[@]}" --row="fileop-hook -u against fileop-server" \
    --server "${prefix[@]}" "$server" -- \
    --library "${prefix[@]}" "$hook" -u -- --comparator "${prefix[@]}" "$bin/oxbench_min_client$ext" -- ||
    status=1
  return "$status"
}

configure_native() {
  oxcore_configure "$NATIVE_DIR" \
    -DCMAKE_BUILD_TYPE=Release \
    -DOXCORE_BUILD_TESTS=OFF \
    -DOXCORE_BUILD_BENCH=ON \
    -DOXCORE_PIPE_DIR="$PIPE_DIR" >"$NATIVE_DIR.configure.log" 2>&1 ||
    { cat "$NATIVE_DIR.configure.log" >&2; return 1; }
  build "$NATIVE_DIR" "$NATIVE_DIR.build.log"
}

part_native() {
  rm -f "$NATIVE_DIR/bench-table.csv"
  echo "--- building $NATIVE_DIR (Release)"
  configure_native
  local bin="$NATIVE_DIR/bin" status=0
  mkdir -p "$PIPE_DIR"
  start_fileop "$NATIVE_DIR" || status=1
  if [[ "${OXCORE_BENCH_SKIP_GBENCH:-0}" != 1 && -x "$bin/oxcore_bench" ]]; then
    echo
    echo "--- native benchmarks (Google Benchmark, --benchmark_min_time=$MIN_TIME)"
    run_child "$bin/oxcore_bench" --benchmark_min_time="$MIN_TIME" "${NATIVE_ARGS[@]}" \
      >"$NATIVE_DIR/bench-results.txt" 2>&1 || status=1
    cat "$NATIVE_DIR/bench-results.txt"
  fi
  echo
  echo "--- native comparison table"
  # The harness writes the part's CSV file (header and rows); the whole-program rows are added.
  run_child "$bin/oxcore_bench_harness" --compare --rounds="$ROUNDS" "${FILTER_ARGS[@]}" \
    --csv="$NATIVE_DIR/bench-table.csv" || status=1
  stop_fileop "$NATIVE_DIR"
  process_rows "$NATIVE_DIR" posix 1.3 || status=1
  if [[ "${OXCORE_BENCH_SKIP_SOAK:-0}" != 1 ]]; then
    echo
    echo "--- native soak rows (fileop-server under pooled churn and memory-hungry clients)"
    run_child "$bin/oxbench_soak" --server="$bin/fileop-server" --seconds="$SOAK_SECONDS" \
      --csv="$NATIVE_DIR/bench-table.csv" 2>"$NATIVE_DIR/bench-soak.log" || status=1
  fi
  if [[ "${OXCORE_BENCH_SKIP_SCALE:-0}" != 1 ]]; then
    rm -f "$NATIVE_DIR/bench-scale.csv"
    for server in fileop core; do
      OXBENCH_SCALE_SERVER="$server" run_child bash "$ROOT/scripts/bench_scale.sh" "$NATIVE_DIR" ||
        status=1
    done
  fi
  return "$status"
}

part_win32() {
  rm -f "$WIN32_DIR/bench-table.csv"
  echo "--- building $WIN32_DIR (i686 mingw-w64, -O2)"
  oxcore_configure_win32 "$WIN32_DIR" \
    -DOXCORE_BUILD_TESTS=OFF \
    -DOXCORE_BUILD_BENCH=ON >"$WIN32_DIR.configure.log" 2>&1 ||
    { cat "$WIN32_DIR.configure.log" >&2; return 1; }
  build "$WIN32_DIR" "$WIN32_DIR.build.log"
  # The whole-program runner is a native program.
  if [[ ! -x "$NATIVE_DIR/bin/oxbench_process" ]]; then
    echo "--- building $NATIVE_DIR for the whole-program runner"
    configure_native
  fi

  local bin="$WIN32_DIR/bin" status=0
  # One persistent wineserver for the whole part (started here, so its start-up is never
  # measured), ended whatever happens. The part runs in a subshell of its own, so EXIT is the end
  # of the part.
  trap 'oxcore_wine "$WIN32_DIR" --kill' EXIT
  oxcore_wine "$WIN32_DIR" --init
  export WINEPREFIX="$WIN32_DIR/wineprefix" WINEARCH=win32 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  unset DISPLAY WAYLAND_DISPLAY
  local wine wineserver
  wine="$(command -v wine || echo /usr/lib/wine/wine)"
  wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
  # The loader itself, not a wrapper script: a script's shell would be part of every process.
  [[ -x /usr/lib/wine/wine ]] && wine=/usr/lib/wine/wine
  "$wineserver" -p 2>/dev/null || true  # (one may run already: persistent is all we need)

  echo
  echo "--- Win32 comparison table (harness under Wine)"
  local csv="$WIN32_DIR/bench-table.csv"
  rm -f "$csv"
  start_fileop "$WIN32_DIR" "$wine" || status=1
  run_child "$wine" "$bin/oxcore_bench_harness.exe" --compare --rounds="$ROUNDS" \
    "${FILTER_ARGS[@]}" "--csv=Z:${csv//\//\\}" || status=1
  stop_fileop "$WIN32_DIR" "$wine"
  if [[ -f "$csv" ]]; then
    sed -i 's/\r$//' "$csv"
  else
    echo "ERROR: the Win32 comparison table was not written" >&2
    status=1
  fi
  process_rows "$WIN32_DIR" win32 1.2 "$wine" || status=1
  if [[ "${OXCORE_BENCH_SKIP_SCALE:-0}" != 1 ]]; then
    run_child bash "$ROOT/scripts/bench_scale.sh" --wine "$WIN32_DIR" "$wine" || status=1
  fi
  return "$status"
}

for p in "${parts[@]}"; do
  case "$p" in
    native) oxcore_phase "native benchmarks" part_native ;;
    win32)  oxcore_phase "win32 benchmarks (wine)" part_win32 ;;
    *) echo "bench.sh: unknown part '$p' (native, win32)" >&2; exit 2 ;;
  esac
done

echo
echo "================ comparison table ================"
rm -f "$TABLE_CSV"
tables=()
for dir in "$NATIVE_DIR" "$WIN32_DIR"; do
  if [[ -f "$dir/bench-table.csv" ]]; then
    tables+=("--print-csv=$dir/bench-table.csv")
    if [[ -f "$TABLE_CSV" ]]; then
      tail -n +2 "$dir/bench-table.csv" >>"$TABLE_CSV"
    else
      cat "$dir/bench-table.csv" >"$TABLE_CSV"
    fi
  fi
done
if [[ -x "$NATIVE_DIR/bin/oxcore_bench_harness" && ${#tables[@]} -gt 0 ]]; then
  "$NATIVE_DIR/bin/oxcore_bench_harness" "${tables[@]}" || true
fi
echo "Table: $TABLE_CSV"
oxcore_summary
