#include "fuzz/fuzz_support.h"

#include <cstring>

#include "oxcore/base/exception.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/serializer.h"
#include "oxcore/ncomm/connection.h"

namespace oxcore::fuzz {

int32_t MemoryChannel::Read(void* buffer, int32_t count) {
  const std::size_t left = size_ - consumed_;
  const std::size_t n =
      static_cast<std::size_t>(count) < left ? static_cast<std::size_t>(count) : left;
  if (n != 0) std::memcpy(buffer, input_ + consumed_, n);
  consumed_ += n;
  return static_cast<int32_t>(n);
}

int32_t MemoryChannel::Write(const void* buffer, int32_t count) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  output_.insert(output_.end(), bytes, bytes + count);
  return count;
}

io::IOXTimeoutChannel* MemoryChannel::SetTimeout(double seconds) {
  if (seconds < 0) base::ThrowIllegalArgument("timeout < 0");
  timeout_ = seconds;
  return this;
}

Bytes Serialized(const IOXType* value) {
  Ref<MemoryChannel> none = Ref<MemoryChannel>::Adopt(MemoryChannel::New(nullptr, 0));
  Ref<MemoryChannel> out = Ref<MemoryChannel>::Adopt(MemoryChannel::New(nullptr, 0));
  io::Serializer* serializer = io::Serializer::Create(io::BufferedReader::Create(none, 8192),
                                                      io::BufferedWriter::Create(out, 8192));
  serializer->Serialize(value);
  serializer->Flush();
  return out->Output();
}

Bytes StreamTag() {
  Bytes tag(ncomm::kStreamTagSize);
  ncomm::WriteStreamTag(tag.data(), 300);
  return tag;
}

data::IOXMap* ServerHandshake() {
  IOXType* version = data::NewInt(kAutoRelease, int32_t{300});
  return data::NewMap(kAutoRelease, data::Literal("version"), version, data::Literal("protocol"),
                      version, data::Literal("server-id"), data::Literal("oxcore-fuzz"), nullptr);
}

}  // namespace oxcore::fuzz
