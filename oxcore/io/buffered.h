// Buffered channels: a reader that collects input in large reads and hands it out in small
// pieces, and a writer that collects small writes and passes them on in large blocks. Each owns
// (retains) the channel it wraps, and closing either closes that channel too.
//
// Both are one-directional: Write on a reader and Read on a writer raise OXUnsupportedOperation
// ("Write() not supported", "Read() not supported"). Neither has a system handle of its own
// (GetHandle is kInvalidHandle). After Close, Read (reader) and Write and Flush (writer) raise
// OXIllegalState "Channel Closed". A failing channel call passes its exception on unchanged and
// leaves the buffered state as it was before that call, except that a reader refilling its
// buffer has already emptied it.
//
// A negative count raises OXIllegalArgument "length < 0"; a null buffer with a non-zero count
// OXNullPtr. No locks: one thread may read while another writes, each object used by one thread
// at a time.
#pragma once

#include <cstdint>

#include "oxcore/io/channel.h"

namespace oxcore {
namespace data {
class DataWrapper;
}

namespace io {

class IOXBufferedReader : public IOXChannel {
 public:
  // Reads exactly `count` bytes through Read. A count of 0 returns at once. When the stream ends
  // first, raises OXEndOfFile "<End Of File>"; the bytes read before the end stay in `buffer` and
  // are gone from the stream.
  void ReadFully(void* buffer, int32_t count);
};

class IOXBufferedWriter : public IOXChannel {};

class BufferedReader final : public IOXBufferedReader {
 public:
  // Buffers below this size live in the object's own block; from it on they are whole pages from
  // base::WinVMAlloc.
  static constexpr int32_t kInlineLimit = 8192;

  // A reader of `capacity` bytes over `channel` (retained); autoreleased. A null channel raises
  // OXNullPtr, a negative capacity OXIllegalArgument "size < 0".
  static BufferedReader* Create(IOXChannel* channel, int32_t capacity);

  // Delivers up to `count` bytes, fewer only when the channel reports the end of the stream (0
  // once it has ended). Small requests are served from the buffer, refilled by one channel read
  // of the full capacity; requests of at least the capacity go straight to the channel.
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;  // unsupported
  void Flush() override {}
  // Marks the reader closed, then closes the channel (every time it is called).
  void Close() override;
  Handle GetHandle() const override { return kInvalidHandle; }

  int32_t Capacity() const noexcept { return capacity_; }
  // Bytes buffered and not yet delivered (0 once closed: both marks are -1 then).
  int32_t Available() const noexcept { return limit_ - position_; }
  // Reading in place (the serializer's decoding): the Available() bytes, and the delivery of
  // `count` <= Available() of them, which is exactly what a Read of `count` bytes would deliver.
  const uint8_t* Buffered() const noexcept { return buffer_ + position_; }
  void Consume(int32_t count) noexcept { position_ += count; }
  bool IsClosed() const noexcept { return position_ < 0; }
  IOXChannel* Channel() const noexcept { return channel_; }  // borrowed

 private:
  BufferedReader(IOXChannel* channel, int32_t capacity, uint8_t* buffer) noexcept;
  ~BufferedReader() override;  // frees a page buffer, releases the channel

  int32_t capacity_;
  uint8_t* buffer_;       // inside this object's block below kInlineLimit, else from WinVMAlloc
  int32_t position_ = 0;  // next unread byte; -1 once closed
  int32_t limit_ = 0;     // valid bytes; -1 once closed
  IOXChannel* channel_;   // owned
};

class BufferedWriter final : public IOXBufferedWriter {
 public:
  // A writer of `capacity` bytes over `channel` (retained); autoreleased. The buffer is whole
  // pages from base::WinVMAlloc, owned by an autoreleased DataWrapper that the writer retains, so
  // the pages go back when both the writer and the pool of its creation are gone. A null channel
  // raises OXNullPtr, a negative capacity OXIllegalArgument "size < 0".
  static BufferedWriter* Create(IOXChannel* channel, int32_t capacity);

  int32_t Read(void* buffer, int32_t count) override;  // unsupported
  // Buffers writes smaller than the capacity (first passing on the buffer when they do not fit
  // behind it); larger ones go to the channel directly, after what is buffered. Returns `count`.
  int32_t Write(const void* buffer, int32_t count) override;
  // Passes on the buffered bytes, if any, then calls the channel's Flush.
  void Flush() override;
  // Flush, then the channel's Close, then marks the writer closed; an exception from either call
  // leaves it open. Closing a closed writer does nothing.
  void Close() override;
  Handle GetHandle() const override { return kInvalidHandle; }

  int32_t Capacity() const noexcept { return capacity_; }
  int32_t Pending() const noexcept { return used_; }  // bytes buffered, not yet passed on
  // Writing in place (the serializer's encoding): the free bytes behind the buffered ones (0 once
  // closed), where they start, and the addition of `count` bytes stored there. Storing
  // `count` < Room() bytes and committing them is exactly a Write of those bytes.
  int32_t Room() const noexcept { return buffer_ == nullptr ? 0 : capacity_ - used_; }
  uint8_t* End() noexcept { return buffer_ + used_; }
  void Commit(int32_t count) noexcept { used_ += count; }
  // Drops the bytes buffered behind the first `pending` (<= Pending()) again: a serializer taking
  // back a value it refused before any of it was passed on.
  void Rewind(int32_t pending) noexcept { used_ = pending; }
  bool IsClosed() const noexcept { return buffer_ == nullptr; }
  IOXChannel* Channel() const noexcept { return channel_; }  // borrowed

 private:
  BufferedWriter(IOXChannel* channel, int32_t capacity, uint8_t* buffer,
                 data::DataWrapper* owner) noexcept;
  // Releases the buffer owner and the channel. Buffered bytes are not sent.
  ~BufferedWriter() override;

  void
  SendBuffered();  // passes on the buffered bytes; `used_` drops to 0 once the channel took them

  int32_t capacity_;  // compared as unsigned
  uint8_t* buffer_;   // null once closed
  int32_t used_ = 0;
  IOXChannel* channel_;       // owned
  data::DataWrapper* owner_;  // owned; gives the pages back to WinVMAlloc when it dies
};

}  // namespace io
}  // namespace oxcore
