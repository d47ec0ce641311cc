#include "oxcore/ncomm/record_buffers.h"

#include <cstring>

#include "oxcore/base/allocators.h"
#include "oxcore/base/exception.h"
#include "oxcore/ncomm/loop_support.h"

namespace oxcore::ncomm::detail {

namespace {

void Destroy(RecordBuffer* buffer) noexcept {
  base::FreeMemory(buffer->bytes);
  DeleteInHeap(buffer);
}

}  // namespace

void RecordBuffer::Reserve(std::size_t least) {
  if (least <= capacity) return;
  std::size_t grown = capacity < RecordBufferPool::kBlockBytes ? RecordBufferPool::kBlockBytes
                                                                 : capacity;
  while (grown < least) grown *= 2;
  bytes = static_cast<uint8_t*>(base::ReallocateOrThrow(bytes, grown));
  capacity = grown;
}

void RecordBuffer::Consume(std::size_t count) noexcept {
  std::memmove(bytes, bytes + count, size - count);
  size -= count;
}

RecordBufferPool::~RecordBufferPool() {
  while (RecordBuffer* buffer = free_) {
    free_ = buffer->nextFree;
    Destroy(buffer);
  }
}

RecordBuffer* RecordBufferPool::Take(uint32_t budget) {
  RecordBuffer* buffer = free_;
  if (buffer != nullptr) {
    free_ = buffer->nextFree;
    --kept_;
  } else {
    buffer = NewInHeap<RecordBuffer>();
    try {
      buffer->Reserve(kBlockBytes);
    } catch (...) {
      Destroy(buffer);
      throw;
    }
  }
  buffer->nextFree = nullptr;
  buffer->size = 0;
  buffer->framer.Reset(budget);
  ++out_;
  return buffer;
}

void RecordBufferPool::Give(RecordBuffer* buffer) noexcept {
  if (buffer == nullptr) return;
  --out_;
  if (kept_ >= kKept) {
    Destroy(buffer);
    return;
  }
  if (buffer->capacity > kBlockBytes) {
    // Shrinking a block in place does not fail on the heaps in use; should it, the buffer goes.
    try {
      buffer->bytes = static_cast<uint8_t*>(base::ReallocateOrThrow(buffer->bytes, kBlockBytes));
      buffer->capacity = kBlockBytes;
    } catch (...) {
      Destroy(buffer);
      return;
    }
  }
  buffer->nextFree = free_;
  free_ = buffer;
  ++kept_;
}

}  // namespace oxcore::ncomm::detail
