# Toolchain: 32-bit Windows (i686) with mingw-w64, programs run under 32-bit Wine.
#
#   cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake

set(CMAKE_SYSTEM_PROCESSOR i686)
set(OXCORE_MINGW_TRIPLE i686-w64-mingw32)
set(OXCORE_WINEARCH win32)

# (The frame pointers that stack traces need are kept by the project's own CMakeLists.txt.)
# Floating point in SSE2 registers: the x87 unit keeps intermediate results in 80 bits, so a date's
# milliseconds, a double's hash (and so a map's order) and conversions came out differently from
# every other target; with SSE2 each step is rounded to a double as everywhere else.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

include("${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake")
