# The part of the mingw-w64 toolchains (mingw-i686.cmake, mingw-x86_64.cmake) that does not depend
# on the target; the including file sets OXCORE_MINGW_TRIPLE and OXCORE_WINEARCH first.
#
# The "-posix" compiler variants use the winpthreads thread model, which is
# what gives libstdc++ a working std::thread / std::mutex with GCC 12.  The
# plain names are only a fallback (on Debian they usually point at the
# "-win32" thread model, where std::thread is missing).
#
# Every executable is linked fully static, so it needs no libstdc++,
# libgcc or libwinpthread DLL next to it when Wine runs it.

set(CMAKE_SYSTEM_NAME Windows)

find_program(OXCORE_MINGW_CC
  NAMES ${OXCORE_MINGW_TRIPLE}-gcc-posix ${OXCORE_MINGW_TRIPLE}-gcc
  REQUIRED)
find_program(OXCORE_MINGW_CXX
  NAMES ${OXCORE_MINGW_TRIPLE}-g++-posix ${OXCORE_MINGW_TRIPLE}-g++
  REQUIRED)

set(CMAKE_C_COMPILER "${OXCORE_MINGW_CC}")
set(CMAKE_CXX_COMPILER "${OXCORE_MINGW_CXX}")

# Look for headers and libraries only in the target sysroot; programs
# (python3, wine, ...) come from the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${OXCORE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Test programs and `add_test(... COMMAND <target>)` entries run through
# this wrapper.  It gives each build tree its own Wine prefix
# (<build dir>/wineprefix) of the target's architecture, so runs never touch
# ~/.wine and a fresh build directory always starts from a clean prefix.
# It is started through bash, so a lost executable bit does not matter.
find_program(OXCORE_BASH bash REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${OXCORE_BASH};${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;--arch;${OXCORE_WINEARCH};--prefix;${CMAKE_BINARY_DIR}/wineprefix")
