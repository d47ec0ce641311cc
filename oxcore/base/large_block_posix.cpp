#include <sys/mman.h>
#include <unistd.h>

#include "oxcore/base/large_block.h"

namespace oxcore::base {

// Address space without access and without a claim on memory; pages become readable and writable
// as they are committed, and take memory only once they are touched.
std::size_t LargeBlockGranularity() noexcept {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

void* SystemReserveLargeBlock(std::size_t size) noexcept {
  void* base = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return base == MAP_FAILED ? nullptr : base;
}

bool SystemCommitLargeBlock(void* base, std::size_t from, std::size_t to) noexcept {
  return ::mprotect(static_cast<char*>(base) + from, to - from, PROT_READ | PROT_WRITE) == 0;
}

void SystemReleaseLargeBlock(void* base, std::size_t size) noexcept { ::munmap(base, size); }

}  // namespace oxcore::base
