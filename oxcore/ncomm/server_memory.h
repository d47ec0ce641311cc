// The server's seam to the C heap: giving freed memory back to the system. Not public: used by
// NCServer.
#pragma once

namespace oxcore::ncomm::detail {

// Gives the C heap's free memory back to the system, so that what one connection's thread took
// for a large record does not stay resident in that thread's heap while other threads take
// theirs: the server's memory budget then bounds its resident memory, not only what is live.
// Costs a walk of the heaps: for after large records only.
void ReturnFreeMemory() noexcept;

}  // namespace oxcore::ncomm::detail
