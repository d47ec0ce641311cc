// The event loop on an I/O completion port: every pipe instance is associated with the port once,
// and its ReadFile, WriteFile and ConnectNamedPipe run overlapped; their completions come back as
// packets keyed by the operation. An operation that fails at once queues no packet: its end is
// kept in the port and reported in the same round. A released port closes its handle only after
// the packets of its cancelled operations have arrived, so no packet can name a freed port.
#include <windows.h>

#include "oxcore/base/exception.h"
#include "oxcore/ncomm/event_loop.h"
#include "oxcore/ncomm/loop_support.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::ncomm::detail {

namespace {

enum class OpKind { kRead, kWrite, kConnect };

struct Operation : OVERLAPPED {
  LoopPort* port = nullptr;
  OpKind kind = OpKind::kRead;
  bool pending = false;  // a packet is to come
};

constexpr ULONG_PTR kWakeKey = 1;
constexpr ULONG_PTR kPortKey = 2;
constexpr int32_t kPacketsPerRound = 256;

}  // namespace

class LoopPort {
 public:
  HANDLE handle = INVALID_HANDLE_VALUE;
  IoTarget* target = nullptr;
  Operation read;
  Operation write;
  Operation connect;
  bool released = false;
  // Ends of operations that failed at once, reported from the ready list.
  bool queued = false;
  bool readFailed = false;
  bool writeFailed = false;
  bool connectDone = false;
  DWORD readError = 0;
  DWORD writeError = 0;
  DWORD connectError = 0;
  LoopPort* nextReady = nullptr;

  bool Busy() const noexcept { return read.pending || write.pending || connect.pending; }
};

struct EventLoop::State {
  HANDLE port = nullptr;
  IntrusiveFifo<LoopPort, &LoopPort::nextReady> ready;  // ends to report
};

namespace {

void Queue(EventLoop::State* state, LoopPort* port) noexcept {
  if (port->queued) return;
  port->queued = true;
  state->ready.Push(port);
}

void Prepare(Operation& operation) noexcept {
  operation.Internal = 0;
  operation.InternalHigh = 0;
  operation.Offset = 0;
  operation.OffsetHigh = 0;
  operation.hEvent = nullptr;
  operation.pending = true;
}

bool IsEndOfStream(DWORD error) noexcept {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
         error == ERROR_NO_DATA || error == ERROR_OPERATION_ABORTED || error == ERROR_HANDLE_EOF;
}

}  // namespace

EventLoop::EventLoop() : state_(nullptr) {
  state_ = NewInHeap<State>();
  state_->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (state_->port == nullptr) {
    const DWORD error = GetLastError();
    DeleteInHeap(state_);
    system::ThrowFailedCall("CreateIoCompletionPort", error);
  }
}

EventLoop::~EventLoop() {
  CloseHandle(state_->port);
  DeleteInHeap(state_);
}

LoopPort* EventLoop::Attach(io::Handle handle, IoTarget* target) {
  const auto pipe = reinterpret_cast<HANDLE>(handle);
  LoopPort* port;
  try {
    port = NewInHeap<LoopPort>();
  } catch (...) {
    CloseHandle(pipe);
    throw;
  }
  port->handle = pipe;
  port->target = target;
  port->read.port = port->write.port = port->connect.port = port;
  port->read.kind = OpKind::kRead;
  port->write.kind = OpKind::kWrite;
  port->connect.kind = OpKind::kConnect;
  if (CreateIoCompletionPort(pipe, state_->port, kPortKey, 0) == nullptr) {
    const DWORD error = GetLastError();
    CloseHandle(pipe);
    DeleteInHeap(port);
    system::ThrowFailedCall("CreateIoCompletionPort", error);
  }
  ++ports_;
  return port;
}

void EventLoop::Read(LoopPort* port, void* buffer, int32_t capacity) noexcept {
  Prepare(port->read);
  if (!ReadFile(port->handle, buffer, static_cast<DWORD>(capacity), nullptr, &port->read)) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      port->read.pending = false;
      port->readFailed = true;
      port->readError = error;
      Queue(state_, port);
    }
  }
}

