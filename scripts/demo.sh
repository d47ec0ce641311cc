#!/usr/bin/env bash
# Builds the programs and runs them together once on each platform:
#   native:  build/native (RelWithDebInfo, no sanitizers)
#   Win32:   build/win32 (cross build), both programs under Wine in one prefix
# Each round starts fileop-server on the default pipe in the background (its log going to a
# file), waits for its "listening" line, runs `fileop-hook -u`, waits for the server to stop, then
# shows the server's log (the connection, the "QuitServer" call, the stop) and both exit statuses.
#
#   scripts/demo.sh             setup + native + Win32
#   scripts/demo.sh native      native only (setup of the native tools only)
#   scripts/demo.sh win32       Win32 only
#
# The programs' statuses are reported, not judged. The script exits non-zero when a build (or
# the setup) fails, or when a round cannot run: the server does not start listening, or does not
# stop, within OXCORE_DEMO_WAIT seconds (default 60). Leftover processes are always ended.
#
# The native round holds the lock that the tests on the default pipe take
# (/tmp/oxcore-test-default_pipe.lock), so it never meets them.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"

JOBS="${OXCORE_JOBS:-$(nproc)}"
DEMO_WAIT="${OXCORE_DEMO_WAIT:-60}"
NATIVE_DIR="$ROOT/build/native"
WIN32_DIR="$ROOT/build/win32"
DEFAULT_PIPE_LOCK="/tmp/oxcore-test-default_pipe.lock"

# The round in progress: what to end if the script leaves early.
DEMO_SERVER_PID=""
DEMO_WINE_DIR=""
DEMO_FAILED=0

cleanup() {
  if [[ -n "$DEMO_SERVER_PID" ]] && kill -0 "$DEMO_SERVER_PID" 2>/dev/null; then
    kill "$DEMO_SERVER_PID" 2>/dev/null || true
    sleep 0.2
    kill -9 "$DEMO_SERVER_PID" 2>/dev/null || true
  fi
  DEMO_SERVER_PID=""
  if [[ -n "$DEMO_WINE_DIR" ]]; then
    oxcore_wine "$DEMO_WINE_DIR" --kill || true
    DEMO_WINE_DIR=""
  fi
}
trap cleanup EXIT

build_native() {
  echo "--- native build ($NATIVE_DIR)"
  oxcore_configure "$NATIVE_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXCORE_SANITIZE=OFF
  cmake --build "$NATIVE_DIR" -j "$JOBS" --target fileop-hook fileop-server
}

build_win32() {
  echo "--- Win32 build ($WIN32_DIR)"
  oxcore_configure_win32 "$WIN32_DIR"
  cmake --build "$WIN32_DIR" -j "$JOBS" --target fileop-hook fileop-server
  echo "fileop-hook.exe:   $(file -b "$(oxcore_program "$WIN32_DIR" OXCORE_HOOK_EXE)")"
  echo "fileop-server.exe: $(file -b "$(oxcore_program "$WIN32_DIR" OXCORE_SERVER_EXE)")"
}

# wait_for_line FILE TEXT PID: true once FILE holds TEXT; false when PID ends first or
# DEMO_WAIT seconds pass.
wait_for_line() {
  local file="$1" text="$2" pid="$3" ticks=0
  while (( ticks < DEMO_WAIT * 10 )); do
    if grep -qF -- "$text" "$file" 2>/dev/null; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      grep -qF -- "$text" "$file" 2>/dev/null
      return
    fi
    sleep 0.1
    ticks=$((ticks + 1))
  done
  return 1
}

# wait_for_end PID: true once PID has ended (within DEMO_WAIT seconds).
wait_for_end() {
  local pid="$1" ticks=0
  while kill -0 "$pid" 2>/dev/null; do
    if (( ticks >= DEMO_WAIT * 10 )); then return 1; fi
    sleep 0.1
    ticks=$((ticks + 1))
  done
  return 0
}

