// How many processors this process may run on (its affinity, not every processor of the
// machine), for the default sizes of the server's loops and workers. Not public.
#pragma once

#include <cstdint>

namespace oxcore::ncomm::detail {

// At least 1.
int32_t UsableProcessors() noexcept;

// Whether there are processors enough (kSpareProcessors) for a thread that looks for work a
// little while before it sleeps to keep its processor meanwhile.
constexpr int32_t kSpareProcessors = 4;
bool ProcessorsToSpare() noexcept;

// One round of a busy look. With processors to spare, a pause of the processor (no system
// call); with fewer, the processor goes to any other thread that can run (the handler, the
// client on the same machine), which a looking thread would otherwise keep from it.
void CpuRelax() noexcept;

}  // namespace oxcore::ncomm::detail
