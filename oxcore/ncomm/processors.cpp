#include "oxcore/ncomm/processors.h"

#include <thread>

namespace oxcore::ncomm::detail {

bool ProcessorsToSpare() noexcept {
  static const bool spare = UsableProcessors() >= kSpareProcessors;
  return spare;
}

void CpuRelax() noexcept {
  if (!ProcessorsToSpare()) {
    std::this_thread::yield();
    return;
  }
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

void YieldProcessor() noexcept { std::this_thread::yield(); }

}  // namespace oxcore::ncomm::detail
