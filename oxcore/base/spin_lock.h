// A 32-bit test-and-set lock for very short critical sections (the literal cache, the monitor
// table's stripes). Not re-entrant, not fair, never held while a thread blocks.
#pragma once

#include "oxcore/base/cxx_standard.h"

#include <atomic>
#include <cstdint>

namespace oxcore::base {

class SpinLock {
 public:
  constexpr SpinLock() noexcept = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  // Swaps 1 into the word until the previous value was 0. While the word reads non-zero it spins
  // with a pause hint, and from the 33rd round of a wait on also yields the time slice.
  void Lock() noexcept {
    if (word_.exchange(1, std::memory_order_acquire) != 0) LockSlow();
  }
  // Takes the lock only if it is free; true when taken.
  bool TryLock() noexcept {
    return word_.load(std::memory_order_relaxed) == 0 &&
           word_.exchange(1, std::memory_order_acquire) == 0;
  }
  void Unlock() noexcept { word_.store(0, std::memory_order_release); }

 private:
  void LockSlow() noexcept;

  std::atomic<uint32_t> word_{0};
};

// Locks for the lifetime of the scope.
class SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock& lock) noexcept : lock_(lock) { lock_.Lock(); }
  ~SpinLockGuard() { lock_.Unlock(); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock& lock_;
};

// Gives up the rest of the calling thread's time slice (SwitchToThread, sched_yield).
void YieldThread() noexcept;

}  // namespace oxcore::base
