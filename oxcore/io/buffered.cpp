/*
 * Puts a memory buffer between callers and a channel, so that many small reads or writes become
 * few large ones. The reader fills its buffer from the channel and hands bytes out from position_
 * up to limit_; the writer collects bytes up to used_ and sends them on when the next piece does
 * not fit, or on Flush or Close. Requests of at least the buffer's capacity go past the buffer.
 * Both sides retain their channel, and each records its closed state in its own fields: a negative
 * position_ for the reader, a null buffer_ for the writer.
 */
#include "oxcore/io/buffered.h"

#include <cstddef>
#include <cstring>

#include "oxcore/base/allocators.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"
#include "oxcore/io/io_exception.h"

namespace oxcore::io {

namespace {

// A channel that claims more bytes than it was asked for (or a negative count) would make the
// caller copy from or past the end of its buffer: refuse the result instead.
int32_t CheckedRead(IOXChannel* channel, void* buffer, int32_t count) {
  const int32_t got = channel->Read(buffer, count);
  if (got < 0 || got > count)
    base::ThrowIllegalState("Read() returned %d for a request of %d bytes", got, count);
  return got;
}

// Zero capacity passes: a reader made with it has no buffer to fill and sends each read straight
// to the channel.
void CheckCreateArguments(IOXChannel* channel, int32_t capacity) {
  if (channel == nullptr) base::ThrowNullPtr();
  if (capacity < 0) base::ThrowIllegalArgument("size < 0");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// IOXBufferedReader

void IOXBufferedReader::ReadFully(void* buffer, int32_t count) {
  if (count == 0) return;
  if (count < 0 || buffer == nullptr) base::ThrowBadBuffer(count);
  auto* destination = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const int32_t got = CheckedRead(this, destination, count);
    // Zero means the stream ended before the request was met; the bytes read so far stay in the
    // caller's buffer.
    if (got == 0) ThrowEndOfFile("<End Of File>");
    destination += got;
    count -= got;
  }
}

// ---------------------------------------------------------------------------------------------
// BufferedReader

BufferedReader::BufferedReader(IOXChannel* channel, int32_t capacity, uint8_t* buffer) noexcept
    : capacity_(capacity),
      buffer_(buffer != nullptr ? buffer
                                : reinterpret_cast<uint8_t*>(this) + sizeof(BufferedReader)),
      channel_(Retain(channel)) {}

BufferedReader::~BufferedReader() {
  // Must be the same test as in Create: below the limit the buffer is part of this object's own
  // block and must not be freed separately.
  if (capacity_ >= kInlineLimit) {
    base::NoThrow("oxcore::io::BufferedReader::~BufferedReader",
                  [this] { base::WinVMAlloc::Instance()->Free(buffer_); });
  }
  // Drops the reference only; the channel is not closed here.
  Release(channel_);
}

BufferedReader* BufferedReader::Create(IOXChannel* channel, int32_t capacity) {
  CheckCreateArguments(channel, capacity);
  if (capacity < kInlineLimit) {
    // One block: the object, then its buffer.
    return AutoRelease(new (base::ExtraBytes{static_cast<std::size_t>(capacity)})
                           BufferedReader(channel, capacity, nullptr));
  }
  base::WinVMAlloc* pages = base::WinVMAlloc::Instance();
  auto* buffer = static_cast<uint8_t*>(pages->Allocate(static_cast<uint32_t>(capacity)));
  BufferedReader* reader;
  try {
    reader = new BufferedReader(channel, capacity, buffer);
  } catch (...) {
    // No reader exists yet to own the pages, so they are freed here.
    pages->Free(buffer);
    throw;
  }
  return AutoRelease(reader);
}

int32_t BufferedReader::Read(void* buffer, int32_t count) {
  // Tested before the count, so even a read of zero bytes raises once the reader is closed.
  if (position_ < 0) base::ThrowIllegalState("Channel Closed");
  if (count == 0) return 0;
  if (count < 0 || buffer == nullptr) base::ThrowBadBuffer(count);
  auto* destination = static_cast<uint8_t*>(buffer);
  int32_t total = 0;
  // Loops until the request is met or the channel gives zero. With capacity 8, 3 bytes buffered
  // and a request for 10, the first pass copies 3; the remaining 7 are below 8, so the second
  // refills and, if 8 arrive, copies 7 and leaves 1 buffered.
  for (;;) {
    const int32_t available = limit_ - position_;
    int32_t delivered;
    if (available > 0) {
      delivered = count < available ? count : available;
      std::memcpy(destination, buffer_ + position_, static_cast<std::size_t>(delivered));
      position_ += delivered;
    } else if (capacity_ > count) {
      // Refill with one read of the full capacity.
      position_ = 0;
      // Emptied before the channel is called: if that read throws, old bytes cannot be handed out
      // again.
      limit_ = 0;
      limit_ = CheckedRead(channel_, buffer_, capacity_);
      delivered = count < limit_ ? count : limit_;
      if (delivered > 0) std::memcpy(destination, buffer_, static_cast<std::size_t>(delivered));
      position_ = delivered;
    } else {
      // At least a buffer's worth: straight into the destination, no copy.
      delivered = CheckedRead(channel_, destination, count);
    }
    if (delivered == 0) return total;  // end of stream
    total += delivered;
    destination += delivered;
    count -= delivered;
    if (count == 0) return total;
  }
}

int32_t BufferedReader::Write(const void*, int32_t) {
  base::ThrowUnsupportedOperation("Write() not supported");
}

void BufferedReader::Close() {
  position_ = -1;
  limit_ = -1;
  channel_->Close();
}

// ---------------------------------------------------------------------------------------------
// BufferedWriter

BufferedWriter::BufferedWriter(IOXChannel* channel, int32_t capacity, uint8_t* buffer,
                               data::DataWrapper* owner) noexcept
    : capacity_(capacity), buffer_(buffer), channel_(Retain(channel)), owner_(Retain(owner)) {}

// Sends nothing: bytes still buffered are dropped unless Flush or Close ran before.
BufferedWriter::~BufferedWriter() {
  Release(owner_);
  Release(channel_);
}

BufferedWriter* BufferedWriter::Create(IOXChannel* channel, int32_t capacity) {
  CheckCreateArguments(channel, capacity);
  base::WinVMAlloc* pages = base::WinVMAlloc::Instance();
  void* buffer = pages->Allocate(static_cast<uint32_t>(capacity));
  data::DataWrapper* owner;
  try {
    owner = data::NewDataWrapper(kAutoRelease, buffer, capacity, pages);
  } catch (...) {
    pages->Free(buffer);  // not adopted
    throw;
  }
  // From here on the pool's reference to the owner frees the pages should anything fail.
  return AutoRelease(new BufferedWriter(channel, capacity, static_cast<uint8_t*>(buffer), owner));
}

int32_t BufferedWriter::Read(void*, int32_t) {
  base::ThrowUnsupportedOperation("Read() not supported");
}

void BufferedWriter::SendBuffered() {
  channel_->Write(buffer_, used_);
  // Reached only when the channel's Write returns; if it throws, the bytes still count as
  // buffered.
  used_ = 0;
}

int32_t BufferedWriter::Write(const void* buffer, int32_t count) {
  if (buffer_ == nullptr) base::ThrowIllegalState("Channel Closed");
  if (count == 0) return 0;
  if (count < 0 || buffer == nullptr) base::ThrowBadBuffer(count);
  const uint32_t n = static_cast<uint32_t>(count);
  const uint32_t capacity = static_cast<uint32_t>(capacity_);
  if (capacity > n) {
    // An exact fit is kept: with capacity 8 and 5 used, 3 more fill the buffer, and the next byte
    // sends all 8 first.
    if (n > capacity - static_cast<uint32_t>(used_) && used_ != 0) SendBuffered();
    std::memcpy(buffer_ + used_, buffer, n);
    used_ += count;
  } else {
    // At least a buffer's worth: what is buffered goes first, then the bytes without a copy.
    if (used_ != 0) SendBuffered();
    channel_->Write(buffer, count);
  }
  return count;
}

void BufferedWriter::Flush() {
  if (buffer_ == nullptr) base::ThrowIllegalState("Channel Closed");
  if (used_ > 0) SendBuffered();
  channel_->Flush();
}

void BufferedWriter::Close() {
  if (buffer_ == nullptr) return;
  // Flush needs buffer_ still set, so it is cleared last; if Flush or the channel's Close throws,
  // the writer stays open. The pages themselves remain with owner_.
  Flush();
  channel_->Close();
  buffer_ = nullptr;
}

}  // namespace oxcore::io