void EventLoop::Write(LoopPort* port, const void* bytes, int32_t count) noexcept {
  Prepare(port->write);
  if (!WriteFile(port->handle, bytes, static_cast<DWORD>(count), nullptr, &port->write)) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      port->write.pending = false;
      port->writeFailed = true;
      port->writeError = error;
      Queue(state_, port);
    }
  }
}

void EventLoop::Connect(LoopPort* port) noexcept {
  Prepare(port->connect);
  if (!ConnectNamedPipe(port->handle, &port->connect)) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      // ERROR_PIPE_CONNECTED: the client came between the instance's creation and this call.
      port->connect.pending = false;
      port->connectDone = true;
      port->connectError = error == ERROR_PIPE_CONNECTED ? 0 : error;
      Queue(state_, port);
    }
  }
}

void EventLoop::Shutdown(LoopPort* port) noexcept {
  if (port->released) return;
  DisconnectNamedPipe(port->handle);  // pending transfers end, later ones fail
  CancelIoEx(port->handle, nullptr);
}

void EventLoop::Release(LoopPort* port) noexcept {
  if (port->released) return;
  port->released = true;
  if (port->Busy()) CancelIoEx(port->handle, nullptr);  // the handle closes with the last packet
  Queue(state_, port);
}

void EventLoop::Listen(io::Handle, AcceptTarget*) {
  base::ThrowUnsupportedOperation("EventLoop::Listen: pipe instances wait in Connect");
}

void EventLoop::Unlisten() noexcept {}

void EventLoop::Wake() noexcept { PostQueuedCompletionStatus(state_->port, 0, kWakeKey, nullptr); }

void EventLoop::Wait(int32_t milliseconds) noexcept {
  State* state = state_;
  DWORD wait = !state->ready.Empty() ? 0
               : milliseconds < 0    ? INFINITE
                                     : static_cast<DWORD>(milliseconds);
  for (int32_t packet = 0; packet < kPacketsPerRound; ++packet, wait = 0) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL done = GetQueuedCompletionStatus(state->port, &bytes, &key, &overlapped, wait);
    if (overlapped == nullptr) {
      if (!done) break;  // nothing more in this round
      continue;          // a wake-up
    }
    auto* operation = static_cast<Operation*>(overlapped);
    LoopPort* port = operation->port;
    operation->pending = false;
    const DWORD error = done ? 0 : GetLastError();
    if (port->released) {
      Queue(state, port);
      continue;
    }
    switch (operation->kind) {
      case OpKind::kRead:
        if (error == 0 || error == ERROR_MORE_DATA)
          port->target->OnRead(static_cast<int32_t>(bytes), 0);
        else
          port->target->OnRead(0, IsEndOfStream(error) ? 0 : static_cast<int32_t>(error));
        break;
      case OpKind::kWrite:
        port->target->OnWritten(static_cast<int32_t>(error));
        break;
      case OpKind::kConnect:
        port->target->OnConnected(error == ERROR_PIPE_CONNECTED ? 0 : static_cast<int32_t>(error));
        break;
    }
  }
  // Reports what ended at once, and releases ports whose last packet has come.
  IntrusiveFifo<LoopPort, &LoopPort::nextReady> ready = state->ready.TakeAll();
  while (LoopPort* port = ready.Pop()) {
    port->queued = false;
    if (port->released) {
      if (!port->Busy()) {
        IoTarget* target = port->target;
        CloseHandle(port->handle);
        DeleteInHeap(port);
        --ports_;
        target->OnReleased();
      }
    } else {
      if (port->connectDone) {
        port->connectDone = false;
        port->target->OnConnected(static_cast<int32_t>(port->connectError));
      }
      if (port->readFailed && !port->released) {
        port->readFailed = false;
        port->target->OnRead(
            0, IsEndOfStream(port->readError) ? 0 : static_cast<int32_t>(port->readError));
      }
      if (port->writeFailed && !port->released) {
        port->writeFailed = false;
        port->target->OnWritten(static_cast<int32_t>(port->writeError));
      }
    }
  }
}

}  // namespace oxcore::ncomm::detail
