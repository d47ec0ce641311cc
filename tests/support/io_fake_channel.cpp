#include "tests/support/io_fake_channel.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "oxcore/data/string.h"
#include "oxcore/io/byte_order.h"
#include "oxcore/io/io_exception.h"

namespace oxcore::iotest {

std::ostream& operator<<(std::ostream& out, const ChannelCall& call) {
  static const char* const kNames[] = {"Read", "Write", "Flush", "Close"};
  out << kNames[call.kind];
  if (call.kind == ChannelCall::kRead)
    return out << "(" << call.requested << ") -> " << call.result;
  if (call.kind == ChannelCall::kWrite) return out << "(" << call.requested << ")";
  return out << "()";
}

void FakeChannel::AddInput(const void* bytes, std::size_t count) {
  const auto* begin = static_cast<const uint8_t*>(bytes);
  input_.insert(input_.end(), begin, begin + count);
}

Bytes FakeChannel::TakeOutput() {
  Bytes taken;
  taken.swap(output_);
  return taken;
}

void FakeChannel::Enter(ChannelCall::Kind kind, int32_t requested) {
  auto scheduled = std::find(failNext_.begin(), failNext_.end(), kind);
  if (scheduled != failNext_.end()) {
    failNext_.erase(scheduled);
    calls_.push_back({kind, requested, -1});
    io::ThrowTimeOut("fake channel failure");
  }
}

int32_t FakeChannel::Read(void* buffer, int32_t count) {
  Enter(ChannelCall::kRead, count);
  std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(count), RemainingInput());
  if (chunk_ > 0) size = std::min<std::size_t>(size, static_cast<std::size_t>(chunk_));
  if (size > 0) std::memcpy(buffer, input_.data() + consumed_, size);
  consumed_ += size;
  calls_.push_back(ReadCall(count, static_cast<int32_t>(size)));
  return static_cast<int32_t>(size);
}

int32_t FakeChannel::Write(const void* buffer, int32_t count) {
  Enter(ChannelCall::kWrite, count);
  const auto* begin = static_cast<const uint8_t*>(buffer);
  if (count > 0) output_.insert(output_.end(), begin, begin + count);
  calls_.push_back(WriteCall(count));
  return count;
}

void FakeChannel::Flush() {
  Enter(ChannelCall::kFlush, 0);
  calls_.push_back(FlushCall());
}

void FakeChannel::Close() {
  Enter(ChannelCall::kClose, 0);
  calls_.push_back(CloseCall());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Word(uint32_t value) {
  Bytes bytes(4);
  io::StoreBigEndian32(bytes.data(), value);
  return bytes;
}

Bytes DoubleWord(uint64_t value) {
  Bytes bytes(8);
  io::StoreBigEndian64(bytes.data(), value);
  return bytes;
}

Bytes Text(const char* text) {
  return Bytes(reinterpret_cast<const uint8_t*>(text),
               reinterpret_cast<const uint8_t*>(text) + std::strlen(text));
}

std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string MessageOf(const base::IOXException& exception) {
  const data::IOXString* message = exception.Message();
  std::string text;
  if (message == nullptr) return text;
  const int32_t length = message->Length();
  for (int32_t i = 0; i < length; ++i) text += static_cast<char>(message->CharAt(i));
  return text;
}

}  // namespace oxcore::iotest
