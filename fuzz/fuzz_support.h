// Shared pieces of the fuzz targets and of the corpus generator: an in-memory channel and the
// forms of the remote-call stream the committed corpora are made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "oxcore/io/channel.h"

namespace oxcore {
namespace data {
class IOXMap;
}
namespace fuzz {

using Bytes = std::vector<uint8_t>;

// Serves the bytes it was given (then end of stream) and keeps what is written to it.
class MemoryChannel final : public io::IOXTimeoutChannel {
 public:
  // A new channel over `input`, which must outlive it; owned by the caller.
  static MemoryChannel* New(const uint8_t* input, std::size_t size) {
    return new MemoryChannel(input, size);
  }

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  void Flush() override {}
  void Close() override {}
  io::Handle GetHandle() const override { return io::kInvalidHandle; }
  double GetTimeout() const override { return timeout_; }
  io::IOXTimeoutChannel* SetTimeout(double seconds) override;

  const Bytes& Output() const noexcept { return output_; }

 private:
  MemoryChannel(const uint8_t* input, std::size_t size) noexcept : input_(input), size_(size) {}

  const uint8_t* input_;
  std::size_t size_;
  std::size_t consumed_ = 0;
  Bytes output_;
  double timeout_ = 0;
};

// The serialized form of `value` (through the library's serializer).
Bytes Serialized(const IOXType* value);
// The 8-byte stream tag "OXNC" + 300.
Bytes StreamTag();
// The server's handshake answer {"version": 300, "protocol": 300, "server-id": ...}.
data::IOXMap* ServerHandshake();

}  // namespace fuzz
}  // namespace oxcore
