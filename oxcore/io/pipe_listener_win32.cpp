// The pipe listener on Win32: instances of a named pipe, each connected by an overlapped
// ConnectNamedPipe with an event of its own. Several instances are pending while the listener
// runs: Accept creates the replacement of a connected instance before it hands that one over, so
// the instances waiting never drop by more than the clients not yet handed over, and a client
// finds a free instance (rather than failing its open with "all instances busy") unless more
// clients than instances arrive at once.
#include "oxcore/win32/win32_calls.h"

#include <algorithm>
#include <exception>

#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/io/pipe_internal.h"
#include "oxcore/io/pipe_listener.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::io {

namespace {

constexpr DWORD kPipeBufferSize = 8192;

// One instance of the pipe and the connect waiting on it.
struct Pending {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;  // manual-reset; completion of the connect
  OVERLAPPED overlapped{};
  bool connecting = false;  // a ConnectNamedPipe is in progress on `pipe`
  bool connected = false;   // `pipe` has a client

  // Closes the instance. The system must be done with the transfer record first; the connect may
  // have been started by another thread (the accepting one), which CancelIo would not reach.
  void Discard() noexcept {
    if (pipe == INVALID_HANDLE_VALUE) return;
    if (connecting) {
      DWORD ignored = 0;
      CancelIoEx(pipe, &overlapped);
      GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
    }
    CloseHandle(pipe);
    pipe = INVALID_HANDLE_VALUE;
    connecting = false;
    connected = false;
  }

  // Creates the instance; the first one of the listener must be the first of its name.
  void Create(data::IOXString* name, bool first) {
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
    pipe = handle;
    connecting = false;
    connected = false;
  }

  // Starts waiting for a client on the instance.
  void StartConnect() {
    for (;;) {
      win32::OxResetEvent(event);
      overlapped = OVERLAPPED{};
      overlapped.hEvent = event;
      if (ConnectNamedPipe(pipe, &overlapped)) {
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
        DisconnectNamedPipe(pipe);
        continue;
      }
      system::ThrowFailedCall("ConnectNamedPipe", code);
    }
  }

  // A new instance waiting for a client; on failure the slot stays empty.
  void Open(data::IOXString* name, bool first) {
    Create(name, first);
    try {
      StartConnect();
    } catch (...) {
      Discard();
      throw;
    }
  }
};

// Takes the name for this listener: a named event that exists while the listener does. Its name is
// the pipe's, lower case (pipe names ignore case) with '/' for '\\' (which names cannot hold).
HANDLE TakeName(data::IOXString* name) {
  std::u16string objectName = u"oxcore-pipe-listener:";
  for (int32_t i = 0; i < name->Length(); ++i) {
    char16_t unit = name->CharAt(i);
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    objectName += unit == u'\\' ? u'/' : unit;
  }
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, win32::Wide(objectName.c_str()));
  if (event == nullptr) system::ThrowWin32Error(GetLastError(), "CreateEvent('%@') failed", name);
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(event);
    system::ThrowWin32Error(ERROR_ALREADY_EXISTS, "Pipe '%@' is already served", name);
  }
  return event;
}

// Whether the client of a connected instance has gone already (it closed before it was served).
bool ClientGone(HANDLE pipe) noexcept {
  DWORD available = 0;
  return !PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr);
}

}  // namespace

struct PipeListener::State {
  HANDLE nameEvent = nullptr;  // exists while this listener owns the name
  HANDLE stopEvent = nullptr;  // manual-reset; set by Stop
  int32_t count = 0;           // slots in use
  Pending slots[kMaxPendingInstances];
  // Connected instances taken out of their slots (whose replacements wait already), oldest first.
  HANDLE ready[kMaxPendingInstances] = {};
  int32_t readyCount = 0;

  ~State() {
    for (int32_t i = 0; i < readyCount; ++i) CloseHandle(ready[i]);
    for (Pending& slot : slots) {
      slot.Discard();
      if (slot.event != nullptr) CloseHandle(slot.event);
    }
    if (stopEvent != nullptr) CloseHandle(stopEvent);
    if (nameEvent != nullptr) CloseHandle(nameEvent);  // the pipe is gone: the name is free
  }

