#!/usr/bin/env bash
# Builds and tests oxcore in legs. Each leg has a build tree of its own and builds with warnings as
# errors (OXCORE_WERROR=ON):
#
#   leg     compiler                 target                       build type      build tree
#   native  GCC, ASan + UBSan        Linux x86_64                 Debug           build/native-asan
#   clang   Clang                    Linux x86_64                 Release (-O3)   build/clang-release
#   win32   mingw-w64 GCC (i686)     32-bit Windows, 32-bit Wine  RelWithDebInfo  build/win32
#   win64   mingw-w64 GCC (x86_64)   64-bit Windows, 64-bit Wine  RelWithDebInfo  build/win64
#   tsan    Clang, ThreadSanitizer   Linux x86_64                 RelWithDebInfo  build/clang-tsan
#           (the library, the programs and the tests; the benchmarks are not built)
#   fuzz    Clang, ASan + UBSan      Linux x86_64                 RelWithDebInfo  build/fuzz-ci
#           (the libFuzzer targets of fuzz/, each run OXCORE_FUZZ_SECONDS, default 60, all three
#           at once; a crash, leak or time-out fails it; scripts/fuzz.sh), after the layer check
#
#   scripts/test.sh              set-up, then every leg
#   scripts/test.sh LEG...       set-up for those legs, then only those legs
#
# Legs run side by side where there are cores for it (OXCORE_PARALLEL_LEGS), each as its own
# process group, writing everything to build/logs/LEG.log; legs run one at a time also show it as
# it goes. The summary has one line per leg
# (compiler, target, build type, sanitizer, result, test cases passed / failed / skipped, time)
# and ends in "total: N passed, N failed, N skipped". Cases are counted alike on every leg: the
# native legs run one ctest test per case, the Windows legs one per program and count the cases
# of its GoogleTest report (scripts/test_counts.py). A leg that fails before its tests report
# counts as one failed case. The exit status is 0 only when every leg passed.
#
# Environment:
#   OXCORE_JOBS        jobs of the whole run (default nproc): legs running side by side share
#                      them for building; each leg's ctest runs OXCORE_JOBS tests at a time
#   OXCORE_PARALLEL_LEGS  legs at once (default OXCORE_JOBS / 2, at least 1: on two cores the
#                      legs run one after another, each building with both)
#   OXCORE_LEG_JOBS    build jobs of each leg (default OXCORE_JOBS / legs at once, rounded up)
#   OXCORE_WINE_JOBS   test programs run at a time under Wine (default min(OXCORE_JOBS, 4))
#   OXCORE_SKIP_SETUP=1      do not run scripts/setup.sh
#   OXCORE_CMAKE_ARGS  extra configure arguments for every leg (after the leg's own, so they win)
#   OXCORE_FUZZ_SECONDS  how long the fuzz leg runs each target (default 60)
#   OXCORE_FORMAT_CHECK  1 (default): the native leg also runs scripts/check_format.sh, and code
#                      not laid out as .clang-format says fails it (one failed case); 0: it does not
#
# Adding a leg: one line in LEG_TABLE and a function leg_NAME BUILD_DIR that configures
# (configure_leg or configure_mingw_leg), builds (build_leg) and tests (run_ctest, which records
# the counts; a leg that tests otherwise writes "PASSED FAILED SKIPPED" to BUILD_DIR/leg-counts).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"

# name    build tree (under build/)   set-up it needs (native, wine)
LEG_TABLE=(
  "native native-asan   native"
  "clang  clang-release native"
  "win32  win32         wine"
  "win64  win64         wine"
  "tsan   clang-tsan    native"
  "fuzz   fuzz-ci       native"
)

LOG_DIR="$ROOT/build/logs"
JOBS="${OXCORE_JOBS:-$(nproc)}"
TEST_JOBS="$JOBS"
WINE_JOBS="${OXCORE_WINE_JOBS:-$(( JOBS < 4 ? JOBS : 4 ))}"
BUILD_JOBS="${OXCORE_LEG_JOBS:-$JOBS}"
read -r -a EXTRA_CMAKE_ARGS <<<"${OXCORE_CMAKE_ARGS:-}"
# Off until the tree has been laid out once with scripts/apply_format.sh; then the default is 1.
FORMAT_CHECK="${OXCORE_FORMAT_CHECK:-1}"

