// A pipe end on Win32: transfers are started overlapped only so that every wait for their
// completion can be bounded by the channel's timeout.
#include "oxcore/win32/win32_calls.h"

#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/named_pipe.h"
#include "oxcore/io/pipe_internal.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::io {

namespace {

HANDLE AsHandle(Handle handle) noexcept { return reinterpret_cast<HANDLE>(handle); }
Handle FromHandle(HANDLE handle) noexcept { return reinterpret_cast<Handle>(handle); }

// The transfer has been started and is pending: waits for its end, at most the timeout. On a
// time-out (or a failed wait) the transfer is cancelled and waited for before anything leaves,
// so that the system is done with the record and the buffer; a time-out also closes the channel.
void WaitForCompletion(IOXChannel& channel, HANDLE pipe, OVERLAPPED* overlapped, double timeout) {
  DWORD result;
  DWORD ignored = 0;
  try {
    result = win32::OxWaitForSingleObject(overlapped->hEvent, PipeWaitMilliseconds(timeout));
  } catch (...) {
    CancelIo(pipe);
    GetOverlappedResult(pipe, overlapped, &ignored, TRUE);
    throw;
  }
  if (result == WAIT_TIMEOUT) {
    CancelIo(pipe);
    GetOverlappedResult(pipe, overlapped, &ignored, TRUE);
    channel.Close();
    ThrowTimeOut("Pipe operation timed out");
  }
}

// One read or write of up to `count` bytes under `hold`: returns the bytes moved; a read returns
// 0 when the other end has closed, or when this end was closed under it.
int32_t Transfer(IOXChannel& channel, const PipeChannel::TransferHold& hold, HANDLE event,
                 double timeout, bool write, void* buffer, int32_t count) {
  const char* function = write ? "WriteFile" : "ReadFile";
  if (count < 0 || (buffer == nullptr && count > 0)) base::ThrowBadBuffer(count);
  const HANDLE pipe = AsHandle(hold.Pipe());
  if (pipe == INVALID_HANDLE_VALUE) system::ThrowFailedCall(function, ERROR_INVALID_HANDLE);
  if (count == 0) return 0;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD done = 0;
  const BOOL ok = write ? WriteFile(pipe, buffer, static_cast<DWORD>(count), &done, &overlapped)
                        : ReadFile(pipe, buffer, static_cast<DWORD>(count), &done, &overlapped);
  if (ok) return static_cast<int32_t>(done);
  DWORD code = GetLastError();
  if (code == ERROR_IO_PENDING) {
    // A Close from another thread cancels what is pending on the handle; one that came between
    // the hold and the start of this transfer found nothing to cancel, so the transfer cancels
    // itself.
    if (hold.Closed()) CancelIoEx(pipe, &overlapped);
    {
      const PipeChannel::TransferHold::Waiting waiting(hold);
      WaitForCompletion(channel, pipe, &overlapped, timeout);
    }
    if (GetOverlappedResult(pipe, &overlapped, &done, TRUE)) return static_cast<int32_t>(done);
    code = GetLastError();
    // Cancelled by Close: as when the peer closes, a read sees the end of the stream.
    if (!write && code == ERROR_OPERATION_ABORTED && hold.Closed()) return 0;
  }
  if (!write && code == ERROR_BROKEN_PIPE) return 0;  // the other end closed: end of stream
  system::ThrowFailedCall(function, code);
}

struct BufferSizes {
  DWORD outgoing;
  DWORD incoming;
};

// The buffer sizes of the pipe (GetNamedPipeInfo); a closed pipe fails with the invalid-handle
// code.
BufferSizes PipeBufferSizes(const PipeChannel& channel) {
  const PipeChannel::TransferHold hold(channel);
  const Handle pipe = hold.Pipe();
  if (pipe == kInvalidHandle) system::ThrowFailedCall("GetNamedPipeInfo", ERROR_INVALID_HANDLE);
  BufferSizes sizes{0, 0};
  win32::OxGetNamedPipeInfo(AsHandle(pipe), nullptr, &sizes.outgoing, &sizes.incoming, nullptr);
  return sizes;
}

}  // namespace

void ClosePipeHandle(Handle pipe) noexcept {
  if (pipe != kInvalidHandle) CloseHandle(AsHandle(pipe));
}

void InterruptPipeTransfers(Handle pipe) noexcept {
  // Every pending transfer on the handle, whichever thread started it; nothing pending is fine.
  CancelIoEx(AsHandle(pipe), nullptr);
}

PipeChannel::~PipeChannel() {
  // Nobody holds the channel any more; a closed one has released its handle already.
  ClosePipeHandle(pipe_.exchange(kInvalidHandle));
  ClosePipeHandle(writeEvent_);
  writeEvent_ = kInvalidHandle;
  ClosePipeHandle(readEvent_);
  readEvent_ = kInvalidHandle;
}

void PipeChannel::PrepareTransfers() {
  // Manual-reset, initially signalled; each transfer resets its event when it starts.
  readEvent_ = FromHandle(win32::OxCreateEvent(TRUE, TRUE, nullptr, nullptr));
  writeEvent_ = FromHandle(win32::OxCreateEvent(TRUE, TRUE, nullptr, nullptr));
}

int32_t PipeChannel::Read(void* buffer, int32_t count) {
  const TransferHold hold(*this);
  return Transfer(*this, hold, AsHandle(readEvent_), timeout_, false, buffer, count);
}

int32_t PipeChannel::Write(const void* buffer, int32_t count) {
  const TransferHold hold(*this);
  return Transfer(*this, hold, AsHandle(writeEvent_), timeout_, true, const_cast<void*>(buffer),
                  count);
}

PipeInput PipeChannel::PeekInput() const {
  const TransferHold hold(*this);  // looks only; keeps the handle meanwhile
  const HANDLE pipe = AsHandle(hold.Pipe());
  if (pipe == INVALID_HANDLE_VALUE) return PipeInput::kEnded;
  DWORD available = 0;
  // Fails once the server has closed or disconnected its end.
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return PipeInput::kEnded;
  return available > 0 ? PipeInput::kBytes : PipeInput::kNothing;
}

uint32_t PipeChannel::GetSendBufferSize() const { return PipeBufferSizes(*this).outgoing; }

uint32_t PipeChannel::GetRecvBufferSize() const { return PipeBufferSizes(*this).incoming; }

WinNamedPipe* WinNamedPipe::Open(data::IOXString* name, int32_t mode, data::IOXString* serverUser) {
  if (name == nullptr) base::ThrowNullPtr();
  Ref<WinNamedPipe> pipe = Ref<WinNamedPipe>::Adopt(new WinNamedPipe(name));
  pipe->PrepareTransfers();
  DWORD access = 0;
  if ((mode & kModeRead) != 0) access |= GENERIC_READ;
  if ((mode & kModeWrite) != 0) access |= GENERIC_WRITE;
  const HANDLE handle = win32::OxCreateFile(win32::Wide(pipe->GetName()->WCString()), access, 0,
                                            nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  pipe->Attach(FromHandle(handle));
  CheckPipeServer(pipe->GetHandle(), pipe->GetName(), serverUser);  // a refusal closes the pipe
  return AutoRelease(pipe.Detach());
}

data::IOXString* PipeLocation(data::IOXString* name) {
  if (name == nullptr) base::ThrowNullPtr();
  return name;  // a Win32 pipe is found by its name itself
}

}  // namespace oxcore::io
