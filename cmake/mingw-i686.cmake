# Toolchain: 32-bit Windows (i686) with mingw-w64, programs run under Wine.
#
#   cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
#
# The "-posix" compiler variants use the winpthreads thread model, which is
# what gives libstdc++ a working std::thread / std::mutex with GCC 12.  The
# plain names are only a fallback (on Debian they usually point at the
# "-win32" thread model, where std::thread is missing).
#
# Every executable is linked fully static, so it needs no libstdc++,
# libgcc or libwinpthread DLL next to it when Wine runs it.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(OXCORE_MINGW_TRIPLE i686-w64-mingw32)

find_program(OXCORE_MINGW_CC
  NAMES ${OXCORE_MINGW_TRIPLE}-gcc-posix ${OXCORE_MINGW_TRIPLE}-gcc
  REQUIRED)
find_program(OXCORE_MINGW_CXX
  NAMES ${OXCORE_MINGW_TRIPLE}-g++-posix ${OXCORE_MINGW_TRIPLE}-g++
  REQUIRED)
find_program(OXCORE_MINGW_RC NAMES ${OXCORE_MINGW_TRIPLE}-windres windres)

set(CMAKE_C_COMPILER "${OXCORE_MINGW_CC}")
set(CMAKE_CXX_COMPILER "${OXCORE_MINGW_CXX}")
if(OXCORE_MINGW_RC)
  set(CMAKE_RC_COMPILER "${OXCORE_MINGW_RC}")
endif()

# Look for headers and libraries only in the target sysroot; programs
# (python3, wine, ...) come from the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${OXCORE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Stack traces on 32-bit Windows (RtlCaptureStackBackTrace) walk the EBP chain, so every frame
# of our code must keep its frame pointer.
set(CMAKE_C_FLAGS_INIT "-fno-omit-frame-pointer")
set(CMAKE_CXX_FLAGS_INIT "-fno-omit-frame-pointer")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Test programs and `add_test(... COMMAND <target>)` entries run through
# this wrapper.  It gives each build tree its own Wine prefix
# (<build dir>/wineprefix), so runs never touch ~/.wine and a fresh build
# directory always starts from a clean prefix.
# It is started through bash, so a lost executable bit does not matter.
find_program(OXCORE_BASH bash REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${OXCORE_BASH};${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;--prefix;${CMAKE_BINARY_DIR}/wineprefix")
