// What the benchmarks share: channels that must not measure a system call, and the sample
// values and texts that a library body and its comparator both work on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "oxcore/base/object.h"
#include "oxcore/io/channel.h"

namespace oxbench {

// Swallows everything written (counting the bytes); reading gives the end of the stream.
class NullChannel final : public oxcore::io::IOXChannel {
 public:
  static NullChannel* New();  // owned

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  void Flush() override {}
  void Close() override {}
  oxcore::io::Handle GetHandle() const override { return oxcore::io::kInvalidHandle; }

  uint64_t BytesWritten() const noexcept { return written_; }

 private:
  NullChannel() noexcept = default;
  uint64_t written_ = 0;
};

// A loopback in memory: what is written is read back in order, from a fixed buffer that starts
// over whenever it has been read empty. A write that does not fit raises OXIllegalState.
class MemoryChannel final : public oxcore::io::IOXChannel {
 public:
  static constexpr int32_t kCapacity = 64 * 1024;

  static MemoryChannel* New();  // owned

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  void Flush() override {}
  void Close() override {}
  oxcore::io::Handle GetHandle() const override { return oxcore::io::kInvalidHandle; }

  int32_t Pending() const noexcept { return end_ - start_; }

 private:
  MemoryChannel() noexcept = default;
  int32_t start_ = 0;
  int32_t end_ = 0;
  uint8_t bytes_[kCapacity];
};

// Serves one fixed byte stream over and over: each read continues where the last stopped and
// starts the stream again once it has been read whole. A read copies, as a pipe's read does.
class ReplayChannel final : public oxcore::io::IOXChannel {
 public:
  static ReplayChannel* New(std::vector<uint8_t> stream);  // owned

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;  // refused
  void Flush() override {}
  void Close() override {}
  oxcore::io::Handle GetHandle() const override { return oxcore::io::kInvalidHandle; }

 private:
  explicit ReplayChannel(std::vector<uint8_t> stream) noexcept : stream_(std::move(stream)) {}
  std::vector<uint8_t> stream_;
  std::size_t at_ = 0;
};

// Copies everything written into a sink of `capacity` bytes (starting again at its front when a
// write does not fit behind what is there), as a pipe's write copies; counts the bytes.
class CopyChannel final : public oxcore::io::IOXChannel {
 public:
  static CopyChannel* New(std::size_t capacity);  // owned

  int32_t Read(void* buffer, int32_t count) override;  // the end of the stream
  int32_t Write(const void* buffer, int32_t count) override;
  void Flush() override {}
  void Close() override {}
  oxcore::io::Handle GetHandle() const override { return oxcore::io::kInvalidHandle; }

  uint64_t BytesWritten() const noexcept { return written_; }
  const uint8_t* Sink() const noexcept { return sink_.data(); }

 private:
  explicit CopyChannel(std::size_t capacity) : sink_(capacity) {}
  std::vector<uint8_t> sink_;
  std::size_t at_ = 0;
  uint64_t written_ = 0;
};

// The serializer rows' representative value (owned): a map of 20 keys holding short texts,
// 32-bit and 64-bit integers, doubles, booleans, a date, a list of 50 short strings and numbers
// and a 1 KiB data value.
oxcore::IOXType* NewRepresentativeValue();
// The serialized form of `value`, as the library writes it.
std::vector<uint8_t> SerializedBytes(const oxcore::IOXType* value);
// A list (owned) of `count` short strings "s-0", "s-1", ...
oxcore::IOXType* NewShortStrings(int32_t count);
// `count` bytes of a fixed pattern.
std::vector<uint8_t> PatternBytes(std::size_t count);

// About 1 KiB of UTF-8: plain ASCII, or a mix of 1- to 4-byte sequences; the same text as UTF-16.
struct Text1K {
  std::vector<oxcore::unichar> units;
  std::vector<uint8_t> bytes;
};
Text1K MakeText(bool ascii);

}  // namespace oxbench
