#include "oxcore/base/allocators.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "oxcore/base/exception.h"
#include "oxcore/win32/win32_calls.h"

namespace oxcore::base {

std::size_t HeapBlockSize(void* block) noexcept { return ::_msize(block); }

void* ResizeHeapBlock(void* memory, std::size_t size) noexcept {
  if (memory == nullptr) return std::malloc(size);
  const std::size_t held = ::_msize(memory);
  if (size <= held) return std::realloc(memory, size);
  if (::_expand(memory, size) != nullptr) return memory;
  void* moved = std::malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, memory, held);
  std::free(memory);
  return moved;
}

WinVMAlloc* WinVMAlloc::Instance() {
  static Immortal<WinVMAlloc> instance;
  return instance.get();
}

void* WinVMAlloc::Allocate(uint32_t size) {
  // The system rounds up to whole pages and clears them.
  return win32::OxVirtualAlloc(size == 0 ? 1 : size, nullptr, MEM_COMMIT | MEM_RESERVE,
                               PAGE_READWRITE);
}

void WinVMAlloc::Free(void* memory) {
  if (memory != nullptr) win32::OxVirtualFree(memory, 0, MEM_RELEASE);
}

void* WinVMAlloc::Reallocate(void*, uint32_t) {
  ThrowUnsupportedOperation("%s", "oxcore::base::WinVMAlloc::Reallocate");
}

}  // namespace oxcore::base

namespace oxcore::win32 {

LocalAllocator* LocalAllocator::Instance() {
  static base::Immortal<LocalAllocator> instance;
  return instance.get();
}

void* LocalAllocator::Allocate(uint32_t size) {
  HLOCAL memory = ::LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, size);
  if (memory == nullptr && size != 0) base::ThrowOutOfMemory();
  return memory;
}

void LocalAllocator::Free(void* memory) {
  if (memory != nullptr) ::LocalFree(memory);
}

void* LocalAllocator::Reallocate(void* memory, uint32_t size) {
  if (memory == nullptr) return Allocate(size);
  if (size == 0) {
    ::LocalFree(memory);
    return nullptr;
  }
  // LMEM_MOVEABLE lets a fixed block move when it cannot grow in place; the result is still a
  // fixed block (a plain pointer). Added bytes are cleared.
  HLOCAL resized = ::LocalReAlloc(memory, size, LMEM_MOVEABLE | LMEM_ZEROINIT);
  if (resized == nullptr) base::ThrowOutOfMemory();  // the old block stays valid
  return resized;
}

}  // namespace oxcore::win32
