#!/usr/bin/env bash
# Installs everything the oxcore builds and tests need on Debian 12
# (as root; uses only the Debian package mirrors).  Safe to re-run: nothing
# is downloaded when every package is already installed.
#
#   scripts/setup.sh            native toolchains + Windows cross toolchains + Wine
#   scripts/setup.sh --native   native toolchains (GCC, Clang) only
set -euo pipefail

want_win32=1
for arg in "$@"; do
  case "$arg" in
    --native) want_win32=0 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "setup.sh: unknown argument '$arg'" >&2; exit 2 ;;
  esac
done

export DEBIAN_FRONTEND=noninteractive

# nlohmann-json3-dev: header-only JSON for nccall and ncdump (the cross builds use the same
# headers). pkgconf: the package tests build a consumer through pkg-config.
native_packages=(
  cmake g++ make ninja-build file python3 pkgconf
  googletest libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
)
# clang: the compiler of the clang leg of scripts/test.sh.
native_packages+=(clang)
# man-db (with groff-base): the package test shows each installed man page with man -l.
native_packages+=(man-db groff-base)
# libclang-rt-dev: Clang's sanitizer runtimes and libFuzzer (the tsan and fuzz legs).
native_packages+=(libclang-rt-dev)
# clang-format-14: the one version that scripts/check_format.sh and apply_format.sh call.
native_packages+=(clang-format-14)
# The -posix compiler (winpthreads thread model) is the one with std::thread.
# wine32:i386 is the 32-bit loader that runs our i686 programs; it works
# without recommended packages (console programs, no X server needed).
win32_packages=(
  gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix binutils-mingw-w64-i686
  wine wine32:i386
)
# The Win64 leg: the x86_64 cross compilers, and wine64, the 64-bit loader that runs x86_64
# programs (in a 64-bit prefix it hands i686 ones on to wine32).
win32_packages+=(
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64
)

# The installer examples (examples/installers/) that the Win32 leg builds and runs under Wine:
# wixl (msitools) builds the MSI, makensis (nsis) the NSIS installer.
win32_packages+=(wixl msitools nsis)

log() { echo "setup: $*"; }

is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo_cmd=(sudo)
  fi
fi

# libmsgpack-cxx-dev and libicu-dev: benchmark-only comparators (scripts/bench.sh); msgpack-c/C++
# is header-only and also compiled into the Win32 benchmarks, ICU natively only.
native_packages+=(libmsgpack-cxx-dev libicu-dev)

packages=("${native_packages[@]}")
if [[ $want_win32 -eq 1 ]]; then
  packages+=("${win32_packages[@]}")
fi

if [[ $want_win32 -eq 1 ]] && [[ "$(dpkg --print-architecture)" == amd64 ]] \
   && ! dpkg --print-foreign-architectures | grep -qx i386; then
  log "enabling the i386 architecture (for wine32)"
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  is_installed "$p" || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  log "all packages present"
else
  log "installing: ${missing[*]}"
  apt_opts=(-y -q --no-install-recommends -o DPkg::Lock::Timeout=600)
  installed=0
  for attempt in 1 2 3; do
    # Package lists may be missing or stale on a fresh machine.
    "${sudo_cmd[@]}" apt-get -q -o DPkg::Lock::Timeout=600 update || true
    if "${sudo_cmd[@]}" apt-get install "${apt_opts[@]}" "${missing[@]}"; then
      installed=1
      break
    fi
    log "apt-get install failed (attempt $attempt), retrying"
    sleep $((attempt * 5))
  done
  if [[ $installed -ne 1 ]]; then
    log "ERROR: could not install: ${missing[*]}" >&2
    exit 1
  fi
fi

# The tools the builds call directly.
check_tool() {
  if ! command -v "$1" >/dev/null 2>&1 && [[ ! -x "$1" ]]; then
    log "ERROR: '$1' missing after install" >&2
    exit 1
  fi
}
for t in cmake g++ ctest file pkg-config; do check_tool "$t"; done
if [[ $want_win32 -eq 1 ]]; then
  for t in i686-w64-mingw32-g++-posix i686-w64-mingw32-gcc-posix \
           i686-w64-mingw32-windres wine wineserver /usr/lib/wine/wine; do
    check_tool "$t"
  done
  for t in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix /usr/lib/wine/wine64; do
    check_tool "$t"
  done
fi
for t in clang clang++ python3; do check_tool "$t"; done
log "ok"
