// Autorelease pools: a per-thread stack of pools that collect references handed back by library
// functions. The innermost open pool receives every AutoRelease of its thread; ending it releases
// what it collected, newest block first and, inside a block, in the order of addition.
//
// A thread keeps what its pools used: the bottom pool is parked at its Pop and reopened by the
// next Push, nested pool objects and the extra blocks (127 slots each) go to the thread's spares
// when a pool ends and are taken from there again, so push, pop and autorelease allocate nothing
// once the thread has reached that depth and that number of objects before. The spares are freed
// when the thread ends (and for the main thread at exit).
#pragma once

#include <cstdint>

#include "oxcore/base/object.h"
#include "oxcore/thread/tls.h"

namespace oxcore::base {

class IOXAutoReleasePool {
 public:
  virtual ~IOXAutoReleasePool() = default;
  // Ends this pool's scope. Never throws.
  virtual void Pop() noexcept = 0;
};

class AutoReleasePool final : public IOXAutoReleasePool, public thread::TLS::Base {
 public:
  static constexpr int kBlockSlots = 127;

  // Opens a pool on the calling thread, or reopens its parked bottom pool.
  static IOXAutoReleasePool* Push();
  // The calling thread's current pool, or null; a thread without a record gets none made.
  static AutoReleasePool* Current() {
    thread::TLS::ThreadState* state = thread::TLS::Existing();
    return state == nullptr ? nullptr : Of(state->pool);
  }

  void Pop() noexcept override;
  void Dispose() noexcept override;

  // Called by AutoRelease only, on the thread's current pool, when the thread's slot cursor has
  // no room. False when the object could not be kept (no memory for another block of slots): it
  // is then left alive, never released.
  bool Add(thread::TLS::ThreadState* state, const IOXType* object) noexcept;

  // The objects the pool holds: every block but the current one is full.
  uint32_t Total() const noexcept;
  bool InUse() const noexcept { return inUse_ != 0; }

 private:
  struct Block {
    Block* older;
    const IOXType* slots[kBlockSlots];
  };
  class Spares;

  static AutoReleasePool* Of(thread::TLS::Base* base) noexcept {
    return base == nullptr ? nullptr : static_cast<AutoReleasePool*>(base);
  }

  explicit AutoReleasePool(AutoReleasePool* parent) noexcept;
  ~AutoReleasePool() override;
  void Drain() noexcept;
  // Makes room for another 127 objects; false when no block can be had.
  bool NewBlock() noexcept;
  // Ends a nested pool (or any pool being disposed): drains it and makes its parent current.
  void Close() noexcept;
  // While this pool is the thread's current one, the thread's cursor (poolNext, poolEnd) is where
  // its next object goes, and `used_` is brought up to date from it only when the pool itself
  // works on its blocks: TakeCursor reads the cursor back, GiveCursor points it at the free slots
  // (or at none while the pool drains).
  void TakeCursor(const thread::TLS::ThreadState* state) noexcept;
  void GiveCursor(thread::TLS::ThreadState* state) const noexcept;

  uint32_t fullBlocks_ = 0;  // blocks older than the current one
  int16_t used_ = 0;
  uint8_t inUse_ = 1;
  Block* current_;
  AutoReleasePool* parent_;
  Block first_;
};

// Opens a pool for the lifetime of the scope and pops it on every way out.
class AutoReleaseScope {
 public:
  AutoReleaseScope() : pool_(AutoReleasePool::Push()) {}
  ~AutoReleaseScope() { pool_->Pop(); }
  AutoReleaseScope(const AutoReleaseScope&) = delete;
  AutoReleaseScope& operator=(const AutoReleaseScope&) = delete;

 private:
  IOXAutoReleasePool* pool_;
};

}  // namespace oxcore::base

namespace oxcore {

inline void IOXType::AutoReleaseInline(const IOXType* object) noexcept {
  auto* state = static_cast<thread::TLS::ThreadState*>(thread::tls::Cached());
  if (state != nullptr && object != nullptr &&
      object->count_.load(std::memory_order_relaxed) >= 0 && state->poolNext != state->poolEnd) {
    *state->poolNext++ = object;
    return;
  }
  AutoReleaseObject(object);
}

}  // namespace oxcore
