# shellcheck shell=bash
# Shared helpers for scripts/test.sh and scripts/demo.sh (sourced, not run).
# Expects ROOT to be the repository root.

# oxcore_configure BUILD_DIR [cmake args...]
#   Configures BUILD_DIR from $ROOT.  A new tree uses Ninja when it is
#   installed; an existing tree keeps the generator it was made with.
oxcore_configure() {
  local dir="$1"; shift
  local gen=()
  if [[ ! -f "$dir/CMakeCache.txt" ]] && command -v ninja >/dev/null 2>&1; then
    gen=(-G Ninja)
  fi
  cmake -S "$ROOT" -B "$dir" "${gen[@]}" "$@"
}

# oxcore_configure_win32 BUILD_DIR [cmake args...]
#   The Win32 cross build as test.sh and demo.sh both use it: i686 mingw-w64
#   toolchain, optimised with debug info, assertions kept.
oxcore_configure_win32() {
  local dir="$1"; shift
  oxcore_configure "$dir" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
    "$@"
}

# oxcore_program BUILD_DIR NAME
#   Prints a value from BUILD_DIR/oxcore-programs.env (written by CMake):
#   OXCORE_HOOK_EXE, OXCORE_SERVER_EXE (empty when there is no server),
#   OXCORE_PLATFORM.
oxcore_program() {
  local file="$1/oxcore-programs.env" key="$2" line
  [[ -f "$file" ]] || { echo "missing $file (configure first)" >&2; return 1; }
  while IFS= read -r line; do
    if [[ "$line" == "$key="* ]]; then
      echo "${line#*=}"
      return 0
    fi
  done <"$file"
  echo ""
}

# oxcore_wine BUILD_DIR [wine-run.sh args...]
#   Runs cmake/wine-run.sh with the build tree's private prefix
#   (BUILD_DIR/wineprefix, the one ctest uses).
oxcore_wine() {
  local dir="$1"; shift
  bash "$ROOT/cmake/wine-run.sh" --prefix "$dir/wineprefix" "$@"
}

# Phase bookkeeping -----------------------------------------------------------
OXCORE_PHASE_NAMES=()
OXCORE_PHASE_RESULTS=()
OXCORE_PHASE_TIMES=()
OXCORE_PHASE_LOGS=()

# oxcore_phase NAME CTEST_LOG COMMAND [ARGS...]
#   Runs COMMAND in a subshell with errexit, times it and records the
#   result.  CTEST_LOG ("-" for none) is where the phase tees ctest output;
#   its closing counts go into the summary.  Never aborts the caller.
oxcore_phase() {
  local name="$1" ctest_log="$2"; shift 2
  echo
  echo "=== ${name} ==="
  if [[ "$ctest_log" != "-" ]]; then rm -f "$ctest_log"; fi
  local start rc end
  start=$(date +%s)
  set +e
  ( set -euo pipefail; "$@" )
  rc=$?
  set -e
  end=$(date +%s)
  OXCORE_PHASE_NAMES+=("$name")
  OXCORE_PHASE_RESULTS+=("$rc")
  OXCORE_PHASE_TIMES+=("$((end - start))")
  OXCORE_PHASE_LOGS+=("$ctest_log")
  if [[ $rc -eq 0 ]]; then
    echo "=== ${name}: OK ($((end - start)) s) ==="
  else
    echo "=== ${name}: FAILED with status ${rc} ($((end - start)) s) ==="
  fi
}

# oxcore_summary
#   Prints one line per phase and the test totals; returns 1 if any phase
#   failed.
oxcore_summary() {
  local i failed=0 passed_tests=0 failed_tests=0 line counts
  echo
  echo "================ summary ================"
  for i in "${!OXCORE_PHASE_NAMES[@]}"; do
    counts=""
    local log="${OXCORE_PHASE_LOGS[$i]}"
    if [[ "$log" != "-" && -f "$log" ]]; then
      line="$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)"
      if [[ "$line" =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
        local f="${BASH_REMATCH[1]}" t="${BASH_REMATCH[2]}"
        passed_tests=$((passed_tests + t - f))
        failed_tests=$((failed_tests + f))
        counts="  [$((t - f))/${t} tests passed]"
      fi
    fi
    if [[ "${OXCORE_PHASE_RESULTS[$i]}" -eq 0 ]]; then
      printf '  %-34s OK      %5ss%s\n' "${OXCORE_PHASE_NAMES[$i]}" "${OXCORE_PHASE_TIMES[$i]}" "$counts"
    else
      printf '  %-34s FAILED  %5ss%s\n' "${OXCORE_PHASE_NAMES[$i]}" "${OXCORE_PHASE_TIMES[$i]}" "$counts"
      failed=1
    fi
  done
  echo "========================================="
  if [[ $failed -ne 0 ]]; then
    echo "RESULT: FAILED"
  else
    echo "RESULT: OK"
  fi
  echo "tests: ${passed_tests} passed, ${failed_tests} failed"
  return $failed
}
