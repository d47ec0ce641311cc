#!/usr/bin/env bash
# Benchmarks of oxcore's speed and memory goals, on both backends. A measurement, not a test: it
# is not part of the CI test command (scripts/test.sh) and fails only when something cannot be
# built or run, or a benchmark misses the allocation goal it states.
#
#   scripts/bench.sh              both backends
#   scripts/bench.sh native       only the native (POSIX) part
#   scripts/bench.sh win32        only the Win32 part (under Wine)
#
# Each part:
#   1. builds the benchmarks optimised (native: build/bench, Release; Win32: build/bench-w32,
#      -O2 as test.sh builds it) without the test suites;
#   2. runs them: natively under Google Benchmark (bench/gbench_main.cpp, short runs of
#      --benchmark_min_time), on Win32 with the portable harness (bench/harness.h) under Wine
#      through cmake/wine-run.sh; every row gives ns/op, library heap allocations per op
#      (allocs/op), global operator new calls per op (new/op) and, where a body states one, the
#      allocation goal and whether it was met;
#   3. times whole programs, RUNS times each, and reports min and median: fileop-hook -u with no
#      server (start to exit), and, when fileop-server is built, fileop-hook -u against a running
#      server (the hook's "QuitServer" stops it; every run starts a new server and waits for its
#      "listening" log line before the clock starts). fileop-hook without arguments, which exits at
#      once, is timed the same way: the floor of starting and ending the program.
# The whole script takes well under a minute once the trees are built.
#
# Native runs use a pipe directory of their own (/tmp/.oxcore-bench-pipes), Wine runs the build
# tree's own prefix, so servers of other builds and tests are never reached.
#
# Environment: OXCORE_JOBS (build parallelism, default nproc), OXCORE_BENCH_RUNS (whole-program
# runs, default 20), OXCORE_BENCH_MIN_TIME (Google Benchmark's --benchmark_min_time, default 0.1),
# OXCORE_BENCH_NATIVE_ARGS (extra arguments for the native program: Google Benchmark's flags,
# e.g. --benchmark_filter=Pool), OXCORE_BENCH_WIN32_ARGS (for the harness, e.g. --filter=Pool).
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
RUNS="${OXCORE_BENCH_RUNS:-20}"
MIN_TIME="${OXCORE_BENCH_MIN_TIME:-0.1}"
read -r -a NATIVE_ARGS <<<"${OXCORE_BENCH_NATIVE_ARGS:-}"
read -r -a WIN32_ARGS <<<"${OXCORE_BENCH_WIN32_ARGS:-}"

NATIVE_DIR="$ROOT/build/bench"
WIN32_DIR="$ROOT/build/bench-w32"
PIPE_DIR="/tmp/.oxcore-bench-pipes"

# Whole-program results, printed again at the end: "label|min ms|median ms|runs".
SUMMARY_FILE="$(mktemp)"
trap 'rm -f "$SUMMARY_FILE"' EXIT

# build DIR LOG: cmake --build, quiet unless it fails.
build() {
  local dir="$1" log="$2"
  if ! cmake --build "$dir" -j "$JOBS" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "build of $dir failed (log: $log)" >&2
    return 1
  fi
}

now_us() {
  local t="$EPOCHREALTIME"
  echo "${t/[.,]/}"
}

# report LABEL SAMPLES...: min and median of microsecond samples, as milliseconds.
report() {
  local label="$1"; shift
  local sorted count min median
  sorted="$(printf '%s\n' "$@" | sort -n)"
  count=$#
  min="$(sed -n 1p <<<"$sorted")"
  median="$(sed -n "$(( (count + 1) / 2 ))p" <<<"$sorted")"
  if (( count % 2 == 0 )); then
    local upper
    upper="$(sed -n "$(( count / 2 + 1 ))p" <<<"$sorted")"
    median=$(( (median + upper) / 2 ))
  fi
  local line
  line="$(printf '%-58s min %8.2f ms   median %8.2f ms   (%d runs)' "$label" \
          "$(awk "BEGIN{print $min/1000}")" "$(awk "BEGIN{print $median/1000}")" "$count")"
  echo "$line"
  echo "$line" >>"$SUMMARY_FILE"
}

