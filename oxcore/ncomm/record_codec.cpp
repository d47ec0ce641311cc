#include "oxcore/ncomm/record_codec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/channel.h"
#include "oxcore/io/serializer.h"

namespace oxcore::ncomm::detail {

namespace {

// Below BufferedReader::kInlineLimit, so that the reader's buffer lives in its own block.
constexpr int32_t kBufferSize = 4096;

// Serves fixed bytes to a reader, and is itself the writer that keeps what the serializer writes:
// the library's BufferedWriter maps pages for its buffer, which would cost every record a
// mapping and an unmapping (and those serialise every thread of the process).
class MemoryChannel final : public io::IOXBufferedWriter {
 public:
  MemoryChannel(const uint8_t* bytes, std::size_t size, std::vector<uint8_t>* out) noexcept
      : at_(bytes), left_(size), out_(out) {}

  int32_t Read(void* buffer, int32_t count) override {
    const std::size_t n = std::min(left_, static_cast<std::size_t>(count));
    std::memcpy(buffer, at_, n);
    at_ += n;
    left_ -= n;
    return static_cast<int32_t>(n);  // 0: the end, which the decoder reports as OXEndOfFile
  }
  int32_t Write(const void* buffer, int32_t count) override {
    const auto* first = static_cast<const uint8_t*>(buffer);
    try {
      out_->insert(out_->end(), first, first + count);
    } catch (const std::bad_alloc&) {
      base::ThrowOutOfMemory();
    }
    return count;
  }
  void Flush() override {}
  void Close() override {}
  io::Handle GetHandle() const override { return io::kInvalidHandle; }

 private:
  const uint8_t* at_;
  std::size_t left_;
  std::vector<uint8_t>* out_;
};

}  // namespace

IOXType* DecodeRecord(const uint8_t* bytes, std::size_t size, uint32_t budget,
                      io::IOXMemoryGrant* grant) {
  Ref<MemoryChannel> channel = Ref<MemoryChannel>::Adopt(new MemoryChannel(bytes, size, nullptr));
  const int32_t capacity =
      static_cast<int32_t>(std::min<std::size_t>(std::max<std::size_t>(size, 16), kBufferSize));
  io::Serializer* serializer =
      io::Serializer::Create(io::BufferedReader::Create(channel.get(), capacity), channel.get());
  serializer->SetRecordBudget(budget);
  if (grant != nullptr) serializer->SetMemoryGrant(grant);
  return serializer->Deserialize();
}

void EncodeRecord(const IOXType* value, std::vector<uint8_t>& out) {
  const std::size_t before = out.size();
  base::AutoReleaseScope pool;
  Ref<MemoryChannel> channel = Ref<MemoryChannel>::Adopt(new MemoryChannel(nullptr, 0, &out));
  io::Serializer* serializer =
      io::Serializer::Create(io::BufferedReader::Create(channel.get(), 16), channel.get());
  try {
    serializer->Serialize(value)->Flush();
  } catch (...) {
    out.resize(before);
    throw;
  }
}

}  // namespace oxcore::ncomm::detail
