// One remote-call stream on an event loop: the stream tag each way, then the records the peer
// sends, each reported once it has arrived whole, and the bytes the server sends, in order,
// without ever blocking the loop. What the records mean is the host's business (the server).
//
// Reading: between records the stream reads into a few bytes of its own; the first bytes of a
// record take a buffer from the loop's pool, the record framer follows what arrives, and the
// buffer goes back once the record is consumed, so an idle stream holds no buffer. While the host
// has a record (OnRecord until Resume) nothing more is read: one record at a time, and whatever
// the peer sent behind it stays in the buffer for later.
//
// Everything runs on the loop's thread, and every host callback comes from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "oxcore/io/channel.h"
#include "oxcore/io/record_framer.h"
#include "oxcore/ncomm/event_loop.h"
#include "oxcore/ncomm/loop_timers.h"
#include "oxcore/ncomm/record_buffers.h"

namespace oxcore::ncomm::detail {

class LoopStream;

class StreamHost {
 public:
  // The first bytes of a record after the stream was idle (or after the tag), when they are not
  // the whole record: one that arrives whole at once goes to OnRecord (or OnRefused) alone.
  virtual void OnRecordStarted(LoopStream& stream) noexcept = 0;
  // A whole record: `bytes[0, size)`, valid until Resume, Drain or the stream's destruction (an
  // End keeps them, so that a worker may finish reading them); `decoded` bounds what decoding it
  // allocates. Reading waits for Resume.
  virtual void OnRecord(LoopStream& stream, const uint8_t* bytes, std::size_t size,
                        uint64_t decoded) noexcept = 0;
  // The record cannot be accepted (`status` kInvalid or kOverBudget); `bytes[0, size)` is what has
  // arrived of it (the decoder raises on them). Nothing more is read.
  virtual void OnRefused(LoopStream& stream, io::RecordFramer::Status status, const uint8_t* bytes,
                         std::size_t size) noexcept = 0;
  // Everything sent so far has been handed to the system.
  virtual void OnSent(LoopStream& stream) noexcept = 0;
  // The deadline set with SetDeadline has come.
  virtual void OnDeadline(LoopStream& stream) noexcept = 0;
  // The stream has ended: `error` 0 at the peer's end of the stream, kBadTag for a tag that is not
  // the protocol's, else the system's code of the failed transfer. End follows by itself.
  virtual void OnEnded(LoopStream& stream, int32_t error) noexcept = 0;
  // After End: nothing more is reported and the stream may be destroyed.
  virtual void OnReleased(LoopStream& stream) noexcept = 0;

 protected:
  ~StreamHost() = default;
};

class LoopStream final : private IoTarget, private LoopTimer, private BufferWaiter {
 public:
  static constexpr int32_t kBadTag = -1;
  static constexpr std::size_t kTagBytes = 8;

  LoopStream(EventLoop& loop, RecordBufferPool& buffers, StreamHost& host) noexcept;
  ~LoopStream();  // after OnReleased (or before Start)
  LoopStream(const LoopStream&) = delete;
  LoopStream& operator=(const LoopStream&) = delete;

  // Takes `handle` (owned from now on), sends `tag` and reads the peer's, which must be the same
  // bytes. Raises what EventLoop::Attach raises (the handle is then closed).
  void Start(io::Handle handle, const uint8_t (&tag)[kTagBytes]);

  // The bytes one record may take (0: only the decoder's limits), from the next record on.
  void SetRecordBudget(uint32_t bytes) noexcept { budget_ = bytes; }

  // The host has decoded the record last reported and reads its bytes no more: its buffer goes
  // back to the pool now when nothing followed it (a long call then holds no record bytes).
  void Decoded() noexcept;
  // Whether the record last reported holds a buffer grown beyond its first block (the bytes the
  // loops' wire budget counts).
  bool HoldsBeyondBlock() const noexcept {
    return record_ != nullptr && record_->capacity > RecordBufferPool::kBlockBytes;
  }

  // Drops the record last reported and reads on; what followed it is looked at first, and may be
  // reported (OnRecord, OnRecordStarted) before Resume returns.
  void Resume() noexcept;

  // Sends `count` bytes after everything sent before (copied: the caller's bytes may go); raises
  // OXOutOfMemory, sending nothing. OnSent follows once all of it is handed to the system.
  void Send(const void* bytes, std::size_t count);
  // Bytes given to Send that the system has not taken yet.
  std::size_t Unsent() const noexcept { return sending_.size() + queued_.size(); }

  // The one deadline of the stream (a later call moves it); Disarm drops it.
  void SetDeadline(LoopClock::time_point when);
  void ClearDeadline() noexcept { loop_.Timers().Disarm(this); }

  // Whether reading waits for room in the loop's buffers (RecordBufferPool::SetCap): the wait is
  // the server's, not the peer's.
  bool WaitsForRoom() const noexcept { return waitsForRoom_; }

  // Whether a record has started to arrive and is not yet consumed (bytes buffered or arriving).
  bool HasRecordBytes() const noexcept { return record_ != nullptr && record_->size > 0; }
  // When bytes last arrived (the stream's start before any did).
  LoopClock::time_point LastArrival() const noexcept { return lastArrival_; }
  // What the peer sent of its tag, up to kTagBytes (all of it, or up to the first wrong byte).
  const uint8_t* PeerTag(std::size_t* count) const noexcept {
    *count = peerTagHave_;
    return peerTag_;
  }

  // From now on reads and drops whatever the peer sends (and any record held or refused), until
  // its end of the stream (OnEnded) or End; only LastArrival tells what came.
  void Drain() noexcept;

  // Ends the stream at once: nothing more is reported but OnReleased. Safe to call more than once.
  void End() noexcept;

  EventLoop& Loop() const noexcept { return loop_; }

 private:
  void OnRead(int32_t bytes, int32_t error) noexcept override;
  void OnWritten(int32_t error) noexcept override;
  void OnReleased() noexcept override;
  void Retry() noexcept override;
  static void Fired(LoopTimer* timer) noexcept;

  void ReadMore() noexcept;
  void TakeBytes(const uint8_t* bytes, std::size_t count) noexcept;
  void StartRecord() noexcept;
  void Frame() noexcept;
  void Fail(int32_t error) noexcept;
  void StartWrite() noexcept;

  EventLoop& loop_;
  RecordBufferPool& buffers_;
  StreamHost& host_;
  LoopPort* port_ = nullptr;
  RecordBuffer* record_ = nullptr;  // the record arriving, null while idle
  // What an idle stream reads into: room for a short request whole, so that it takes one read.
  uint8_t small_[64];
  uint8_t tag_[kTagBytes];
  uint8_t peerTag_[kTagBytes];
  std::size_t peerTagHave_ = 0;  // bytes of the peer's tag received
  LoopClock::time_point lastArrival_{};
  uint32_t budget_ = 0;
  bool reading_ = false;  // a read is in progress
  bool holding_ = false;  // the host has the record (OnRecord until Resume)
  bool lent_ = false;     // the host may read the record's bytes, also after End
  bool refused_ = false;
  bool draining_ = false;
  bool waitsForRoom_ = false;
  bool writing_ = false;
  bool ended_ = false;
  std::vector<uint8_t> sending_;  // the write in progress
  std::vector<uint8_t> queued_;   // what follows it
};

}  // namespace oxcore::ncomm::detail
