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
  const int32_t captured =
      RtlCaptureStackBackTrace(omitted, static_cast<DWORD>(capacity), frames, nullptr);
  // The outermost frame of a thread reports a null return address: the trace ends there. What
  // a walk reports past it (64-bit Wine goes on into its thread start-up) is no frame of this
  // thread, and is cleared.
  int32_t count = 0;
  while (count < captured && frames[count] != nullptr) ++count;
  for (int32_t i = count; i < captured; ++i) frames[i] = nullptr;
  return count;
}

void* CurrentProcessHandle() noexcept { return GetCurrentProcess(); }

}  // namespace oxcore::util
