#include <malloc.h>

#include "oxcore/ncomm/server_memory.h"

namespace oxcore::ncomm::detail {

// The C runtime's heap is the process heap, shared by every thread: free blocks are reused by
// any of them; this gives back what the heap can release.
void ReturnFreeMemory() noexcept { _heapmin(); }

}  // namespace oxcore::ncomm::detail
