#include "oxcore/base/spin_lock.h"

namespace oxcore::base {

namespace {

inline void CpuPause() noexcept {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void SpinLock::LockSlow() noexcept {
  for (;;) {
    for (uint32_t round = 1; word_.load(std::memory_order_relaxed) != 0; ++round) {
      CpuPause();
      if (round > 32) YieldThread();
    }
    if (word_.exchange(1, std::memory_order_acquire) == 0) return;
  }
}

}  // namespace oxcore::base