leg_field() {  # leg_field NAME COLUMN: a column of the leg's LEG_TABLE line (1: tree, 2: set-up)
  local row fields
  for row in "${LEG_TABLE[@]}"; do
    read -r -a fields <<<"$row"
    if [[ "${fields[0]}" == "$1" ]]; then
      echo "${fields[$2]}"
      return 0
    fi
  done
  return 1
}

leg_dir() { echo "$ROOT/build/$(leg_field "$1" 1)"; }

# --- What legs are made of ----------------------------------------------------------------------

# configure_leg BUILD_DIR [cmake args...]: a native tree, warnings as errors.
configure_leg() {
  local dir="$1"; shift
  oxcore_configure "$dir" -DOXCORE_WERROR=ON "$@" "${EXTRA_CMAKE_ARGS[@]}"
}

# configure_mingw_leg BUILD_DIR TOOLCHAIN [cmake args...]: a Windows cross tree.
configure_mingw_leg() {
  local dir="$1" toolchain="$2"; shift 2
  oxcore_configure_mingw "$dir" "$toolchain" -DOXCORE_WERROR=ON "$@" "${EXTRA_CMAKE_ARGS[@]}"
}

# build_leg BUILD_DIR: builds everything; sub-builds (the Win64 tree's 32-bit peer) get as many
# jobs through CMAKE_BUILD_PARALLEL_LEVEL.
build_leg() {
  CMAKE_BUILD_PARALLEL_LEVEL="$BUILD_JOBS" cmake --build "$1" -j "$BUILD_JOBS"
}

# run_ctest BUILD_DIR JOBS [REPORTS_DIR]: runs the tree's tests and records its case counts in
# BUILD_DIR/leg-counts; fails when a test failed. REPORTS_DIR: where the test programs leave
# their GoogleTest reports (Windows trees), emptied first.
run_ctest() {
  local dir="$1" jobs="$2" reports="${3:-}" status=0
  local junit="$dir/ctest-junit.xml"
  rm -f "$junit"
  if [[ -n "$reports" ]]; then
    rm -rf "$reports"
    mkdir -p "$reports"
  fi
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" \
        --output-junit "$junit" </dev/null || status=$?
  if [[ -f "$junit" ]]; then
    python3 "$ROOT/scripts/test_counts.py" "$junit" ${reports:+"$reports"} >"$dir/leg-counts"
  fi
  return "$status"
}

# count_failed_case BUILD_DIR: one more failed case in BUILD_DIR/leg-counts (a check of the leg
# that is not a test of the tree).
count_failed_case() {
  local p=0 f=0 s=0
  if [[ -f "$1/leg-counts" ]]; then read -r p f s <"$1/leg-counts"; fi
  echo "$p $((f + 1)) $s" >"$1/leg-counts"
}

# check_programs BUILD_DIR KIND: fileop-hook and fileop-server are executables of that kind, as
# file(1) names it.
check_programs() {
  local dir="$1" kind="$2" key program found
  for key in OXCORE_HOOK_EXE OXCORE_SERVER_EXE; do
    program="$(oxcore_program "$dir" "$key")"
    found="$(file -b "$program")"
    echo "$(basename "$program"): $found"
    if [[ "$found" != "$kind"* ]]; then
      echo "ERROR: $program is not a '$kind'" >&2
      return 1
    fi
  done
}

# mingw_leg BUILD_DIR TOOLCHAIN KIND: cross build, program check, every test under Wine.
mingw_leg() {
  local dir="$1" toolchain="$2" kind="$3"
  configure_mingw_leg "$dir" "$toolchain"
  build_leg "$dir"
  check_programs "$dir" "$kind"
  # The prefix is made up front, so that its start-up does not count against the first test's
  # time limit; its wineserver ends with the leg, whatever happens.
  trap 'oxcore_wine "$dir" --kill' EXIT
  oxcore_wine "$dir" --init
  run_ctest "$dir" "$WINE_JOBS" "$dir/tests/results"
}

# --- The legs -----------------------------------------------------------------------------------

