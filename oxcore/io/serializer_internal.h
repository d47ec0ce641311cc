// Pieces shared by the serializer's writing and reading (serializer_writing.cpp,
// serializer_reading.cpp). Not public.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oxcore/base/allocators.h"

namespace oxcore::io::serializer_detail {

constexpr const char* kNestingText = "%s: nesting deeper than %d levels";
constexpr const char* kLengthText = "%s: length %u exceeds the limit of %u bytes";

constexpr uint32_t RoundUp(uint32_t value, uint32_t step) noexcept {
  return (value + step - 1) / step * step;
}

// A C-heap block, freed on every way out. Allocate zero-fills; Resize keeps the bytes and leaves
// the added ones as they come.
class HeapBlock {
 public:
  HeapBlock() noexcept = default;
  ~HeapBlock() { base::FreeMemory(block_); }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;

  uint8_t* Allocate(std::size_t size) {
    block_ = base::AllocateOrThrow(size);
    return static_cast<uint8_t*>(block_);
  }
  uint8_t* Resize(std::size_t size) {
    block_ = base::ReallocateOrThrow(block_, size);
    return static_cast<uint8_t*>(block_);
  }

 private:
  void* block_ = nullptr;
};

}  // namespace oxcore::io::serializer_detail
