#!/usr/bin/env bash
# Builds the programs and runs them once on each platform:
#   native:  build/native (RelWithDebInfo, no sanitizers), fileop-hook -u
#   Win32:   build/win32 (cross build), fileop-hook.exe -u under Wine
# Prints each program's exit status.  Exits non-zero only when a build (or
# the setup) fails; the programs' own statuses are reported, not judged.
#
#   scripts/demo.sh             setup + native + Win32
#   scripts/demo.sh native      native only (setup of the native tools only)
#   scripts/demo.sh win32       Win32 only
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"

JOBS="${OXCORE_JOBS:-$(nproc)}"
NATIVE_DIR="$ROOT/build/native"
WIN32_DIR="$ROOT/build/win32"

# Programs the demo needs (tests are not built).  fileop-server is added
# once the tree has it.
demo_targets() {
  local dir="$1" targets=(fileop-hook)
  if [[ -n "$(oxcore_program "$dir" OXCORE_SERVER_EXE)" ]]; then
    targets+=(fileop-server)
  fi
  echo "${targets[@]}"
}

build_native() {
  echo "--- native build ($NATIVE_DIR)"
  oxcore_configure "$NATIVE_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXCORE_SANITIZE=OFF
  # shellcheck disable=SC2046
  cmake --build "$NATIVE_DIR" -j "$JOBS" --target $(demo_targets "$NATIVE_DIR")
}

build_win32() {
  echo "--- Win32 build ($WIN32_DIR)"
  oxcore_configure_win32 "$WIN32_DIR"
  # shellcheck disable=SC2046
  cmake --build "$WIN32_DIR" -j "$JOBS" --target $(demo_targets "$WIN32_DIR")
  echo "fileop-hook.exe: $(file -b "$(oxcore_program "$WIN32_DIR" OXCORE_HOOK_EXE)")"
}

# run_and_report LABEL COMMAND [ARGS...]: runs the command, prints its status.
run_and_report() {
  local label="$1"; shift
  local status=0
  echo "\$ $*"
  "$@" </dev/null || status=$?
  echo ">>> ${label} exit status: ${status}"
  return 0
}

run_native_demo() {
  local hook
  hook="$(oxcore_program "$NATIVE_DIR" OXCORE_HOOK_EXE)"
  run_and_report "native fileop-hook -u" "$hook" -u
}

run_win32_demo() {
  local hook
  hook="$(oxcore_program "$WIN32_DIR" OXCORE_HOOK_EXE)"
  # Every Windows process of the demo lives in the build tree's Wine
  # prefix; end them and the wineserver when the demo is over.
  trap 'oxcore_wine "$WIN32_DIR" --kill' EXIT
  oxcore_wine "$WIN32_DIR" --init
  run_and_report "win32 fileop-hook.exe -u (Wine)" oxcore_wine "$WIN32_DIR" "$hook" -u
}

main() {
  local what=("$@")
  if [[ ${#what[@]} -eq 0 ]]; then what=(native win32); fi
  local setup_args=(--native)
  for w in "${what[@]}"; do
    case "$w" in
      native) ;;
      win32) setup_args=() ;;
      *) echo "demo.sh: unknown argument '$w' (native, win32)" >&2; exit 2 ;;
    esac
  done
  if [[ "${OXCORE_SKIP_SETUP:-0}" != 1 ]]; then
    bash "$ROOT/scripts/setup.sh" "${setup_args[@]}"
  fi
  for w in "${what[@]}"; do
    case "$w" in
      native) build_native; run_native_demo ;;
      win32)  build_win32;  run_win32_demo ;;
    esac
  done
}

main "$@"
