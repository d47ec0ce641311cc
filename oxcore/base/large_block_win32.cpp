#include <windows.h>

#include "oxcore/base/large_block.h"

namespace oxcore::base {

// Reserved address space, committed in steps of the allocation granularity (64 KiB) as the block
// grows, and released whole.
std::size_t LargeBlockGranularity() noexcept {
  static const std::size_t granularity = [] {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwAllocationGranularity);
  }();
  return granularity;
}

void* SystemReserveLargeBlock(std::size_t size) noexcept {
  return ::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
}

bool SystemCommitLargeBlock(void* base, std::size_t from, std::size_t to) noexcept {
  return ::VirtualAlloc(static_cast<char*>(base) + from, to - from, MEM_COMMIT, PAGE_READWRITE) !=
         nullptr;
}

void SystemReleaseLargeBlock(void* base, std::size_t) noexcept {
  ::VirtualFree(base, 0, MEM_RELEASE);
}

}  // namespace oxcore::base
