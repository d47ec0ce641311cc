#include "tests/support/heap_limit.h"

namespace oxcore::basetest {

bool ThrowsOnAnExhaustedHeap() { return false; }

// The 32-bit address space is small enough to be exhausted as it is.
void CapAddressSpace() {}

}  // namespace oxcore::basetest
