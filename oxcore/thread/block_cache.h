// A thread's cache of freed small C-heap blocks, in front of malloc and free (base/allocators.h),
// held in the thread's record (thread/tls.h).
//
// Decoding one value makes and frees dozens of small objects of a few sizes at once, which the C
// heap's own per-thread caches hold only a handful of. This cache keeps up to kClassBytes of freed
// blocks per size class (16-byte steps up to kNarrowLargest bytes, then kWideStep-byte steps up to
// kLargest: a list's array, a map's entries, a data payload of 1 KiB) for the thread that freed
// them; the
// blocks are the C heap's own, so any block may still be reallocated or freed by the C heap, and
// a block made on one thread may be freed on another. Every kept block goes back to the C heap
// when the thread's record is disposed, after which the cache keeps nothing.
//
// A block's class follows from the C heap's own record of its size, so blocks of any origin (an
// object, a string with its text, a builder's buffer handed to a string) find their class. A
// request of n bytes gets a block of its class's full size, so that it can serve that class again.
//
// Off under AddressSanitizer and ThreadSanitizer (kEnabled), so that they see every block freed
// and every use after it.
#pragma once

#include "oxcore/base/cxx_standard.h"

#include <cstddef>
#include <cstdint>

namespace oxcore::thread {

class BlockCache {
 public:
  static constexpr std::size_t kStep = 16;
  static constexpr std::size_t kNarrowLargest = 256;
  static constexpr std::size_t kWideStep = 128;
  static constexpr std::size_t kLargest = 1152;
  static constexpr std::size_t kNarrowClasses = kNarrowLargest / kStep;
  static constexpr std::size_t kClasses = kNarrowClasses + (kLargest - kNarrowLargest) / kWideStep;
  static constexpr std::size_t kClassBytes = 4096;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr bool kEnabled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
  static constexpr bool kEnabled = false;
#else
  static constexpr bool kEnabled = true;
#endif
#else
  static constexpr bool kEnabled = true;
#endif

  constexpr BlockCache() noexcept {
    for (std::size_t k = 0; k < kClasses; ++k) lists_[k].room = kClassBytes / BytesOfClass(k);
  }

  // True when requests of `size` bytes are served here (1 to kLargest).
  static constexpr bool Serves(std::size_t size) noexcept { return size - 1 < kLargest; }
  // The class that serves `size` (Serves(size)), and the size of its blocks.
  static constexpr std::size_t ClassOf(std::size_t size) noexcept {
    return size <= kNarrowLargest ? (size - 1) / kStep
                                  : kNarrowClasses + (size - kNarrowLargest - 1) / kWideStep;
  }
  static constexpr std::size_t BytesOfClass(std::size_t k) noexcept {
    return k < kNarrowClasses ? (k + 1) * kStep
                              : kNarrowLargest + (k - kNarrowClasses + 1) * kWideStep;
  }
  static constexpr std::size_t ClassBytes(std::size_t size) noexcept {
    return BytesOfClass(ClassOf(size));
  }

  // A kept block for a request of `size` bytes, or null when the request is not served here or
  // its class keeps none.
  void* TakeKept(std::size_t size) noexcept {
    if (!Serves(size)) return nullptr;
    List& list = lists_[ClassOf(size)];
    void* block = list.head;
    if (block != nullptr) {
      list.head = *static_cast<void**>(block);
      ++list.room;
    }
    return block;
  }

  // Keeps a block of the C heap; false when it is of no class or its class is full (the caller
  // frees it then).
  // (Defined with the allocation functions, which know the C heap's size of a block.)
  bool Keep(void* block) noexcept;

  // Keeps a block that AllocateOrThrow or AllocateUninitializedOrThrow gave, or ReallocateOrThrow
  // last gave, for `size` bytes (which is at least its class's size); false as Keep.
  bool KeepSized(void* block, std::size_t size) noexcept {
    if (!Serves(size)) return false;
    return Push(lists_[ClassOf(size)], block);
  }

  // Gives every kept block back to the C heap; keeps nothing from then on.
  void Close() noexcept;
  // The number of blocks kept now.
  std::size_t Count() const noexcept;

 private:
  struct List {
    void* head = nullptr;  // linked through each block's first word
    std::size_t room = 0;  // blocks the class may still take
  };
  static bool Push(List& list, void* block) noexcept {
    if (list.room == 0) return false;
    *static_cast<void**>(block) = list.head;
    list.head = block;
    --list.room;
    return true;
  }

  List lists_[kClasses] = {};
};

}  // namespace oxcore::thread