leg_native() {
  configure_leg "$1" -DCMAKE_BUILD_TYPE=Debug -DOXCORE_SANITIZE=ON
  build_leg "$1"
  local status=0
  run_ctest "$1" "$TEST_JOBS" || status=$?
  if [[ "$FORMAT_CHECK" == 1 ]] && ! bash "$ROOT/scripts/check_format.sh"; then
    count_failed_case "$1"
    status=1
  fi
  return "$status"
}

leg_clang() {
  configure_leg "$1" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
                -DCMAKE_BUILD_TYPE=Release
  build_leg "$1"
  run_ctest "$1" "$TEST_JOBS"
}

leg_tsan() {
  configure_leg "$1" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
                -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXCORE_TSAN=ON
  build_leg "$1"
  run_ctest "$1" "$TEST_JOBS"
}

leg_fuzz() {
  local checked failed skipped passed status
  configure_leg "$1" "${OXCORE_FUZZ_CMAKE_ARGS[@]}"
  build_leg "$1"
  # The tree's ctest tests first (the layer and header checks); their cases count with the
  # targets'.
  run_ctest "$1" "$TEST_JOBS"
  read -r checked _ _ <"$1/leg-counts"
  status=0
  bash "$ROOT/scripts/fuzz.sh" --run "$1" "${OXCORE_FUZZ_SECONDS:-60}" || status=$?
  read -r passed failed skipped <"$1/leg-counts"
  echo "$((passed + checked)) $failed $skipped" >"$1/leg-counts"
  return "$status"
}

leg_win32() { mingw_leg "$1" mingw-i686 "PE32 executable (console) Intel 80386"; }

leg_win64() { mingw_leg "$1" mingw-x86_64 "PE32+ executable (console) x86-64"; }

# --- Running and reporting ----------------------------------------------------------------------

# run_one_leg NAME: runs the leg in this process and leaves "STATUS SECONDS" in
# build/logs/NAME.result.
run_one_leg() {
  local name="$1" dir start status
  dir="$(leg_dir "$name")"
  rm -f "$dir/leg-counts" "$LOG_DIR/$name.result"
  echo "=== $name: $dir"
  start=$(date +%s)
  set +e
  ( set -euo pipefail; trap 'exit 130' INT TERM; "leg_$name" "$dir" )
  status=$?
  set -e
  echo "$status $(( $(date +%s) - start ))" >"$LOG_DIR/$name.result"
  return 0
}

# report_leg NAME: prints the leg's summary line; adds its counts to the totals.
TOTAL_PASSED=0
TOTAL_FAILED=0
TOTAL_SKIPPED=0
FAILED_LEGS=0
report_leg() {
  local name="$1" dir status=1 seconds=0 result counts p=0 f=0 s=0 facts=() key
  dir="$(leg_dir "$name")"
  if [[ -f "$LOG_DIR/$name.result" ]]; then read -r status seconds <"$LOG_DIR/$name.result"; fi
  for key in OXCORE_COMPILER OXCORE_TARGET OXCORE_BUILD_TYPE OXCORE_SANITIZER; do
    local value=""
    if [[ -f "$dir/oxcore-programs.env" ]]; then value="$(oxcore_program "$dir" "$key")"; fi
    facts+=("${value:-?}")
  done
  if [[ -f "$dir/leg-counts" ]]; then
    read -r p f s <"$dir/leg-counts"
    counts="$p passed, $f failed, $s skipped"
  else
    f=1
    counts="no tests reported (counted as 1 failed)"
  fi
  if [[ "$status" -eq 0 ]]; then result=OK; else result=FAILED; FAILED_LEGS=$((FAILED_LEGS + 1)); fi
  printf '  %-7s %-14s %-15s %-15s %-11s %-7s %-38s %5ss\n' "$name" "${facts[0]}" \
         "${facts[1]}" "${facts[2]}" "${facts[3]}" "$result" "$counts" "$seconds"
  TOTAL_PASSED=$((TOTAL_PASSED + p))
  TOTAL_FAILED=$((TOTAL_FAILED + f))
  TOTAL_SKIPPED=$((TOTAL_SKIPPED + s))
}

# The process group of each leg running in the background, ended if the run is interrupted.
LEG_PIDS=()
end_legs() {
  local pid
  for pid in "${LEG_PIDS[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
}

