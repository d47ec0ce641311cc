#include "oxcore/base/allocators.h"

#include <cstdlib>

#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"
#include "oxcore/thread/tls.h"

namespace oxcore::base {

// Per thread, so that a test can prove that its own path allocates nothing (or little) while
// other threads run. The counts live in the thread's record, which is one thread-local load away
// on both backends (a C++ thread_local is a library call per access on MinGW); what a thread
// allocates before it has a record (the record itself) is not counted.
namespace {

thread::TLS::ThreadState* CountingRecord() noexcept {
  return static_cast<thread::TLS::ThreadState*>(thread::tls::Cached());
}

}  // namespace

uint64_t HeapAllocationCount() noexcept {
  thread::TLS::ThreadState* record = CountingRecord();
  return record != nullptr ? record->allocations : 0;
}

uint64_t HeapAllocationBytes() noexcept {
  thread::TLS::ThreadState* record = CountingRecord();
  return record != nullptr ? record->allocationBytes : 0;
}

uint64_t HeapFreeCount() noexcept {
  thread::TLS::ThreadState* record = CountingRecord();
  return record != nullptr ? record->frees : 0;
}

void CountHeapAllocation(std::size_t bytes) noexcept {
  if (thread::TLS::ThreadState* record = CountingRecord()) {
    ++record->allocations;
    record->allocationBytes += bytes;
  }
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

void FreeMemory(void* memory) noexcept {
  if (memory == nullptr) return;
  if (thread::TLS::ThreadState* record = CountingRecord()) ++record->frees;
  std::free(memory);
}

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
