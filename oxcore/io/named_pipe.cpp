// The parts of a pipe end that do not depend on the backend.
#include "oxcore/io/named_pipe.h"

#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/io/pipe_internal.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::io {

data::IOXString* CopyPipeName(data::IOXString* name) {
  if (name == nullptr) base::ThrowNullPtr();
  return static_cast<data::IOXString*>(name->Copy());
}

PipeChannel::PipeChannel(data::IOXString* name)
    : name_(Ref<data::IOXString>::Adopt(CopyPipeName(name))) {}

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

PipeServerChannel* PipeServerChannel::New(data::IOXString* name, Handle pipe) {
  PipeServerChannel* channel;
  try {
    channel = new PipeServerChannel(name);
  } catch (...) {
    ClosePipeHandle(pipe);
    throw;
  }
  channel->Attach(pipe);
  try {
    channel->PrepareTransfers();
  } catch (...) {
    Release(channel);  // closes the handle
    throw;
  }
  return channel;
}

}  // namespace oxcore::io
