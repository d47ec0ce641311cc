#include "oxcore/base/allocators.h"

#include <cstdlib>
#include <cstring>

#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"
#include "oxcore/thread/tls.h"

namespace oxcore::base {

using thread::BlockCache;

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

void CountHeapFree() noexcept {
  if (thread::TLS::ThreadState* record = CountingRecord()) ++record->frees;
}

void CountHeapAllocation(std::size_t bytes) noexcept {
  if (thread::TLS::ThreadState* record = CountingRecord()) {
    ++record->allocations;
    record->allocationBytes += bytes;
  }
}

namespace {

// A new block from the C heap; a size that the block cache serves gets its class's full size, so
// that the block can serve the class again once it is freed.
[[gnu::noinline]] void* AllocateFromHeap(std::size_t size, bool zeroed) {
  // Whether or not the thread has a record yet: a block may be given back by its size
  // (FreeMemory(memory, size)) on a thread that has one.
  const std::size_t bytes =
      BlockCache::kEnabled && BlockCache::Serves(size) ? BlockCache::ClassBytes(size) : size;
  void* memory = zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
  if (memory == nullptr) {
    if (size == 0) return nullptr;
    ThrowOutOfMemory();
  }
  CountHeapAllocation(size);
  return memory;
}

}  // namespace

// Requests of up to BlockCache::kLargest bytes are served from the thread's block cache first;
// they are counted alike whichever serves them.
void* AllocateOrThrow(std::size_t size) {
  if (thread::TLS::ThreadState* record = CountingRecord(); BlockCache::kEnabled && record) {
    if (void* block = record->blocks.TakeKept(size)) {
      ++record->allocations;
      record->allocationBytes += size;
      return std::memset(block, 0, size);
    }
  }
  return AllocateFromHeap(size, true);
}

void* AllocateUninitializedOrThrow(std::size_t size) {
  if (thread::TLS::ThreadState* record = CountingRecord(); BlockCache::kEnabled && record) {
    if (void* block = record->blocks.TakeKept(size)) {
      ++record->allocations;
      record->allocationBytes += size;
      return block;
    }
  }
  return AllocateFromHeap(size, false);
}

void* ReallocateOrThrow(void* memory, std::size_t size) {
  // A size of 0 frees the block: realloc's own behaviour for it differs between C runtimes.
  if (size == 0) {
    std::free(memory);
    return nullptr;
  }
  // A size the block cache serves gets its class's full size, as a new block does: a block
  // reallocated to a string's size can then be freed by that size (FreeNotedBlock).
  const std::size_t bytes =
      BlockCache::kEnabled && BlockCache::Serves(size) ? BlockCache::ClassBytes(size) : size;
  void* resized = ResizeHeapBlock(memory, bytes);
  if (resized == nullptr) ThrowOutOfMemory();  // the old block is still valid and still owned
  CountHeapAllocation(size);
  return resized;
}

void FreeMemory(void* memory) noexcept {
  if (memory == nullptr) return;
  if (thread::TLS::ThreadState* record = CountingRecord()) {
    ++record->frees;
    if (BlockCache::kEnabled && record->blocks.Keep(memory)) return;
  }
  std::free(memory);
}

void FreeMemory(void* memory, std::size_t size) noexcept {
  if (memory == nullptr) return;
  if (thread::TLS::ThreadState* record = CountingRecord()) {
    ++record->frees;
    if (BlockCache::kEnabled && record->blocks.KeepSized(memory, size)) return;
  }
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

// The cache's operations that need the C heap.
namespace oxcore::thread {

// The largest class whose blocks the block holds; none for a block smaller than the smallest or
// as large as a class beyond the largest would be (the C heap may hand out a little more than a
// class's size).
bool BlockCache::Keep(void* block) noexcept {
  const std::size_t size = base::HeapBlockSize(block);
  if (size < kStep || size >= kLargest + kWideStep) return false;
  const std::size_t k = size < kNarrowLargest + kWideStep
                            ? (size < kNarrowLargest ? size / kStep : kNarrowClasses) - 1
                            : kNarrowClasses + (size - kNarrowLargest) / kWideStep - 1;
  return Push(lists_[k], block);
}

void BlockCache::Close() noexcept {
  for (List& list : lists_) {
    while (void* block = list.head) {
      list.head = *static_cast<void**>(block);
      std::free(block);
    }
    list.room = 0;
  }
}

std::size_t BlockCache::Count() const noexcept {
  std::size_t count = 0;
  for (const List& list : lists_) {
    for (void* block = list.head; block != nullptr; block = *static_cast<void**>(block)) ++count;
  }
  return count;
}

}  // namespace oxcore::thread
