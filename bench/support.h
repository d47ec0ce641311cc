// Channels for benchmarks that must not measure a system call.
#pragma once

#include <cstdint>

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

}  // namespace oxbench
