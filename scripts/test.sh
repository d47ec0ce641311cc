#!/usr/bin/env bash
# Builds and tests oxcore on both backends:
#   1. native POSIX build with AddressSanitizer + UBSan   (build/native-asan)
#   2. Win32 i686 cross build, tests run under Wine       (build/win32)
# Both phases always run; the script exits non-zero if either fails.
#
#   scripts/test.sh              setup + both phases
#   scripts/test.sh native       only the native phase
#   scripts/test.sh win32        only the Win32 phase
#
# Environment: OXCORE_JOBS (build/test parallelism, default nproc),
#              OXCORE_WINE_JOBS (parallel Wine tests, default min(nproc, 4)),
#              OXCORE_SKIP_SETUP=1 (do not run scripts/setup.sh),
#              OXCORE_CMAKE_ARGS (extra configure arguments for both builds,
#              e.g. "-DOXCORE_WERROR=ON").
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"

phases=("$@")
if [[ ${#phases[@]} -eq 0 ]]; then
  phases=(native win32)
fi

JOBS="${OXCORE_JOBS:-$(nproc)}"
WINE_JOBS="${OXCORE_WINE_JOBS:-$(( JOBS < 4 ? JOBS : 4 ))}"

read -r -a EXTRA_CMAKE_ARGS <<<"${OXCORE_CMAKE_ARGS:-}"

NATIVE_DIR="$ROOT/build/native-asan"
WIN32_DIR="$ROOT/build/win32"

phase_native() {
  oxcore_configure "$NATIVE_DIR" \
    -DCMAKE_BUILD_TYPE=Debug \
    -DOXCORE_SANITIZE=ON \
    "${EXTRA_CMAKE_ARGS[@]}"
  cmake --build "$NATIVE_DIR" -j "$JOBS"
  ctest --test-dir "$NATIVE_DIR" --output-on-failure --no-tests=error \
        -j "$JOBS" </dev/null 2>&1 | tee "$NATIVE_DIR/ctest.log"
}

phase_win32() {
  oxcore_configure_win32 "$WIN32_DIR" "${EXTRA_CMAKE_ARGS[@]}"
  cmake --build "$WIN32_DIR" -j "$JOBS"
  local hook kind
  hook="$(oxcore_program "$WIN32_DIR" OXCORE_HOOK_EXE)"
  kind="$(file -b "$hook")"
  echo "fileop-hook: $kind"
  if [[ "$kind" != "PE32 executable (console) Intel 80386"* ]]; then
    echo "ERROR: $hook is not a 32-bit console PE executable" >&2
    return 1
  fi
  # Create the Wine prefix up front so its start-up does not count against
  # the first test's timeout; end its wineserver whatever happens.
  # (The phase runs in its own subshell, so EXIT is the end of the phase.)
  trap 'oxcore_wine "$WIN32_DIR" --kill' EXIT
  oxcore_wine "$WIN32_DIR" --init
  ctest --test-dir "$WIN32_DIR" --output-on-failure --no-tests=error \
        -j "$WINE_JOBS" </dev/null 2>&1 | tee "$WIN32_DIR/ctest.log"
}

if [[ "${OXCORE_SKIP_SETUP:-0}" != 1 ]]; then
  setup_args=(--native)
  for p in "${phases[@]}"; do
    if [[ "$p" == win32 ]]; then setup_args=(); fi
  done
  oxcore_phase setup - bash "$ROOT/scripts/setup.sh" "${setup_args[@]}"
fi
for p in "${phases[@]}"; do
  case "$p" in
    native) oxcore_phase "native (asan+ubsan) build+test" \
                         "$NATIVE_DIR/ctest.log" phase_native ;;
    win32)  oxcore_phase "win32 (wine) build+test" \
                         "$WIN32_DIR/ctest.log" phase_win32 ;;
    *) echo "test.sh: unknown phase '$p' (native, win32)" >&2; exit 2 ;;
  esac
done

oxcore_summary
