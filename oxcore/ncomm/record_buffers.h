// The buffers of records in flight on one event loop. A connection takes one when the first
// bytes of a record arrive and gives it back once the record is decoded (or the connection
// ends), so an idle connection holds none. A buffer grows only as bytes arrive (doubling, from
// kBlockBytes), never to a length a peer merely declares; one given back shrinks to kBlockBytes,
// and the pool keeps at most kKept of them for the next records. Not thread-safe: one loop's
// thread uses it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "oxcore/io/record_framer.h"
#include "oxcore/ncomm/event_loop.h"

namespace oxcore::ncomm::detail {

struct RecordBuffer {
  io::RecordFramer framer;
  std::size_t counted = 0;   // its bytes beyond the first block in the pools' shared bound
  uint8_t* bytes = nullptr;  // C heap
  std::size_t size = 0;      // bytes received
  std::size_t capacity = 0;
  RecordBuffer* nextFree = nullptr;

  // Room for at least `least` bytes in all: the capacity doubles until it holds them. Raises
  // OXOutOfMemory, leaving the bytes as they were. Callers ask for what has arrived plus one read,
  // never for a length the peer declares.
  void Reserve(std::size_t least);
  // The free room after the bytes received.
  uint8_t* End() const noexcept { return bytes + size; }
  std::size_t Room() const noexcept { return capacity - size; }
  // Drops the first `count` bytes (a record decoded), keeping what followed it.
  void Consume(std::size_t count) noexcept;
};

// A record waiting for room to grow its buffer (see RecordBufferPool::MayGrow).
class BufferWaiter {
 public:
  // Room may have come: the waiter asks again (it may wait again).
  virtual void Retry() noexcept = 0;

 protected:
  ~BufferWaiter() = default;

 private:
  friend class RecordBufferPool;
  BufferWaiter* previousWaiter_ = nullptr;
  BufferWaiter* nextWaiter_ = nullptr;
  bool waiting_ = false;
};

class RecordBufferPool;

// What the loops' pools share: the bound on the bytes their buffers hold beyond their first
// blocks (0: none), and the one buffer that may go beyond it. Set up before the loops run.
struct BufferShare {
  std::size_t cap = 0;
  std::atomic<std::size_t> beyond{0};
  std::atomic<const RecordBuffer*> leader{nullptr};
  std::vector<RecordBufferPool*> pools;  // each retries its waiters when any buffer shrinks
};

class RecordBufferPool {
 public:
  static constexpr std::size_t kBlockBytes = 16 * 1024;
  static constexpr int32_t kKept = 64;

  // The bound this pool's buffers share with others (null: none), and the loop that retries the
  // waiters once buffers shrink. Records arriving at once then cost at most that much memory on
  // the wire side, whatever their number: the others wait, unread.
  void SetShare(BufferShare* share, EventLoop* loop) noexcept;
  // Whether `buffer` may grow to hold `least` bytes now: within the bound, or as the one buffer
  // that may go beyond it (the first refused, until it is given back: so one record always goes
  // on). When not, `waiter` is queued and retried once a buffer of any pool shrinks.
  bool MayGrow(const RecordBuffer* buffer, std::size_t least, BufferWaiter* waiter) noexcept;
  // Grows `buffer` (RecordBuffer::Reserve) and counts it.
  void Grow(RecordBuffer* buffer, std::size_t least);
  // Takes `waiter` off the queue (a record that ends while it waits).
  void Forget(BufferWaiter* waiter) noexcept;

  RecordBufferPool() = default;
  ~RecordBufferPool();
  RecordBufferPool(const RecordBufferPool&) = delete;
  RecordBufferPool& operator=(const RecordBufferPool&) = delete;

  // An empty buffer of kBlockBytes with its framer reset to `budget`; raises OXOutOfMemory.
  RecordBuffer* Take(uint32_t budget);
  // Takes back a buffer from Take (null does nothing).
  void Give(RecordBuffer* buffer) noexcept;

  int32_t Kept() const noexcept { return kept_; }
  int32_t Out() const noexcept { return out_; }

 private:
  struct RetryTask final : LoopTask {
    RecordBufferPool* pool = nullptr;
    void RunOnLoop() noexcept override;
  };
  void Shrunk() noexcept;
  void PostRetry() noexcept;  // from any loop's thread

  RecordBuffer* free_ = nullptr;
  int32_t kept_ = 0;
  int32_t out_ = 0;
  BufferShare* share_ = nullptr;
  EventLoop* loop_ = nullptr;
  BufferWaiter* waitHead_ = nullptr;
  BufferWaiter* waitTail_ = nullptr;
  int32_t waiters_ = 0;
  RetryTask retry_;
  std::atomic<bool> retryPosted_{false};
};

}  // namespace oxcore::ncomm::detail
