# shellcheck shell=bash
# Shared helpers for scripts/test.sh, demo.sh and bench.sh (sourced, not run).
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

# The configure arguments of the fuzz tree (scripts/fuzz.sh and the fuzz leg of scripts/test.sh):
# Clang with ASan, UBSan and libFuzzer; the library and the fuzz targets only.
OXCORE_FUZZ_CMAKE_ARGS=(
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DOXCORE_SANITIZE=ON -DOXCORE_BUILD_FUZZ=ON -DOXCORE_BUILD_TESTS=OFF -DOXCORE_BUILD_BENCH=OFF
  -DOXCORE_BUILD_PROGRAMS=OFF -DOXCORE_INSTALL=OFF
)

# oxcore_configure_mingw BUILD_DIR TOOLCHAIN [cmake args...]
#   A Windows cross build as test.sh, demo.sh and bench.sh use it: the mingw-w64
#   toolchain cmake/TOOLCHAIN.cmake (mingw-i686, mingw-x86_64), optimised with
#   debug info, assertions kept.
oxcore_configure_mingw() {
  local dir="$1" toolchain="$2"; shift 2
  oxcore_configure "$dir" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/$toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
    "$@"
}

# oxcore_configure_win32 BUILD_DIR [cmake args...]: the 32-bit Windows build.
oxcore_configure_win32() {
  local dir="$1"; shift
  oxcore_configure_mingw "$dir" mingw-i686 "$@"
}

# oxcore_program BUILD_DIR NAME
#   Prints a value from BUILD_DIR/oxcore-programs.env (written by CMake; the
#   top CMakeLists.txt lists the keys), or nothing when the key is missing.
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
#   (BUILD_DIR/wineprefix, the one ctest uses) and its architecture.
oxcore_wine() {
  local dir="$1" arch; shift
  arch="$(oxcore_program "$dir" OXCORE_WINEARCH)"
  bash "$ROOT/cmake/wine-run.sh" --arch "${arch:-win32}" --prefix "$dir/wineprefix" "$@"
}

# Phase bookkeeping (scripts/bench.sh) ----------------------------------------
OXCORE_PHASE_NAMES=()
OXCORE_PHASE_RESULTS=()
OXCORE_PHASE_TIMES=()

# oxcore_phase NAME COMMAND [ARGS...]
#   Runs COMMAND in a subshell with errexit, times it and records the
#   result.  Never aborts the caller.
oxcore_phase() {
  local name="$1"; shift
  echo
  echo "=== ${name} ==="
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
  if [[ $rc -eq 0 ]]; then
    echo "=== ${name}: OK ($((end - start)) s) ==="
  else
    echo "=== ${name}: FAILED with status ${rc} ($((end - start)) s) ==="
  fi
}

# oxcore_summary
#   Prints one line per phase; returns 1 if any phase failed.
oxcore_summary() {
  local i failed=0
  echo
  echo "================ summary ================"
  for i in "${!OXCORE_PHASE_NAMES[@]}"; do
    if [[ "${OXCORE_PHASE_RESULTS[$i]}" -eq 0 ]]; then
      printf '  %-34s OK      %5ss\n' "${OXCORE_PHASE_NAMES[$i]}" "${OXCORE_PHASE_TIMES[$i]}"
    else
      printf '  %-34s FAILED  %5ss\n' "${OXCORE_PHASE_NAMES[$i]}" "${OXCORE_PHASE_TIMES[$i]}"
      failed=1
    fi
  done
  echo "========================================="
  if [[ $failed -ne 0 ]]; then
    echo "RESULT: FAILED"
  else
    echo "RESULT: OK"
  fi
  return $failed
}
