// Allocators: counted, stateless, immortal objects that hand out and take back raw memory, so that
// blocks from the C heap, the local heap and whole virtual-memory pages can travel inside the same
// kind of data object (data/data.h), which gives them back when it dies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oxcore/base/object.h"
#include "oxcore/thread/tls.h"

namespace oxcore::base {

class IOXAllocator : public IOXType {
 public:
  virtual void* Allocate(uint32_t size) = 0;                  // slot 5: never null for size > 0
  virtual void Free(void* memory) = 0;                        // slot 6: null is ignored
  virtual void* Reallocate(void* memory, uint32_t size) = 0;  // slot 7
};

// The C heap. Allocate zero-fills; Reallocate to 0 frees and returns null.
class Malloc final : public IOXAllocator {
 public:
  static Malloc* Instance();
  void* Allocate(uint32_t size) override;
  void Free(void* memory) override;
  void* Reallocate(void* memory, uint32_t size) override;

 private:
  template <class T>
  friend class Immortal;
  Malloc() noexcept = default;
};

// Whole committed, zero-filled virtual-memory pages (a size of 0 is taken as 1). Failures raise
// the system error of the allocation call; Reallocate is unsupported.
class WinVMAlloc final : public IOXAllocator {
 public:
  static WinVMAlloc* Instance();
  void* Allocate(uint32_t size) override;
  void Free(void* memory) override;
  void* Reallocate(void* memory, uint32_t size) override;

 private:
  template <class T>
  friend class Immortal;
  WinVMAlloc() noexcept = default;
};

// The plain C-heap functions behind Malloc and the class allocation of counted objects, used for
// the library's internal arrays. Allocation failure raises OXOutOfMemory "Out of memory". Blocks
// of up to BlockCache::kLargest bytes go through the calling thread's block cache
// (thread/block_cache.h): they are the C heap's own, and any of these functions may reallocate or
// free them on any thread. A block asked for (or reallocated to) such a size has at least its
// class's size.
void* AllocateOrThrow(std::size_t size);  // zero-filled
void* AllocateUninitializedOrThrow(std::size_t size);
void* ReallocateOrThrow(void* memory, std::size_t size);  // added bytes are not cleared
void FreeMemory(void* memory) noexcept;
// Frees a block that one of the allocations above gave (or last reallocated) for exactly `size`
// bytes.
void FreeMemory(void* memory, std::size_t size) noexcept;
// AllocateUninitializedOrThrow and the sized FreeMemory with the block cache's common case in
// line, for the paths that make and free many small blocks: a size known at the call folds into
// the class it asks of the cache, and no call is made.
inline void* AllocateUninitializedInLine(std::size_t size) {
  if (thread::BlockCache::kEnabled) {
    if (auto* record = static_cast<thread::TLS::ThreadState*>(thread::tls::Cached())) {
      if (void* block = record->blocks.TakeKept(size)) {
        ++record->allocations;
        record->allocationBytes += size;
        return block;
      }
    }
  }
  return AllocateUninitializedOrThrow(size);
}
inline void FreeMemoryInLine(void* memory, std::size_t size) noexcept {
  if (thread::BlockCache::kEnabled && memory != nullptr) {
    if (auto* record = static_cast<thread::TLS::ThreadState*>(thread::tls::Cached())) {
      if (record->blocks.KeepSized(memory, size)) {
        ++record->frees;
        return;
      }
    }
  }
  FreeMemory(memory, size);
}
// For a class whose blocks' sizes follow from the object (at least the class's size of the size
// it notes, when that size is one the block cache serves): its destructor notes the size, and its
// operator delete frees the block by it with FreeNotedBlock, which spares asking the C heap for
// the block's size. Without a noted size FreeNotedBlock is FreeMemory.
// (In line, so that the size a destructor notes reaches the free without a load.)
inline void NoteBlockSize(std::size_t size) noexcept {
  if (auto* record = static_cast<thread::TLS::ThreadState*>(thread::tls::Cached()))
    record->notedBytes = size;
}
inline void FreeNotedBlock(void* memory) noexcept {
  auto* record = static_cast<thread::TLS::ThreadState*>(thread::tls::Cached());
  const std::size_t size = record != nullptr ? record->notedBytes : 0;
  if (size == 0) {
    FreeMemory(memory);
    return;
  }
  record->notedBytes = 0;
  FreeMemoryInLine(memory, size);
}
// The size of a block that the C heap handed out: at least the size asked for (malloc_usable_size,
// _msize).
std::size_t HeapBlockSize(void* block) noexcept;
// The backend's part of ReallocateOrThrow: realloc (`memory` may be null, `size` is not 0). On
// Win32 a block that cannot grow where it lies is moved by the C library's memcpy: the heap's own
// move copies a byte at a time under Wine.
void* ResizeHeapBlock(void* memory, std::size_t size) noexcept;

// The number of C-heap allocations (and reallocations) the calling thread has made through the
// functions above and the class allocation of counted objects, and the bytes they asked for (a
// reallocation counts its new size), whether the block cache or the C heap served them. For tests
// that prove a path allocates nothing, or little.
uint64_t HeapAllocationCount() noexcept;
uint64_t HeapAllocationBytes() noexcept;
void CountHeapAllocation(std::size_t bytes = 0) noexcept;
// The number of blocks the calling thread has given back through FreeMemory (kept by its block
// cache or freed), or that stood for a C-heap block and were counted by CountHeapFree.
uint64_t HeapFreeCount() noexcept;
void CountHeapFree() noexcept;

// `size` bytes from `allocator` that stay valid until the current autorelease pool drains.
void* TemporaryBuffer(uint32_t size, IOXAllocator* allocator);

}  // namespace oxcore::base

namespace oxcore::win32 {

// The Win32 local heap (fixed, zero-filled blocks); a zero-filling heap on POSIX.
class LocalAllocator final : public base::IOXAllocator {
 public:
  static LocalAllocator* Instance();
  void* Allocate(uint32_t size) override;
  void Free(void* memory) override;
  void* Reallocate(void* memory, uint32_t size) override;

 private:
  template <class T>
  friend class base::Immortal;
  LocalAllocator() noexcept = default;
};

}  // namespace oxcore::win32
