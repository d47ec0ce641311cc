// How many processors this process may run on (its affinity, not every processor of the
// machine), for the default sizes of the server's loops and workers. Not public.
#pragma once

#include <cstdint>

namespace oxcore::ncomm::detail {

// At least 1.
int32_t UsableProcessors() noexcept;

}  // namespace oxcore::ncomm::detail
