// The pipe listener on Win32: instances of a named pipe, each connected by an overlapped
// ConnectNamedPipe. One instance is always pending while the listener runs: Accept creates the
// next one before it returns the connected one, so a client never finds the pipe without a free
// instance (which would fail its open with "all instances busy").
#include "oxcore/win32/win32_calls.h"

#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/io/pipe_internal.h"
#include "oxcore/io/pipe_listener.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::io {

namespace {

constexpr DWORD kPipeBufferSize = 8192;

}  // namespace

struct PipeListener::State {
  HANDLE stopEvent = nullptr;     // manual-reset; set by Stop
  HANDLE connectEvent = nullptr;  // manual-reset; completion of the pending connect
  HANDLE instance = INVALID_HANDLE_VALUE;  // the pending (or already connected) instance
  OVERLAPPED overlapped{};
  bool connecting = false;  // a ConnectNamedPipe is in progress on `instance`
  bool connected = false;   // `instance` has a client

  ~State() {
    if (instance != INVALID_HANDLE_VALUE) {
      if (connecting) {
        // The system must be done with the transfer record before it goes. The connect may have
        // been started by another thread (the accepting one), which CancelIo would not reach.
        DWORD ignored = 0;
        CancelIoEx(instance, &overlapped);
        GetOverlappedResult(instance, &overlapped, &ignored, TRUE);
      }
      CloseHandle(instance);
    }
    if (connectEvent != nullptr) CloseHandle(connectEvent);
    if (stopEvent != nullptr) CloseHandle(stopEvent);
  }

  // Creates the next instance; the first one must be the first of its name.
  void CreateInstance(data::IOXString* name, bool first) {
    const wchar_t* text = win32::Wide(name->WCString());
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) {
      // A pipe with a free or a busy instance has a server already. The flag closes the gap
      // between this test and the creation where the system honours it.
      if (WaitNamedPipeW(text, 1) || GetLastError() == ERROR_SEM_TIMEOUT ||
          GetLastError() == ERROR_PIPE_BUSY)
        system::ThrowWin32Error(ERROR_ALREADY_EXISTS, "Pipe '%@' is already served", name);
      openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    }
    const HANDLE handle = CreateNamedPipeW(
        text, openMode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      // Another server owns the name (or a pipe of the name is not ours to extend).
      if (first && code == ERROR_ACCESS_DENIED)
        system::ThrowWin32Error(ERROR_ALREADY_EXISTS, "Pipe '%@' is already served", name);
      system::ThrowWin32Error(code, "CreateNamedPipe('%@') failed", name);
    }
    instance = handle;
    connecting = false;
    connected = false;
  }

  // Starts waiting for a client on the instance.
  void StartConnect() {
    for (;;) {
      win32::OxResetEvent(connectEvent);
      overlapped = OVERLAPPED{};
      overlapped.hEvent = connectEvent;
      if (ConnectNamedPipe(instance, &overlapped)) {
        connected = true;
        return;
      }
      const DWORD code = GetLastError();
      if (code == ERROR_IO_PENDING) {
        connecting = true;
        return;
      }
      if (code == ERROR_PIPE_CONNECTED) {  // a client came between create and connect
        connected = true;
        return;
      }
      if (code == ERROR_NO_DATA) {  // a client came and went already
        DisconnectNamedPipe(instance);
        continue;
      }
      system::ThrowFailedCall("ConnectNamedPipe", code);
    }
  }

  bool Stopped() const noexcept { return WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0; }
};

PipeListener* PipeListener::Create(data::IOXString* name) {
  if (name == nullptr) base::ThrowNullPtr();
  Ref<PipeListener> listener = Ref<PipeListener>::Adopt(new PipeListener(name));
  State* state = new State();
  listener->state_ = state;  // from here on the destructor cleans up
  state->stopEvent = win32::OxCreateEvent(TRUE, FALSE, nullptr, nullptr);
  state->connectEvent = win32::OxCreateEvent(TRUE, FALSE, nullptr, nullptr);
  state->CreateInstance(listener->GetName(), true);
  state->StartConnect();
  return AutoRelease(listener.Detach());
}

IOXNamedPipe* PipeListener::Accept(double timeoutSeconds) {
  if (timeoutSeconds < 0.0) base::ThrowIllegalArgument("timeout < 0");
  State* state = state_;
  if (state == nullptr || state->Stopped()) return nullptr;
  // Making the next instance failed in an earlier Accept: try again.
  if (state->instance == INVALID_HANDLE_VALUE) state->CreateInstance(name_.get(), false);
  if (!state->connecting && !state->connected) state->StartConnect();
  const uint32_t limit = PipeWaitMilliseconds(timeoutSeconds);
  const bool limited = limit != system::kInfiniteWait;
  const ULONGLONG deadline = limited ? GetTickCount64() + limit : 0;
  while (!state->connected) {
    DWORD wait = INFINITE;
    if (limited) {
      const ULONGLONG now = GetTickCount64();
      wait = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    }
    const HANDLE events[2] = {state->stopEvent, state->connectEvent};
    const DWORD result = WaitForMultipleObjects(2, events, FALSE, wait);
    if (result == WAIT_OBJECT_0 || result == WAIT_TIMEOUT) return nullptr;  // stopped, time passed
    if (result != WAIT_OBJECT_0 + 1) {
      system::ThrowFailedCall("WaitForMultipleObjects",
                              result == WAIT_FAILED ? GetLastError() : ERROR_INVALID_HANDLE);
    }
    DWORD ignored = 0;
    state->connecting = false;
    if (GetOverlappedResult(state->instance, &state->overlapped, &ignored, FALSE)) {
      state->connected = true;
      break;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_PIPE_CONNECTED) {
      state->connected = true;
      break;
    }
    if (code != ERROR_NO_DATA && code != ERROR_BROKEN_PIPE && code != ERROR_OPERATION_ABORTED)
      system::ThrowFailedCall("ConnectNamedPipe", code);
    // The client went before it was accepted: serve the instance again.
    DisconnectNamedPipe(state->instance);
    state->StartConnect();
  }
  const HANDLE client = state->instance;
  state->instance = INVALID_HANDLE_VALUE;
  state->connected = false;
  Ref<PipeServerChannel> channel = Ref<PipeServerChannel>::Adopt(
      PipeServerChannel::New(name_.get(), reinterpret_cast<Handle>(client)));
  state->CreateInstance(name_.get(), false);
  state->StartConnect();
  return AutoRelease(channel.Detach());
}

void PipeListener::Stop() noexcept {
  State* state = state_;
  if (state != nullptr && state->stopEvent != nullptr) SetEvent(state->stopEvent);
}

void PipeListener::Close() noexcept {
  State* state = state_;
  if (state == nullptr) return;
  Stop();
  state_ = nullptr;
  delete state;  // cancels the pending connect and closes the last instance: the pipe is gone
}

}  // namespace oxcore::io
