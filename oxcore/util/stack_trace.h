// Stack traces: the raw return addresses of the place where an exception was made. Symbols are
// looked up only when a trace is described, through optional resolver hooks (none installed by
// the library).
#pragma once

#include <cstdint>

#include "oxcore/base/object.h"

namespace oxcore::util {

class IOXStackTrace : public IOXType {};

class BackTrace final : public IOXStackTrace {
 public:
  static constexpr int kMaxFrames = 32;

  // A new trace (owned) of the calling thread. With skip 0 the first entry lies in the caller of
  // the function that called Capture. Null when the object cannot be allocated.
  static BackTrace* Capture(int32_t skip) noexcept;

  // One line per frame: "%4d %#p\n", or "%4d %#p %s (%s:%d)\n" when both hooks resolve it.
  void Describe(data::IOXStringAppender& out) const override;

  int32_t Count() const noexcept { return count_; }
  void* Frame(int32_t index) const noexcept { return frames_[index]; }

 private:
  BackTrace() noexcept = default;

  int32_t count_ = 0;
  void* frames_[kMaxFrames] = {};
};

// Resolver hooks. Each is called with the process and an address, under one process-wide lock.
struct SymbolRecord {
  char name[256];
};
struct LineRecord {
  const char* fileName;
  uint32_t lineNumber;
  uint32_t displacement;
};
using SymbolLookup = bool (*)(void* process, void* address, SymbolRecord* symbol);
using LineLookup = bool (*)(void* process, void* address, LineRecord* line);

void SetSymbolResolver(SymbolLookup symbols, LineLookup lines) noexcept;

// The backend's stack walk: fills up to `capacity` return addresses of the calling thread,
// omitting its own frame and `skip` more; returns how many it stored.
int32_t CaptureFrames(int32_t skip, void** frames, int32_t capacity) noexcept;
// The handle of the current process for the resolver hooks.
void* CurrentProcessHandle() noexcept;

}  // namespace oxcore::util