# time_runs LABEL COMMAND...: runs COMMAND $RUNS times (after one untimed run) and reports.
time_runs() {
  local label="$1"; shift
  "$@" >/dev/null 2>&1 || true
  local samples=() i start end
  for ((i = 0; i < RUNS; i++)); do
    start="$(now_us)"
    "$@" >/dev/null 2>&1 || true
    end="$(now_us)"
    samples+=("$((end - start))")
  done
  report "$label" "${samples[@]}"
}

# time_against_server LABEL LOG SERVER_COMMAND -- HOOK_COMMAND
#   Per run: starts the server in the background, waits for its "listening" line, times the
#   hook, then waits for the server to stop (the hook's call stops it).
time_against_server() {
  local label="$1" log="$2"; shift 2
  local server=() hook=()
  while [[ $# -gt 0 && "$1" != "--" ]]; do server+=("$1"); shift; done
  shift
  hook=("$@")
  local samples=() i start end pid waited stopped failures=0 crashes=0
  for ((i = 0; i <= RUNS; i++)); do
    : >"$log"
    "${server[@]}" >/dev/null 2>"$log" </dev/null &
    pid=$!
    waited=0
    until grep -q "listening" "$log" 2>/dev/null; do
      if ! kill -0 "$pid" 2>/dev/null || (( waited >= 1000 )); then
        echo "  the server did not start (log: $log)" >&2
        cat "$log" >&2 || true
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        return 1
      fi
      sleep 0.01
      waited=$((waited + 1))
    done
    start="$(now_us)"
    "${hook[@]}" >/dev/null 2>&1 || true
    end="$(now_us)"
    # The server has to stop by itself now; a run that left it running does not count.
    stopped=0
    for ((waited = 0; waited < 1000; waited++)); do
      if ! kill -0 "$pid" 2>/dev/null; then stopped=1; break; fi
      sleep 0.01
    done
    if (( stopped == 0 )); then
      kill "$pid" 2>/dev/null || true
      failures=$((failures + 1))
    fi
    wait "$pid" 2>/dev/null || true
    if grep -a -q -E "Unhandled|Segmentation|AddressSanitizer" "$log"; then
      crashes=$((crashes + 1))
      cp "$log" "$log.crash"
    fi
    if (( i > 0 && stopped == 1 )); then samples+=("$((end - start))"); fi
  done
  if (( crashes > 0 )); then
    echo "  WARNING: the server crashed in $crashes of $((RUNS + 1)) runs (last: $log.crash)" >&2
  fi
  if (( failures > 0 )); then
    echo "  WARNING: in $failures of $((RUNS + 1)) runs the server did not stop after the hook" >&2
  fi
  if [[ ${#samples[@]} -eq 0 ]]; then
    echo "  no run of the hook stopped the server" >&2
    return 1
  fi
  report "$label" "${samples[@]}"
}

part_native() {
  echo "--- building $NATIVE_DIR (Release)"
  oxcore_configure "$NATIVE_DIR" \
    -DCMAKE_BUILD_TYPE=Release \
    -DOXCORE_BUILD_TESTS=OFF \
    -DOXCORE_BUILD_BENCH=ON \
    -DOXCORE_PIPE_DIR="$PIPE_DIR" >"$NATIVE_DIR.configure.log" 2>&1 ||
    { cat "$NATIVE_DIR.configure.log" >&2; return 1; }
  build "$NATIVE_DIR" "$NATIVE_DIR.build.log"

  local bin="$NATIVE_DIR/bin" status=0
  echo
  if [[ -x "$bin/oxcore_bench" ]]; then
    echo "--- native benchmarks (Google Benchmark, --benchmark_min_time=$MIN_TIME)"
    "$bin/oxcore_bench" --benchmark_min_time="$MIN_TIME" "${NATIVE_ARGS[@]}" \
      2>&1 | tee "$NATIVE_DIR/bench-results.txt" || status=1
  else
    echo "--- native benchmarks (portable harness; Google Benchmark not found)"
    "$bin/oxcore_bench_harness" "${NATIVE_ARGS[@]}" \
      2>&1 | tee "$NATIVE_DIR/bench-results.txt" || status=1
  fi

  echo
  echo "--- native whole programs"
  local hook server
  hook="$(oxcore_program "$NATIVE_DIR" OXCORE_HOOK_EXE)"
  server="$(oxcore_program "$NATIVE_DIR" OXCORE_SERVER_EXE)"
  time_runs "native: fileop-hook (no arguments: start+exit)" "$hook"
  time_runs "native: fileop-hook -u, no server" "$hook" -u
  if [[ -n "$server" && -x "$server" ]]; then
    time_against_server "native: fileop-hook -u against fileop-server" \
      "$NATIVE_DIR/bench-server.log" "$server" -- "$hook" -u || status=1
  else
    echo "  (fileop-server not built: no runs against a server)"
  fi
  return "$status"
}

part_win32() {
  echo "--- building $WIN32_DIR (i686 mingw-w64, -O2)"
  oxcore_configure_win32 "$WIN32_DIR" \
    -DOXCORE_BUILD_TESTS=OFF \
    -DOXCORE_BUILD_BENCH=ON >"$WIN32_DIR.configure.log" 2>&1 ||
    { cat "$WIN32_DIR.configure.log" >&2; return 1; }
  build "$WIN32_DIR" "$WIN32_DIR.build.log"

  local bin="$WIN32_DIR/bin" status=0 results="$WIN32_DIR/bench-results.txt"
  # One wineserver for the whole part (started here, so its start-up is never measured), ended
  # whatever happens. The part runs in a subshell of its own, so EXIT is the end of the part.
  trap 'oxcore_wine "$WIN32_DIR" --kill' EXIT
  oxcore_wine "$WIN32_DIR" --init
  oxcore_wine "$WIN32_DIR" "$bin/oxcore_bench_harness.exe" --list >/dev/null 2>&1 || true

  echo
  echo "--- Win32 benchmarks (portable harness under Wine)"
  : >"$results"
  # The benchmarks that run a server (threads, pipes) go separately, and the one that starts and
  # ends a server thread per call by itself, so that a failure in one group cannot cost the table
  # of the others. Wine's crash reports (which go to standard output) stay in the raw log.
  local group args raw
  for group in single-thread server connection-churn; do
    case "$group" in
      single-thread) args=(--exclude=NCService/) ;;
      server) args=(--filter=NCService/ "--exclude=new connection each") ;;
      connection-churn) args=("--filter=new connection each") ;;
    esac
    raw="$WIN32_DIR/bench-harness-$group.log"
    oxcore_wine "$WIN32_DIR" "$bin/oxcore_bench_harness.exe" "${args[@]}" "${WIN32_ARGS[@]}" \
      >"$raw" 2>&1 || status=1
    grep -a -E '^(oxcore benchmarks|Benchmark |-----|[A-Za-z0-9_.+-]+/|done: |Some )' "$raw" |
      tee -a "$results" || true
    if ! grep -a -q '^done: ' "$raw"; then
      {
        echo "ERROR: the $group benchmarks ended early (raw output: $raw):"
        grep -a -m 3 -E 'Unhandled|terminate|abort' "$raw" || true
      } | tee -a "$results"
      status=1
    fi
  done

  echo
  echo "--- Win32 whole programs (under Wine, each run through cmake/wine-run.sh)"
  local hook server
  hook="$(oxcore_program "$WIN32_DIR" OXCORE_HOOK_EXE)"
  server="$(oxcore_program "$WIN32_DIR" OXCORE_SERVER_EXE)"
  time_runs "wine: fileop-hook (no arguments: start+exit)" oxcore_wine "$WIN32_DIR" "$hook"
  time_runs "wine: fileop-hook -u, no server" oxcore_wine "$WIN32_DIR" "$hook" -u
  if [[ -n "$server" && -f "$server" ]]; then
    time_against_server "wine: fileop-hook -u against fileop-server" \
      "$WIN32_DIR/bench-server.log" oxcore_wine "$WIN32_DIR" "$server" -- \
      oxcore_wine "$WIN32_DIR" "$hook" -u || status=1
  else
    echo "  (fileop-server not built: no runs against a server)"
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
echo "================ whole programs ================"
cat "$SUMMARY_FILE"
echo "Benchmark tables: $NATIVE_DIR/bench-results.txt, $WIN32_DIR/bench-results.txt"
oxcore_summary
