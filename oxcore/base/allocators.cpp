#include "oxcore/base/allocators.h"

#include <cstdlib>

#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"

namespace oxcore::base {

namespace {

// Per thread, so that a test can prove that its own path allocates nothing while other threads
// run. A trivial type: no constructor or destructor runs for it at thread start or exit.
thread_local uint64_t tHeapAllocations = 0;
thread_local uint64_t tHeapAllocationBytes = 0;

}  // namespace

uint64_t HeapAllocationCount() noexcept { return tHeapAllocations; }

uint64_t HeapAllocationBytes() noexcept { return tHeapAllocationBytes; }

void CountHeapAllocation(std::size_t bytes) noexcept {
  ++tHeapAllocations;
  tHeapAllocationBytes += bytes;
}

void* AllocateOrThrow(std::size_t size) {
  void* memory = std::calloc(size, 1);
  if (memory == nullptr) {
    if (size == 0) return nullptr;
    ThrowOutOfMemory();
  }
  CountHeapAllocation(size);
  return memory;
}

void* AllocateUninitializedOrThrow(std::size_t size) {
  void* memory = std::malloc(size);
  if (memory == nullptr) {
    if (size == 0) return nullptr;
    ThrowOutOfMemory();
  }
  CountHeapAllocation(size);
  return memory;
}

void* ReallocateOrThrow(void* memory, std::size_t size) {
  // A size of 0 frees the block: realloc's own behaviour for it differs between C runtimes.
  if (size == 0) {
    std::free(memory);
    return nullptr;
  }
  void* resized = std::realloc(memory, size);
  if (resized == nullptr) ThrowOutOfMemory();  // the old block is still valid and still owned
  CountHeapAllocation(size);
  return resized;
}

void FreeMemory(void* memory) noexcept { std::free(memory); }

Malloc* Malloc::Instance() {
  static Immortal<Malloc> instance;
  return instance.get();
}

void* Malloc::Allocate(uint32_t size) { return AllocateOrThrow(size); }

void Malloc::Free(void* memory) { FreeMemory(memory); }

void* Malloc::Reallocate(void* memory, uint32_t size) { return ReallocateOrThrow(memory, size); }

void* TemporaryBuffer(uint32_t size, IOXAllocator* allocator) {
  if (allocator == nullptr) ThrowNullPtr();
  // The length of a data object is signed; refuse what it cannot hold before allocating.
  const int32_t length = static_cast<int32_t>(size);
  if (length < 0) ThrowBadBuffer(length);
  void* block = allocator->Allocate(size);
  try {
    data::NewDataWrapper(kAutoRelease, block, length, allocator);
  } catch (...) {
    allocator->Free(block);
    throw;
  }
  return block;
}

}  // namespace oxcore::base