  // Gives every empty slot a new instance. A failure is left for a later call while some
  // instance still waits; when none does, it passes on.
  void Refill(data::IOXString* name) {
    std::exception_ptr failure;
    bool waiting = false;
    for (int32_t i = 0; i < count; ++i) {
      Pending& slot = slots[i];
      if (slot.pipe == INVALID_HANDLE_VALUE) {
        try {
          slot.Open(name, false);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      if (slot.pipe != INVALID_HANDLE_VALUE) waiting = true;
    }
    if (!waiting && failure) std::rethrow_exception(failure);
  }

  // Serves the instance of a client that went before it was served to the next client.
  static void Recycle(Pending& slot) noexcept {
    DisconnectNamedPipe(slot.pipe);
    slot.connected = false;
    try {
      slot.StartConnect();
    } catch (...) {
      slot.Discard();  // replaced by Refill
    }
  }

  // The connect on `slot` has completed: a client that is still there goes to the ready queue and
  // the slot gets a new instance at once, before anybody is served; one that has gone already
  // leaves the instance waiting for the next client. Failures other than a gone client pass on.
  void Complete(Pending& slot, data::IOXString* name) {
    if (slot.connecting) {
      DWORD ignored = 0;
      slot.connecting = false;
      if (GetOverlappedResult(slot.pipe, &slot.overlapped, &ignored, FALSE) ||
          GetLastError() == ERROR_PIPE_CONNECTED) {
        slot.connected = true;
      } else {
        const DWORD code = GetLastError();
        if (code == ERROR_OPERATION_ABORTED) {
          // The thread that started the connect has ended, and the system cancelled its
          // transfers: the instance still waits (or has a client already), so it connects anew.
          try {
            slot.StartConnect();
          } catch (...) {
            slot.Discard();  // replaced by Refill
          }
          if (!slot.connected) return;
        } else if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE) {
          Recycle(slot);
          return;
        } else {
          slot.Discard();  // replaced by Refill
          system::ThrowFailedCall("ConnectNamedPipe", code);
        }
      }
    }
    if (ClientGone(slot.pipe)) {
      Recycle(slot);
      return;
    }
    if (readyCount == count) return;  // it waits connected in its slot until there is room
    ready[readyCount++] = slot.pipe;
    slot.pipe = INVALID_HANDLE_VALUE;
    slot.connected = false;
    try {
      slot.Open(name, false);
    } catch (...) {
      // Refill makes it later; the other instances keep waiting meanwhile.
    }
  }

  // The oldest ready client, or INVALID_HANDLE_VALUE.
  HANDLE TakeReady() noexcept {
    if (readyCount == 0) return INVALID_HANDLE_VALUE;
    const HANDLE pipe = ready[0];
    --readyCount;
    for (int32_t i = 0; i < readyCount; ++i) ready[i] = ready[i + 1];
    return pipe;
  }

  bool Stopped() const noexcept { return WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0; }
};

void PipeListener::StateDeleter::operator()(State* state) const noexcept { delete state; }

PipeListener* PipeListener::Create(data::IOXString* name, int32_t pendingInstances) {
  if (name == nullptr) base::ThrowNullPtr();
  Ref<PipeListener> listener = Ref<PipeListener>::Adopt(new PipeListener(name));
  listener->state_.reset(new State());  // from here on the destructor cleans up
  State* state = listener->state_.get();
  state->nameEvent = TakeName(listener->GetName());
  state->count = std::min(std::max(pendingInstances, kMinPendingInstances), kMaxPendingInstances);
  state->stopEvent = win32::OxCreateEvent(TRUE, FALSE, nullptr, nullptr);
  for (int32_t i = 0; i < state->count; ++i) {
    state->slots[i].event = win32::OxCreateEvent(TRUE, FALSE, nullptr, nullptr);
  }
  for (int32_t i = 0; i < state->count; ++i) state->slots[i].Open(listener->GetName(), i == 0);
  return AutoRelease(listener.Detach());
}

// Each round takes in the connects that have completed (without waiting while a client is ready,
// and at most one round of slots before a ready client is served) and then serves the oldest
// ready client, so that instances are replaced as fast as clients come, not only as fast as the
// caller serves them.
IOXNamedPipe* PipeListener::Accept(double timeoutSeconds) {
  if (timeoutSeconds < 0.0) base::ThrowIllegalArgument("timeout < 0");
  State* state = state_.get();
  if (state == nullptr || state->Stopped()) return nullptr;
  const uint32_t limit = PipeWaitMilliseconds(timeoutSeconds);
  const bool limited = limit != system::kInfiniteWait;
  const ULONGLONG deadline = limited ? GetTickCount64() + limit : 0;
  int32_t taken = 0;  // completions taken in by this call
  for (;;) {
    state->Refill(name_.get());
    HANDLE events[1 + kMaxPendingInstances];
    Pending* waiting[kMaxPendingInstances];
    DWORD count = 0;
    events[count++] = state->stopEvent;
    for (int32_t i = 0; i < state->count; ++i) {
      Pending& slot = state->slots[i];
      if (slot.connected) state->Complete(slot, name_.get());
      if (slot.connecting) {
        waiting[count - 1] = &slot;
        events[count++] = slot.event;
      }
    }
    DWORD result = WAIT_TIMEOUT;
    if (state->readyCount == 0 || taken < state->count) {
      DWORD wait = 0;
      if (state->readyCount == 0) {
        wait = INFINITE;
        if (limited) {
          const ULONGLONG now = GetTickCount64();
          wait = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        }
      }
      const ScopedCount waiting(waiting_);
      result = WaitForMultipleObjects(count, events, FALSE, wait);
    }
    if (result == WAIT_OBJECT_0) return nullptr;  // stopped
    if (result == WAIT_TIMEOUT) {
      const HANDLE client = state->TakeReady();
      if (client == INVALID_HANDLE_VALUE) return nullptr;  // the time passed
      if (ClientGone(client)) {                            // it went while it waited in the queue
        CloseHandle(client);
        continue;
      }
      Ref<PipeServerChannel> channel = Ref<PipeServerChannel>::Adopt(
          PipeServerChannel::New(name_.get(), reinterpret_cast<Handle>(client)));
      return AutoRelease(channel.Detach());
    }
    if (result >= WAIT_OBJECT_0 + count) {
      system::ThrowFailedCall("WaitForMultipleObjects",
                              result == WAIT_FAILED ? GetLastError() : ERROR_INVALID_HANDLE);
    }
    ++taken;
    state->Complete(*waiting[result - WAIT_OBJECT_0 - 1], name_.get());
  }
}

void PipeListener::Stop() noexcept {
  State* state = state_.get();
  if (state != nullptr && state->stopEvent != nullptr) SetEvent(state->stopEvent);
}

void PipeListener::Close() noexcept {
  if (!state_) return;
  Stop();
  state_.reset();  // cancels the pending connects and closes the last instances: the pipe is gone
}

}  // namespace oxcore::io