main() {
  if [[ "${1:-}" == "--leg" ]]; then  # one leg in this process (the runner's form)
    run_one_leg "$2"
    return 0
  fi

  local legs=("$@") name
  if [[ ${#legs[@]} -eq 0 ]]; then
    local row fields
    for row in "${LEG_TABLE[@]}"; do read -r -a fields <<<"$row"; legs+=("${fields[0]}"); done
  fi
  local setup_args=(--native)
  for name in "${legs[@]}"; do
    if ! leg_field "$name" 0 >/dev/null; then
      local known=() row fields
      for row in "${LEG_TABLE[@]}"; do read -r -a fields <<<"$row"; known+=("${fields[0]}"); done
      echo "test.sh: unknown leg '$name' (legs: ${known[*]})" >&2
      return 2
    fi
    if [[ "$(leg_field "$name" 2)" == wine ]]; then setup_args=(); fi
  done

  if [[ "${OXCORE_SKIP_SETUP:-0}" != 1 ]]; then
    echo "=== setup"
    bash "$ROOT/scripts/setup.sh" "${setup_args[@]}"
  fi
  mkdir -p "$LOG_DIR"

  # Legs at once: one per two jobs. Their builds are CPU-bound, so on two cores one leg at a time
  # (each building with both) finishes first; with more cores, legs side by side fill them.
  local slots="${OXCORE_PARALLEL_LEGS:-$(( JOBS / 2 ))}"
  if (( slots < 1 )); then slots=1; fi
  if (( slots > ${#legs[@]} )); then slots=${#legs[@]}; fi
  if [[ -z "${OXCORE_LEG_JOBS:-}" ]]; then
    export OXCORE_LEG_JOBS=$(( (JOBS + slots - 1) / slots ))
  fi

  local run_start
  run_start=$(date +%s)
  trap 'end_legs; exit 130' INT TERM
  declare -A leg_of=()
  local waiting=("${legs[@]}") running=() done_pid pid status seconds log
  while (( ${#waiting[@]} > 0 || ${#running[@]} > 0 )); do
    while (( ${#waiting[@]} > 0 && ${#running[@]} < slots )); do
      name="${waiting[0]}"
      waiting=("${waiting[@]:1}")
      log="$LOG_DIR/$name.log"
      if (( slots == 1 )); then  # one at a time: shown as it goes, too
        # shellcheck disable=SC2016  # expanded by the inner bash
        setsid bash -c 'bash "$0" --leg "$1" 2>&1 | tee "$2"' "$ROOT/scripts/test.sh" "$name" \
          "$log" </dev/null &
      else
        setsid bash "$ROOT/scripts/test.sh" --leg "$name" </dev/null >"$log" 2>&1 &
        echo "=== $name: started (log: build/logs/$name.log)"
      fi
      LEG_PIDS+=("$!")
      running+=("$!")
      leg_of[$!]="$name"
    done
    done_pid=""
    wait -n -p done_pid "${running[@]}" || true
    [[ -n "$done_pid" ]] || continue
    local still=()
    for pid in "${running[@]}"; do [[ "$pid" == "$done_pid" ]] || still+=("$pid"); done
    running=("${still[@]}")
    name="${leg_of[$done_pid]}"
    status=1 seconds=0
    if [[ -f "$LOG_DIR/$name.result" ]]; then read -r status seconds <"$LOG_DIR/$name.result"; fi
    if [[ "$status" -eq 0 ]]; then
      echo "=== $name: OK ($seconds s)"
    elif (( slots == 1 )); then
      echo "=== $name: FAILED ($seconds s)"
    else
      echo "=== $name: FAILED ($seconds s); the end of build/logs/$name.log:"
      tail -n 60 "$LOG_DIR/$name.log" | sed 's/^/    /'
    fi
  done
  trap - INT TERM

  echo
  echo "================ summary ($(( $(date +%s) - run_start )) s) ================"
  for name in "${legs[@]}"; do report_leg "$name"; done
  if [[ $FAILED_LEGS -eq 0 ]]; then echo "RESULT: OK"; else echo "RESULT: FAILED"; fi
  echo "total: ${TOTAL_PASSED} passed, ${TOTAL_FAILED} failed, ${TOTAL_SKIPPED} skipped"
  [[ $FAILED_LEGS -eq 0 ]]
}

main "$@"
