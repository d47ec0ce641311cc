# Toolchain: 64-bit Windows (x86_64) with mingw-w64, programs run under 64-bit Wine.
#
#   cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
#
# Stack traces need no frame pointers here: the 64-bit walk follows the unwind tables the
# compiler always emits.

set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OXCORE_MINGW_TRIPLE x86_64-w64-mingw32)
set(OXCORE_WINEARCH win64)

include("${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake")
