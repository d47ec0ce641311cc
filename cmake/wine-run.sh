#!/usr/bin/env bash
# Runs a Windows program under Wine in a private prefix.
#
#   wine-run.sh [--arch A] [--prefix DIR] PROGRAM [ARGS...]   run PROGRAM, exit with its status
#   wine-run.sh [--arch A] [--prefix DIR] --init              only create/refresh the prefix
#   wine-run.sh [--prefix DIR] --kill                         end the prefix's wineserver and
#                                                             every Windows process still in it
#
# DIR defaults to $OXCORE_WINEPREFIX.  The cross toolchains pass --arch and
# --prefix <build dir>/wineprefix, so each build tree has its own prefix and
# nothing ever touches ~/.wine.  A is the prefix's architecture: win32 (the
# default: 32-bit Wine, i686 programs) or win64 (64-bit Wine, which runs
# x86_64 and i686 programs side by side in one prefix).  The prefix is created
# on first use (`wineboot -i`, no Mono/Gecko prompts); concurrent first uses
# are serialised with a lock, so `ctest -jN` on a fresh tree is safe.
#
# Environment given to Wine:
#   WINEPREFIX=DIR  WINEARCH=A  WINEDEBUG=-all (override: OXCORE_WINEDEBUG)
#   WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" (no Mono/Gecko
#   install prompts, no desktop menu entries written to $HOME)
set -euo pipefail

prefix="${OXCORE_WINEPREFIX:-}"
arch=win32
mode=run
while [[ $# -gt 0 ]]; do
  case "$1" in
    --arch) arch="$2"; shift 2 ;;
    --arch=*) arch="${1#--arch=}"; shift ;;
    --prefix) prefix="$2"; shift 2 ;;
    --prefix=*) prefix="${1#--prefix=}"; shift ;;
    --init) mode="init"; shift ;;
    --kill) mode="kill"; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done

if [[ -z "$prefix" ]]; then
  echo "wine-run.sh: no prefix (use --prefix DIR or set OXCORE_WINEPREFIX)" >&2
  exit 125
fi
case "$prefix" in /*) ;; *) prefix="$PWD/$prefix" ;; esac

find_tool() {
  local name="$1" fallback="$2" package="$3"
  if command -v "$name" >/dev/null 2>&1; then
    command -v "$name"
  elif [[ -x "$fallback" ]]; then
    echo "$fallback"
  else
    echo "wine-run.sh: '$name' not found (install the $package package)" >&2
    exit 125
  fi
}
# Debian's `wine` starts the 32-bit loader whenever it is installed; a 64-bit prefix needs the
# 64-bit one, which hands 32-bit programs on to the 32-bit loader itself.
case "$arch" in
  win32) WINE="$(find_tool wine /usr/lib/wine/wine "wine and wine32:i386")" ;;
  win64) WINE="$(find_tool wine64 /usr/lib/wine/wine64 wine64)" ;;
  *) echo "wine-run.sh: unknown architecture '$arch' (win32, win64)" >&2; exit 125 ;;
esac
WINESERVER="$(find_tool wineserver /usr/lib/wine/wineserver wine)"

export WINEPREFIX="$prefix"
export WINEARCH="$arch"
export WINEDEBUG="${OXCORE_WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Console programs only: never try to reach an X server.
unset DISPLAY WAYLAND_DISPLAY

if [[ "$mode" == kill ]]; then
  if [[ -d "$prefix" ]]; then
    "$WINESERVER" -k >/dev/null 2>&1 || true
    "$WINESERVER" -w >/dev/null 2>&1 || true
  fi
  exit 0
fi

ready="$prefix/.oxcore-prefix-ready"
if [[ ! -f "$ready" ]]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [[ ! -f "$ready" ]]; then
    log="$prefix.init.log"
    # (fd 9 is closed for Wine: its wineserver must not inherit the lock.)
    if ! "$WINE" wineboot -i </dev/null >"$log" 2>&1 9>&-; then
      echo "wine-run.sh: creating Wine prefix $prefix failed; see $log" >&2
      cat "$log" >&2 || true
      exit 125
    fi
    # Let the server flush the new registry before anyone relies on it.
    "$WINESERVER" -w >/dev/null 2>&1 || true
    touch "$ready"
  fi
  flock -u 9
  exec 9>&-
fi

if [[ "$mode" == init ]]; then
  exit 0
fi

if [[ $# -eq 0 ]]; then
  echo "usage: wine-run.sh [--arch win32|win64] [--prefix DIR] PROGRAM [ARGS...] | --init | --kill" >&2
  exit 125
fi

status=0
"$WINE" "$@" || status=$?
exit "$status"
