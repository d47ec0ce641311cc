#include <unwind.h>

#include "oxcore/util/stack_trace.h"

namespace oxcore::util {

namespace {

struct Walk {
  int32_t skip;  // frames still to pass over, this function's own included
  void** frames;
  int32_t capacity;
  int32_t count;
};

_Unwind_Reason_Code Step(struct _Unwind_Context* context, void* argument) {
  Walk* walk = static_cast<Walk*>(argument);
  if (walk->skip > 0) {
    --walk->skip;
    return _URC_NO_REASON;
  }
  if (walk->count == walk->capacity) return _URC_END_OF_STACK;
  void* address = reinterpret_cast<void*>(_Unwind_GetIP(context));
  if (address == nullptr) return _URC_END_OF_STACK;
  walk->frames[walk->count++] = address;
  return _URC_NO_REASON;
}

}  // namespace

__attribute__((noinline)) int32_t CaptureFrames(int32_t skip, void** frames,
                                                int32_t capacity) noexcept {
  if (skip < 0) skip = 0;
  // The unwinder's first frame is this function itself.
  Walk walk{skip + 1, frames, capacity, 0};
  _Unwind_Backtrace(&Step, &walk);
  return walk.count;
}

void* CurrentProcessHandle() noexcept { return nullptr; }

}  // namespace oxcore::util
