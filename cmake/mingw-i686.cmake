# Toolchain: 32-bit Windows (i686) with mingw-w64, programs run under 32-bit Wine.
#
#   cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake

set(CMAKE_SYSTEM_PROCESSOR i686)
set(OXCORE_MINGW_TRIPLE i686-w64-mingw32)
set(OXCORE_WINEARCH win32)

# Stack traces on 32-bit Windows (RtlCaptureStackBackTrace) walk the EBP chain, so every frame
# of our code must keep its frame pointer.
set(CMAKE_C_FLAGS_INIT "-fno-omit-frame-pointer")
set(CMAKE_CXX_FLAGS_INIT "-fno-omit-frame-pointer")

include("${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake")