# demo_round LABEL LOG SERVER-COMMAND... -- HOOK-COMMAND...
demo_round() {
  local label="$1" log="$2"; shift 2
  local server=() hook=()
  while [[ $# -gt 0 && "$1" != "--" ]]; do server+=("$1"); shift; done
  shift
  hook=("$@")

  rm -f "$log"
  echo "\$ ${server[*]} 2>$log &"
  "${server[@]}" </dev/null >"$log.stdout" 2>"$log" 8>&- &
  DEMO_SERVER_PID=$!
  if ! wait_for_line "$log" " listening on " "$DEMO_SERVER_PID"; then
    if kill -0 "$DEMO_SERVER_PID" 2>/dev/null; then
      echo "ERROR: ${label}: fileop-server did not start listening within ${DEMO_WAIT} s;" \
           "its log:" >&2
    else
      local early=0
      wait "$DEMO_SERVER_PID" || early=$?
      DEMO_SERVER_PID=""
      echo "ERROR: ${label}: fileop-server ended before listening (exit status ${early});" \
           "its log:" >&2
    fi
    tr -d '\r' <"$log" | sed 's/^/    /' >&2 || true
    cleanup
    DEMO_FAILED=1
    return 0
  fi

  local hook_status=0
  echo "\$ ${hook[*]}"
  timeout "$DEMO_WAIT" "${hook[@]}" </dev/null 8>&- || hook_status=$?
  if [[ $hook_status -eq 124 ]]; then
    echo "ERROR: ${label}: fileop-hook did not end within ${DEMO_WAIT} s" >&2
    DEMO_FAILED=1
  fi

  local server_status=0
  if wait_for_end "$DEMO_SERVER_PID"; then
    wait "$DEMO_SERVER_PID" || server_status=$?
    DEMO_SERVER_PID=""
  else
    echo "ERROR: ${label}: fileop-server did not stop within ${DEMO_WAIT} s" >&2
    server_status="(killed)"
    cleanup
    DEMO_FAILED=1
  fi

  echo "--- ${label}: fileop-server log ($log):"
  tr -d '\r' <"$log" | sed 's/^/    /'
  local part
  for part in " opened (client " ": QuitServer -> " " stopped ("; do
    if ! tr -d '\r' <"$log" | grep -qF -- "$part"; then
      echo "    (no line with '${part}')"
    fi
  done
  echo ">>> ${label} fileop-hook -u exit status: ${hook_status}"
  echo ">>> ${label} fileop-server exit status: ${server_status}"
}

run_native_demo() {
  local hook server
  hook="$(oxcore_program "$NATIVE_DIR" OXCORE_HOOK_EXE)"
  server="$(oxcore_program "$NATIVE_DIR" OXCORE_SERVER_EXE)"
  exec 8>"$DEFAULT_PIPE_LOCK"
  if ! flock -w "$DEMO_WAIT" 8; then
    echo "ERROR: the default pipe stayed in use (by tests?) for ${DEMO_WAIT} s" >&2
    DEMO_FAILED=1
    return 0
  fi
  demo_round "native" "$NATIVE_DIR/demo-server.log" "$server" -- "$hook" -u
  flock -u 8
  exec 8>&-
}

run_win32_demo() {
  local hook server wine=(bash "$ROOT/cmake/wine-run.sh" --prefix "$WIN32_DIR/wineprefix")
  hook="$(oxcore_program "$WIN32_DIR" OXCORE_HOOK_EXE)"
  server="$(oxcore_program "$WIN32_DIR" OXCORE_SERVER_EXE)"
  # Both programs run in the build tree's one Wine prefix, so they share one wineserver and see
  # the same named pipes. Whatever is left of them ends with that wineserver.
  DEMO_WINE_DIR="$WIN32_DIR"
  oxcore_wine "$WIN32_DIR" --init
  demo_round "win32 (Wine)" "$WIN32_DIR/demo-server.log" "${wine[@]}" "$server" -- \
    "${wine[@]}" "$hook" -u
  cleanup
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
  return "$DEMO_FAILED"
}

main "$@"
