#include "oxcore/base/allocators.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "oxcore/base/exception.h"
#include "oxcore/system/posix_calls.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::base {

namespace {

std::size_t PageSize() noexcept {
  static const std::size_t size = [] {
    long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
  }();
  return size;
}

}  // namespace

std::size_t HeapBlockSize(void* block) noexcept { return ::malloc_usable_size(block); }

void* ResizeHeapBlock(void* memory, std::size_t size) noexcept {
  return std::realloc(memory, size);
}

WinVMAlloc* WinVMAlloc::Instance() {
  static Immortal<WinVMAlloc> instance;
  return instance.get();
}

// Each block is one private anonymous mapping of whole pages: a first page that records the
// mapping's size, then the caller's pages. The returned pointer is page-aligned and the pages
// come zero-filled.
void* WinVMAlloc::Allocate(uint32_t size) {
  const std::size_t page = PageSize();
  const uint64_t wanted = size == 0 ? 1 : size;
  const uint64_t total = (wanted + page - 1) / page * page + page;
  if (total > SIZE_MAX) system::ThrowPosixError(ENOMEM, "mmap(size = %x) failed", size);
  void* base = ::mmap(nullptr, static_cast<std::size_t>(total), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) system::ThrowPosixError(errno, "mmap(size = %x) failed", size);
  *static_cast<std::size_t*>(base) = static_cast<std::size_t>(total);
  return static_cast<unsigned char*>(base) + page;
}

void WinVMAlloc::Free(void* memory) {
  if (memory == nullptr) return;
  void* base = static_cast<unsigned char*>(memory) - PageSize();
  const std::size_t total = *static_cast<std::size_t*>(base);
  system::posix::Check(::munmap(base, total), "munmap");
}

void* WinVMAlloc::Reallocate(void*, uint32_t) {
  ThrowUnsupportedOperation("%s", "oxcore::base::WinVMAlloc::Reallocate");
}

}  // namespace oxcore::base

namespace oxcore::win32 {

namespace {

// A zero-filling heap: each block starts with a header that records its size, so that a
// reallocation can clear the bytes it adds. The header keeps the caller's bytes aligned as
// malloc's own.
struct alignas(std::max_align_t) BlockHeader {
  std::size_t size;
};

BlockHeader* HeaderOf(void* memory) noexcept { return static_cast<BlockHeader*>(memory) - 1; }

}  // namespace

LocalAllocator* LocalAllocator::Instance() {
  static base::Immortal<LocalAllocator> instance;
  return instance.get();
}

void* LocalAllocator::Allocate(uint32_t size) {
  auto* header = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + size));
  if (header == nullptr) base::ThrowOutOfMemory();
  header->size = size;
  return header + 1;
}

void LocalAllocator::Free(void* memory) {
  if (memory != nullptr) std::free(HeaderOf(memory));
}

void* LocalAllocator::Reallocate(void* memory, uint32_t size) {
  if (memory == nullptr) return Allocate(size);
  if (size == 0) {
    Free(memory);
    return nullptr;
  }
  BlockHeader* old = HeaderOf(memory);
  const std::size_t oldSize = old->size;
  auto* header = static_cast<BlockHeader*>(std::realloc(old, sizeof(BlockHeader) + size));
  if (header == nullptr) base::ThrowOutOfMemory();  // the old block stays valid
  unsigned char* bytes = reinterpret_cast<unsigned char*>(header + 1);
  if (size > oldSize) std::memset(bytes + oldSize, 0, size - oldSize);
  header->size = size;
  return bytes;
}

}  // namespace oxcore::win32
