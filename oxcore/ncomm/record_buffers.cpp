#include "oxcore/ncomm/record_buffers.h"

#include <algorithm>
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
  std::size_t grown =
      capacity < RecordBufferPool::kBlockBytes ? RecordBufferPool::kBlockBytes : capacity;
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

void RecordBufferPool::SetShare(BufferShare* share, EventLoop* loop) noexcept {
  share_ = share;
  loop_ = loop;
  retry_.pool = this;
}

namespace {

std::size_t GrownCapacity(const RecordBuffer* buffer, std::size_t least) noexcept {
  std::size_t grown = buffer->capacity < RecordBufferPool::kBlockBytes
                          ? RecordBufferPool::kBlockBytes
                          : buffer->capacity;
  while (grown < least) grown *= 2;
  return grown;
}

std::size_t Beyond(std::size_t capacity) noexcept {
  return capacity > RecordBufferPool::kBlockBytes ? capacity - RecordBufferPool::kBlockBytes : 0;
}

}  // namespace

bool RecordBufferPool::MayGrow(const RecordBuffer* buffer, std::size_t least,
                               BufferWaiter* waiter) noexcept {
  if (share_ == nullptr || share_->cap == 0 || least <= buffer->capacity) return true;
  const std::size_t more = Beyond(GrownCapacity(buffer, least)) - Beyond(buffer->capacity);
  if (share_->beyond.load(std::memory_order_acquire) + more <= share_->cap) return true;
  const RecordBuffer* leader = share_->leader.load(std::memory_order_acquire);
  if (leader == buffer) return true;
  // The first one refused goes on beyond the bound, so that one record always does.
  if (leader == nullptr && share_->leader.compare_exchange_strong(leader, buffer)) return true;
  if (!waiter->waiting_) {
    waiter->waiting_ = true;
    waiter->nextWaiter_ = nullptr;
    waiter->previousWaiter_ = waitTail_;
    (waitTail_ != nullptr ? waitTail_->nextWaiter_ : waitHead_) = waiter;
    waitTail_ = waiter;
    ++waiters_;
  }
  return false;
}

void RecordBufferPool::Grow(RecordBuffer* buffer, std::size_t least) {
  const std::size_t before = buffer->capacity;
  buffer->Reserve(least);
  if (share_ == nullptr) return;
  const std::size_t more = Beyond(buffer->capacity) - Beyond(before);
  buffer->counted += more;
  share_->beyond.fetch_add(more, std::memory_order_acq_rel);
}

void RecordBufferPool::Forget(BufferWaiter* waiter) noexcept {
  if (!waiter->waiting_) return;
  (waiter->previousWaiter_ != nullptr ? waiter->previousWaiter_->nextWaiter_ : waitHead_) =
      waiter->nextWaiter_;
  (waiter->nextWaiter_ != nullptr ? waiter->nextWaiter_->previousWaiter_ : waitTail_) =
      waiter->previousWaiter_;
  waiter->previousWaiter_ = waiter->nextWaiter_ = nullptr;
  waiter->waiting_ = false;
  --waiters_;
}

// A buffer gave its room back: the waiters of every pool retry on their loop's next round (not
// from inside the stream that gave it, which may be going).
void RecordBufferPool::Shrunk() noexcept {
  for (RecordBufferPool* pool : share_->pools) pool->PostRetry();
}

void RecordBufferPool::PostRetry() noexcept {
  if (loop_ != nullptr && !retryPosted_.exchange(true, std::memory_order_acq_rel))
    loop_->Post(&retry_);
}

void RecordBufferPool::RetryTask::RunOnLoop() noexcept {
  pool->retryPosted_.store(false, std::memory_order_release);
  // Each of those waiting now retries once, oldest first; one that must wait again queues
  // itself anew, behind them.
  for (int32_t left = pool->waiters_; left > 0 && pool->waitHead_ != nullptr; --left) {
    BufferWaiter* waiter = pool->waitHead_;
    pool->Forget(waiter);
    waiter->Retry();
  }
}

void RecordBufferPool::Give(RecordBuffer* buffer) noexcept {
  if (buffer == nullptr) return;
  --out_;
  if (share_ != nullptr) {
    const RecordBuffer* leader = buffer;
    share_->leader.compare_exchange_strong(leader, nullptr);
    if (buffer->counted > 0) {
      share_->beyond.fetch_sub(buffer->counted, std::memory_order_acq_rel);
      buffer->counted = 0;
      Shrunk();
    }
  }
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
