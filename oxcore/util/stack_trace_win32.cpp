#include <windows.h>

#include "oxcore/util/stack_trace.h"

namespace oxcore::util {

namespace {

// Whether the system's walk reports the frame of the function that calls it. Windows does; some
// ntdll builds (Wine's, without frame pointers) start one frame higher. Probed once, so that
// CaptureFrames omits exactly its own frame everywhere.
__attribute__((noinline)) bool WalkReportsItsCaller() noexcept {
  void* first = nullptr;
  RtlCaptureStackBackTrace(0, 1, &first, nullptr);
  // Reporting the caller means the first entry lies in this function, not in the one above it.
  return first != __builtin_extract_return_addr(__builtin_return_address(0));
}

}  // namespace

__attribute__((noinline)) int32_t CaptureFrames(int32_t skip, void** frames,
                                                int32_t capacity) noexcept {
  static const bool reportsCaller = WalkReportsItsCaller();
  if (skip < 0) skip = 0;
  // This function's own frame is omitted as well, when the walk reports it.
  const DWORD omitted = static_cast<DWORD>(skip) + (reportsCaller ? 1 : 0);
  int32_t count = RtlCaptureStackBackTrace(omitted, static_cast<DWORD>(capacity), frames, nullptr);
  // The outermost frame of a thread may report a null return address; it is no code address.
  while (count > 0 && frames[count - 1] == nullptr) --count;
  return count;
}

void* CurrentProcessHandle() noexcept { return GetCurrentProcess(); }

}  // namespace oxcore::util
