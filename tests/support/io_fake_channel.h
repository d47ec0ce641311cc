// A counting in-memory channel for tests of the buffered channels and the serializer: it serves
// scripted input, keeps everything written to it, and records every call with its sizes, so a
// test can assert exactly which channel calls a piece of code made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "oxcore/base/exception.h"
#include "oxcore/io/channel.h"

namespace oxcore::iotest {

// One call on a FakeChannel. For Read, `requested` is the count asked for and `result` the bytes
// delivered; for Write both are the count; Flush and Close have 0 and 0. A call that failed
// (FailNext) has result -1.
struct ChannelCall {
  enum Kind { kRead, kWrite, kFlush, kClose };

  Kind kind;
  int32_t requested;
  int32_t result;

  bool operator==(const ChannelCall& other) const {
    return kind == other.kind && requested == other.requested && result == other.result;
  }
  bool operator!=(const ChannelCall& other) const { return !(*this == other); }
};

std::ostream& operator<<(std::ostream& out, const ChannelCall& call);

inline ChannelCall ReadCall(int32_t requested, int32_t result) {
  return {ChannelCall::kRead, requested, result};
}
inline ChannelCall WriteCall(int32_t count) { return {ChannelCall::kWrite, count, count}; }
inline ChannelCall FlushCall() { return {ChannelCall::kFlush, 0, 0}; }
inline ChannelCall CloseCall() { return {ChannelCall::kClose, 0, 0}; }

using Bytes = std::vector<uint8_t>;

class FakeChannel final : public io::IOXChannel {
 public:
  // A new channel, owned by the caller (use Ref<FakeChannel>::Adopt).
  static FakeChannel* New() { return new FakeChannel(); }

  // Appends bytes to the input that Read serves in order; Read returns 0 when it is used up.
  void AddInput(const void* bytes, std::size_t count);
  void AddInput(const Bytes& bytes) { AddInput(bytes.data(), bytes.size()); }
  // Each Read delivers at most `bytes` (0: no limit), as a pipe delivering short pieces would.
  void SetReadChunk(int32_t bytes) { chunk_ = bytes; }
  // The next call of `kind` raises io::OXTimeOut "fake channel failure" without doing anything;
  // it is recorded with result -1.
  void FailNext(ChannelCall::Kind kind) { failNext_.push_back(kind); }

  const std::vector<ChannelCall>& Calls() const noexcept { return calls_; }
  void ClearCalls() { calls_.clear(); }
  // Everything written, in order.
  const Bytes& Output() const noexcept { return output_; }
  // The output so far, which is then forgotten (calls are kept).
  Bytes TakeOutput();
  std::size_t RemainingInput() const noexcept { return input_.size() - consumed_; }

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  void Flush() override;
  void Close() override;
  io::Handle GetHandle() const override { return io::kInvalidHandle; }

 private:
  FakeChannel() = default;
  // Records the call; raises when a failure was scheduled for its kind.
  void Enter(ChannelCall::Kind kind, int32_t requested);

  Bytes input_;
  std::size_t consumed_ = 0;
  Bytes output_;
  std::vector<ChannelCall> calls_;
  std::vector<ChannelCall::Kind> failNext_;
  int32_t chunk_ = 0;
};

// Concatenates byte lists: Concat({Word(6), Word(2)}).
Bytes Concat(std::initializer_list<Bytes> parts);
// The 4 or 8 big-endian bytes of a value.
Bytes Word(uint32_t value);
Bytes DoubleWord(uint64_t value);
// The bytes of ASCII text, without a terminator.
Bytes Text(const char* text);
// Two-digit hexadecimal bytes separated by blanks, for failure messages.
std::string Hex(const Bytes& bytes);

// What a library exception carried: its exact class and its message (ASCII text).
struct Thrown {
  const std::type_info* type = nullptr;  // null when nothing was thrown
  std::string message;

  template <class E>
  bool Is() const {
    return type != nullptr && *type == typeid(E);
  }
  std::string TypeName() const { return type == nullptr ? "(nothing)" : type->name(); }
};

std::string MessageOf(const base::IOXException& exception);

// Runs `body` and reports the library exception it raised, if any.
template <class Body>
Thrown Catch(Body&& body) {
  try {
    body();
  } catch (const base::IOXException& exception) {
    return {&typeid(exception), MessageOf(exception)};
  }
  return {};
}

}  // namespace oxcore::iotest
