#!/usr/bin/env bash
# Builds the example installers (fileop.wxs with wixl, fileop.nsi with makensis) around a built
# fileop-hook.exe and runs them silently under Wine, each step once with fileop-server.exe
# serving the default pipe and once with no server:
#   MSI:  msiexec /i fileop.msi /qn   and   msiexec /x fileop.msi /qn
#   NSIS: fileop-setup.exe /S /D=DIR  and   DIR\uninstall.exe /S _?=DIR
# Each installer must exit 0; with a server, the server must have received QuitServer and
# stopped (exit 0); without one, the MSI log must show the hook's custom action ending with
# success.
#
#   check_installers.sh HOOK_EXE SERVER_EXE WINE_RUN WINEPREFIX WORK_DIR
#
# WINE_RUN is cmake/wine-run.sh; the programs run in WINEPREFIX, so they share its wineserver and
# its pipes. The test owns the default pipe while it runs (ctest runs it alone).
set -euo pipefail

absolute() { case "$1" in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
hook="$(absolute "$1")" server="$(absolute "$2")" wine_run="$(absolute "$3")"
prefix="$(absolute "$4")" work="$(absolute "$5")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
wine=(bash "$wine_run" --arch win32 --prefix "$prefix")

rm -rf "$work"
mkdir -p "$work"
cp "$here/fileop.wxs" "$here/fileop.nsi" "$hook" "$work/"
cd "$work"
wixl -o fileop.msi fileop.wxs
makensis -V2 fileop.nsi >makensis.log
# msiexec's status through cmd: Wine passes on only the low 8 bits of a Unix exit status.
printf '@echo off\r\nmsiexec.exe %%*\r\necho msiexec-status=%%errorlevel%%\r\n' >run-msiexec.bat

winpath() { echo "Z:${1//\//\\}"; }
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Ends every Windows process of the prefix (a server left running would hold the pipe).
end_wine() { bash "$wine_run" --prefix "$prefix" --kill >/dev/null 2>&1 || true; }

server_pid=""
trap 'if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then end_wine; fi' EXIT
start_server() {
  "${wine[@]}" "$server" </dev/null >server.out 2>server.log &
  server_pid=$!
  for _ in $(seq 200); do
    grep -q " listening on " server.log 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  fail "fileop-server did not start: $(tr -d '\r' <server.log)"
  return 1
}

# check_server STEP: the server got QuitServer from the hook and stopped with 0.
check_server() {
  local status=0
  for _ in $(seq 400); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$server_pid" 2>/dev/null; then
    fail "$1: fileop-server still runs"
    end_wine
  fi
  wait "$server_pid" || status=$?
  grep -q "QuitServer -> result" server.log || fail "$1: the server got no QuitServer"
  [[ $status -eq 0 ]] || fail "$1: fileop-server exited with $status"
}

# run_msi STEP ARGS...: msiexec ARGS /qn with a log; its status must be 0.
run_msi() {
  local step="$1"; shift
  local output
  output="$("${wine[@]}" cmd /c "$(winpath "$work/run-msiexec.bat")" "$@" /qn \
            /l*v "$(winpath "$work/$step.log")" 2>&1 | tr -d '\r')" || true
  [[ "$output" == *"msiexec-status=0"* ]] || fail "$step: msiexec: $output"
}

# msi_action_ran STEP ACTION: the MSI log shows ACTION ending with success (1).
msi_action_ran() {
  [[ -f "$1.log" ]] || { fail "$1: no log"; return; }
  # The log is ASCII or UTF-16LE, by the msiexec at hand: without its NUL bytes it reads alike.
  tr -d '\000\r' <"$1.log" >"$1.txt"
  grep -Eq "Action ended .*$2\. Return value 1" "$1.txt" || fail "$1: no successful $2 in the log"
}

run_nsis() {
  local step="$1"; shift
  local status=0
  "${wine[@]}" "$@" </dev/null >"$step.out" 2>&1 || status=$?
  [[ $status -eq 0 ]] || fail "$step: exit status $status"
}

msi="$(winpath "$work/fileop.msi")"
nsis_dir='C:\oxcore-fileop-example-nsis'
setup="$work/fileop-setup.exe"
uninstall="$prefix/drive_c/oxcore-fileop-example-nsis/uninstall.exe"

# What an earlier run that failed half-way may have left installed goes first (quietly).
"${wine[@]}" cmd /c "$(winpath "$work/run-msiexec.bat")" /x "$msi" /qn >/dev/null 2>&1 || true
rm -rf "$prefix/drive_c/oxcore-fileop-example-nsis"

start_server && { run_msi msi-install /i "$msi"; check_server msi-install; }
run_msi msi-uninstall /x "$msi"
msi_action_ran msi-uninstall QuitServerOnUninstall
run_msi msi-install-alone /i "$msi"
msi_action_ran msi-install-alone QuitServerOnInstall
start_server && { run_msi msi-uninstall-served /x "$msi"; check_server msi-uninstall-served; }

start_server && { run_nsis nsis-install "$setup" /S "/D=$nsis_dir"; check_server nsis-install; }
run_nsis nsis-uninstall "$uninstall" /S "_?=$nsis_dir"
run_nsis nsis-install-alone "$setup" /S "/D=$nsis_dir"
start_server && {
  run_nsis nsis-uninstall-served "$uninstall" /S "_?=$nsis_dir"
  check_server nsis-uninstall-served
}

if [[ $failures -ne 0 ]]; then
  echo "$failures step(s) failed; logs in $work" >&2
  exit 1
fi
echo "installers passed: MSI and NSIS, install and uninstall, with and without a server"
