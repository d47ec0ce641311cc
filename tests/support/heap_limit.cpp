#include "tests/support/heap_limit.h"

#include <cstddef>
#include <cstdlib>

namespace oxcore::basetest {

namespace {
// Keeps the blocks reachable for leak checkers.
void* volatile gKeptBlocks = nullptr;
}  // namespace

void ExhaustHeap() {
  CapAddressSpace();
  // Every block is kept, chained through its first word, so that nothing is given back.
  void* chain = nullptr;
  for (std::size_t size = std::size_t{1} << 24; size >= sizeof(void*); size /= 2) {
    while (void* block = std::malloc(size)) {
      *static_cast<void**>(block) = chain;
      chain = block;
    }
  }
  gKeptBlocks = chain;
}

}  // namespace oxcore::basetest
