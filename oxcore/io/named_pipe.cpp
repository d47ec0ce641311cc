// The parts of a pipe end that do not depend on the backend.
#include "oxcore/io/named_pipe.h"

#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/pipe_internal.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::io {

data::IOXString* CopyPipeName(data::IOXString* name) {
  if (name == nullptr) base::ThrowNullPtr();
  return static_cast<data::IOXString*>(name->Copy());
}

data::IOXString* PipeDisplayName(data::IOXString* name) {
  if (name == nullptr) base::ThrowNullPtr();
  data::IOXString* location;
  try {
    location = PipeLocation(name);
  } catch (const base::OXIllegalArgument&) {
    return name;
  }
  if (location->Equals(name)) return name;
  return data::Format(kAutoRelease, "%@ (%@)", static_cast<const void*>(name),
                      static_cast<const void*>(location));
}

PipeChannel::PipeChannel(data::IOXString* name)
    : name_(Ref<data::IOXString>::Adopt(CopyPipeName(name))) {}

void PipeChannel::TransferHold::Release(const PipeChannel& channel) noexcept {
  uint32_t expected = kClosedMark;
  if (channel.holders_.compare_exchange_strong(expected, kClosedMark | kReleasedMark,
                                               std::memory_order_seq_cst)) {
    ClosePipeHandle(channel.closing_);
  }
}

void PipeChannel::TransferHold::Close(PipeChannel& channel) noexcept {
  const Handle pipe = channel.pipe_.exchange(kInvalidHandle, std::memory_order_seq_cst);
  if (pipe == kInvalidHandle) return;  // closed already
  channel.closing_ = pipe;
  channel.holders_.fetch_or(kClosedMark, std::memory_order_seq_cst);
  // No new hold gets the handle from here on; those that have it are interrupted. A transfer
  // that starts after this point finds the channel closed (TransferHold::Closed) and ends itself.
  InterruptPipeTransfers(pipe);
}

void PipeChannel::Close() {
  TransferHold own(*this);  // keeps the handle open until its transfers are interrupted
  TransferHold::Close(*this);
}  // the last hold to leave closes the handle: this one unless a transfer still runs

IOXTimeoutChannel* PipeChannel::SetTimeout(double seconds) {
  if (seconds < 0.0) base::ThrowIllegalArgument("timeout < 0");
  timeout_ = seconds;
  return this;
}

IOXNamedPipe* PipeChannel::SetSendBufferSize(int32_t) { return this; }

IOXNamedPipe* PipeChannel::SetRecvBufferSize(int32_t) { return this; }

uint32_t PipeWaitMilliseconds(double timeout) noexcept {
  if (!(timeout > 0.0)) return system::kInfiniteWait;  // 0 (and NaN): no limit
  return system::ToWaitMilliseconds(timeout);
}

WinNamedPipe* WinNamedPipe::Open(data::IOXString* name, int32_t mode) {
  return Open(name, mode, nullptr);
}

PipeServerChannel* PipeServerChannel::New(data::IOXString* name, Handle pipe) {
  Ref<PipeServerChannel> channel;
  try {
    channel.Reset(new PipeServerChannel(name));
  } catch (...) {
    ClosePipeHandle(pipe);  // nobody owns it yet
    throw;
  }
  channel->Attach(pipe);
  channel->PrepareTransfers();  // on failure the channel goes, and closes the handle
  return channel.Detach();
}

}  // namespace oxcore::io
