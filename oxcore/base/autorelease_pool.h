// Autorelease pools: a per-thread stack of pools that collect references handed back by library
// functions. The innermost open pool receives every AutoRelease of its thread; ending it releases
// what it collected, newest block first and, inside a block, in the order of addition.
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
  // The calling thread's current pool, or null.
  static AutoReleasePool* Current();

  void Pop() noexcept override;
  void Dispose() noexcept override;

  // Called by AutoRelease only, on the thread's current pool. False when the object could not be
  // kept (no memory for another block of slots): it is then left alive, never released.
  bool Add(const IOXType* object) noexcept;

  uint32_t Total() const noexcept { return total_; }
  bool InUse() const noexcept { return inUse_ != 0; }

 private:
  struct Block {
    Block* older;
    const IOXType* slots[kBlockSlots];
  };

  explicit AutoReleasePool(AutoReleasePool* parent) noexcept;
  ~AutoReleasePool() override;
  void Drain() noexcept;

  uint32_t total_ = 0;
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
