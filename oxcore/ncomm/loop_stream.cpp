#include "oxcore/ncomm/loop_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "oxcore/base/exception.h"

namespace oxcore::ncomm::detail {

namespace {

// Room asked for beyond what a record has received, for the next read: the buffer doubles as the
// bytes arrive, never for a length the peer declares.
constexpr std::size_t kReadAhead = 4096;
// A drained output buffer larger than this is given back rather than kept for the next answer.
constexpr std::size_t kKeptOutput = 64 * 1024;
constexpr int32_t kOutOfMemory = -2;

}  // namespace

LoopStream::LoopStream(EventLoop& loop, RecordBufferPool& buffers, StreamHost& host) noexcept
    : loop_(loop), buffers_(buffers), host_(host) {
  fired = &LoopStream::Fired;
}

LoopStream::~LoopStream() {
  loop_.Timers().Disarm(this);
  buffers_.Forget(this);
  buffers_.Give(record_);
}

void LoopStream::Start(io::Handle handle, const uint8_t (&tag)[kTagBytes]) {
  port_ = loop_.Attach(handle, this);
  std::memcpy(tag_, tag, kTagBytes);
  lastArrival_ = LoopClock::now();
  try {
    Send(tag, kTagBytes);
  } catch (const base::IOXException&) {
    Fail(kOutOfMemory);
    return;
  }
  ReadMore();
}

void LoopStream::SetDeadline(LoopClock::time_point when) { loop_.Timers().Arm(this, when); }

void LoopStream::Fired(LoopTimer* timer) noexcept {
  auto* stream = static_cast<LoopStream*>(timer);
  if (!stream->ended_) stream->host_.OnDeadline(*stream);
}

void LoopStream::ReadMore() noexcept {
  if (ended_ || reading_ || ((holding_ || refused_) && !draining_)) return;
  if (draining_ && record_ != nullptr) {  // the record's buffer takes what is dropped
    record_->size = 0;
    reading_ = true;
    loop_.Read(port_, record_->bytes,
               static_cast<int32_t>(std::min<std::size_t>(record_->capacity, 0x40000000u)));
    return;
  }
  if (record_ == nullptr || draining_) {
    reading_ = true;
    loop_.Read(port_, small_, static_cast<int32_t>(sizeof small_));
    return;
  }
  if (record_->Room() < kReadAhead) {
    if (!buffers_.MayGrow(record_, record_->size + kReadAhead, this)) {
      waitsForRoom_ = true;  // Retry reads on
      return;
    }
    try {
      buffers_.Grow(record_, record_->size + kReadAhead);
    } catch (const base::IOXException&) {
      Fail(kOutOfMemory);
      return;
    }
  }
  const std::size_t room = record_->Room();
  reading_ = true;
  loop_.Read(port_, record_->End(), room > 0x40000000u ? 0x40000000 : static_cast<int32_t>(room));
}

void LoopStream::OnRead(int32_t bytes, int32_t error) noexcept {
  const bool intoSmall = record_ == nullptr;
  reading_ = false;
  if (ended_) return;
  if (bytes == 0) {
    Fail(error);
    return;
  }
  lastArrival_ = LoopClock::now();
  if (draining_) {
    ReadMore();
    return;
  }
  if (intoSmall) {
    TakeBytes(small_, static_cast<std::size_t>(bytes));
  } else {
    record_->size += static_cast<std::size_t>(bytes);
    Frame();
  }
}

// Bytes read while no record was arriving: the rest of the peer's tag, then the start of a record.
void LoopStream::TakeBytes(const uint8_t* bytes, std::size_t count) noexcept {
  if (peerTagHave_ < kTagBytes) {
    const std::size_t part = count < kTagBytes - peerTagHave_ ? count : kTagBytes - peerTagHave_;
    std::memcpy(peerTag_ + peerTagHave_, bytes, part);
    const bool same = std::memcmp(bytes, tag_ + peerTagHave_, part) == 0;
    peerTagHave_ += part;
    if (!same) {
      Fail(kBadTag);
      return;
    }
    bytes += part;
    count -= part;
  }
  if (count == 0) {
    ReadMore();
    return;
  }
  try {
    record_ = buffers_.Take(budget_);
  } catch (const base::IOXException&) {
    Fail(kOutOfMemory);
    return;
  }
  std::memcpy(record_->bytes, bytes, count);  // a new buffer holds far more than small_
  record_->size = count;
  StartRecord();
}

// A record that is whole (or refused) with its first bytes goes to the host in one report.
void LoopStream::StartRecord() noexcept {
  if (record_->framer.Scan(record_->bytes, record_->size) == io::RecordFramer::kNeedMore) {
    host_.OnRecordStarted(*this);
    if (ended_) return;
  }
  Frame();  // the scan goes on where it stopped
}

void LoopStream::Frame() noexcept {
  const io::RecordFramer::Status status = record_->framer.Scan(record_->bytes, record_->size);
  if (status == io::RecordFramer::kNeedMore) {
    ReadMore();
  } else if (status == io::RecordFramer::kComplete) {
    holding_ = lent_ = true;
    host_.OnRecord(*this, record_->bytes, record_->framer.RecordSize(),
                   record_->framer.DecodedBytes());
  } else {
    refused_ = lent_ = true;
    host_.OnRefused(*this, status, record_->bytes, record_->size);
  }
}

void LoopStream::Decoded() noexcept {
  lent_ = false;
  if (record_ == nullptr) return;
  if (ended_ && port_ == nullptr) {  // released already: the buffer was kept for the host
    buffers_.Give(record_);
    record_ = nullptr;
    return;
  }
  if (holding_ && !reading_ && record_->size == record_->framer.RecordSize()) {
    buffers_.Give(record_);
    record_ = nullptr;
  }
}

void LoopStream::Resume() noexcept {
  if (!holding_ || ended_) return;
  holding_ = lent_ = false;
  if (record_ == nullptr) {  // given back once decoded
    ReadMore();
    return;
  }
  record_->Consume(record_->framer.RecordSize());
  if (record_->size == 0) {
    buffers_.Give(record_);
    record_ = nullptr;
    ReadMore();
    return;
  }
  record_->framer.Reset(budget_);  // the peer sent the next record already
  StartRecord();
}

void LoopStream::Retry() noexcept {
  waitsForRoom_ = false;
  lastArrival_ = LoopClock::now();  // the wait was the server's: the peer's pause starts now
  ReadMore();
}

void LoopStream::Drain() noexcept {
  if (ended_ || draining_) return;
  draining_ = true;
  holding_ = lent_ = false;
  waitsForRoom_ = false;
  buffers_.Forget(this);
  ReadMore();
}

void LoopStream::Send(const void* bytes, std::size_t count) {
  if (ended_ || count == 0) return;
  const auto* first = static_cast<const uint8_t*>(bytes);
  try {
    std::vector<uint8_t>& into = writing_ ? queued_ : sending_;
    into.insert(into.end(), first, first + count);
  } catch (const std::bad_alloc&) {
    base::ThrowOutOfMemory();
  }
  if (!writing_) StartWrite();
}

void LoopStream::StartWrite() noexcept {
  writing_ = true;
  loop_.Write(port_, sending_.data(), static_cast<int32_t>(sending_.size()));
}

void LoopStream::OnWritten(int32_t error) noexcept {
  writing_ = false;
  if (ended_) return;
  if (error != 0) {
    Fail(error);
    return;
  }
  sending_.clear();
  if (!queued_.empty()) {
    std::swap(sending_, queued_);
    StartWrite();
    return;
  }
  if (sending_.capacity() > kKeptOutput) std::vector<uint8_t>().swap(sending_);
  if (queued_.capacity() > kKeptOutput) std::vector<uint8_t>().swap(queued_);
  host_.OnSent(*this);
}

void LoopStream::Fail(int32_t error) noexcept {
  if (ended_) return;
  host_.OnEnded(*this, error);
  End();
}

void LoopStream::End() noexcept {
  if (ended_) return;
  ended_ = true;
  holding_ = false;
  waitsForRoom_ = false;
  buffers_.Forget(this);
  loop_.Timers().Disarm(this);
  // The record buffer and the output stay until the port is released: a transfer in progress may
  // still use them (an overlapped one until its cancellation is reported).
  if (port_ != nullptr)
    loop_.Release(port_);
  else
    host_.OnReleased(*this);
}

void LoopStream::OnReleased() noexcept {
  port_ = nullptr;
  if (!lent_) {  // else the destructor gives it back, once the host is done with its bytes
    buffers_.Give(record_);
    record_ = nullptr;
  }
  host_.OnReleased(*this);
}

}  // namespace oxcore::ncomm::detail
