#include "oxcore/util/stack_trace.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "oxcore/base/allocators.h"
#include "oxcore/data/string_appender.h"
#include "oxcore/thread/monitor.h"

namespace oxcore::util {

namespace {

std::atomic<SymbolLookup> gSymbols{nullptr};
std::atomic<LineLookup> gLines{nullptr};

class ResolverLockTarget final : public IOXType {};

// The private object whose monitor serializes every resolver call.
IOXType* ResolverLockObject() {
  static base::Immortal<ResolverLockTarget> object;
  return object.get();
}

}  // namespace

void SetSymbolResolver(SymbolLookup symbols, LineLookup lines) noexcept {
  gSymbols.store(symbols, std::memory_order_release);
  gLines.store(lines, std::memory_order_release);
}

// Not inlined: the frames it omits (itself and its caller) must be real frames.
__attribute__((noinline)) BackTrace* BackTrace::Capture(int32_t skip) noexcept {
  // Allocated without the throwing class allocation: its failure would build an OXOutOfMemory,
  // whose own trace would fail again, without end. The block is freed by the class's free.
  void* memory = std::malloc(sizeof(BackTrace));
  if (memory == nullptr) return nullptr;
  base::CountHeapAllocation(sizeof(BackTrace));
  BackTrace* trace = new (memory) BackTrace();
  // Omitted: the backend's own frame (by CaptureFrames), Capture, and the function that called it.
  trace->count_ = CaptureFrames(skip + 2, trace->frames_, kMaxFrames);
  return trace;
}

void BackTrace::Describe(data::IOXStringAppender& out) const {
  for (int32_t i = 0; i < count_; ++i) {
    void* address = frames_[i];
    SymbolRecord symbol{};
    LineRecord line{};
    bool resolved = false;
    SymbolLookup symbols = gSymbols.load(std::memory_order_acquire);
    LineLookup lines = gLines.load(std::memory_order_acquire);
    if (symbols != nullptr && lines != nullptr) {
      thread::OXSynchronized lock(ResolverLockObject());
      void* process = CurrentProcessHandle();
      resolved = symbols(process, address, &symbol) && lines(process, address, &line);
    }
    if (resolved) {
      symbol.name[sizeof(symbol.name) - 1] = '\0';
      out.AppendFormat("%4d %#p %s (%s:%d)\n", i + 1, address, symbol.name,
                       line.fileName != nullptr ? line.fileName : "",
                       static_cast<int32_t>(line.lineNumber));
    } else {
      out.AppendFormat("%4d %#p\n", i + 1, address);
    }
  }
}

}  // namespace oxcore::util
