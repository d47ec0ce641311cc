// How many processors this process may run on (its affinity, not every processor of the
// machine), for the default sizes of the server's loops and workers. Not public.
#pragma once

#include <chrono>
#include <cstdint>

namespace oxcore::ncomm::detail {

// At least 1.
int32_t UsableProcessors() noexcept;

// Whether there are processors enough (kSpareProcessors) for a thread that looks for work to
// keep its processor for a few rounds of its look.
constexpr int32_t kSpareProcessors = 4;
bool ProcessorsToSpare() noexcept;

// One round of a busy look: a pause of the processor (no system call), or where there are no
// processors to spare, a yield.
void CpuRelax() noexcept;
// Lets any other thread that waits for this processor run first (a system call).
void YieldProcessor() noexcept;

// Looks until `found()` is true, for at most `microseconds`: pauses between looks, and every
// kLookRounds rounds reads the clock and yields the processor, so that a thread that looks never
// keeps it for long from the work it waits for (the handler, or a client on the same machine).
constexpr uint32_t kLookRounds = 64;
template <typename Found>
bool LookFor(int32_t microseconds, Found found) noexcept {
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  for (uint32_t round = 1;; ++round) {
    if (found()) return true;
    if (round % kLookRounds == 0) {
      if (std::chrono::steady_clock::now() >= end) return false;
      YieldProcessor();
    }
    CpuRelax();
  }
}

}  // namespace oxcore::ncomm::detail
