#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "oxcore/util/stack_trace.h"

namespace oxcore::util {

__attribute__((noinline)) int32_t CaptureFrames(int32_t skip, void** frames,
                                                int32_t capacity) noexcept {
  if (skip < 0) skip = 0;
  // The first skipped frame is this function itself.
  USHORT count = RtlCaptureStackBackTrace(static_cast<DWORD>(skip) + 1,
                                          static_cast<DWORD>(capacity), frames, nullptr);
  return static_cast<int32_t>(count);
}

void* CurrentProcessHandle() noexcept { return GetCurrentProcess(); }

}  // namespace oxcore::util
