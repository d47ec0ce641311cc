// The server end of a named pipe: accepts client connections on a pipe name (the same names as
// WinNamedPipe::Open, see oxcore/io/named_pipe.h).
//
// Win32: instances of a named pipe, several always pending while the listener runs: a new one is
// created before a connected one is handed to the caller, so clients arriving together, or while
// the caller serves the last one, find a free instance instead of "all instances busy". POSIX: a
// listening Unix-domain stream socket, mode 0600 (only its user and root may connect), with the
// system's largest backlog, in a folder that is a directory itself (no symbolic link), of root or
// of this process's user, and sticky if others may write to it; the listener owns the name through
// a lock on the file "<socket>.lock" beside it, so that of two servers started together on one
// name exactly one serves; a stale socket file of this user that nobody listens on is replaced,
// another user's socket or lock file never; the socket is removed again by Close.
//
//   Ref<io::PipeListener> listener(io::PipeListener::Create(name));
//   while (Ref<io::IOXNamedPipe> client{listener->Accept(0)}) Serve(client);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "oxcore/base/object.h"
#include "oxcore/io/channel.h"

namespace oxcore::io {

class PipeListener final : public IOXType {
 public:
  static constexpr int32_t kMinPendingInstances = 2;
  static constexpr int32_t kMaxPendingInstances = 32;

  // Creates the pipe at once (autoreleased), with `pendingInstances` instances waiting for clients
  // on Win32 (taken into [kMinPendingInstances, kMaxPendingInstances]; POSIX ignores it). Failures
  // raise the OXSysError family; a name that a live listener already serves raises
  // io::OXFileExists "Pipe '%@' is already served"; POSIX: a folder that is not safe to place the
  // socket in ("Pipe folder '%s' ...") or another user's socket or lock file at the name raises
  // system::OXAccessDenied. A null name raises OXNullPtr.
  static PipeListener* Create(data::IOXString* name,
                              int32_t pendingInstances = kMinPendingInstances);

  // Waits at most `timeoutSeconds` (0: without limit; negative raises OXIllegalArgument
  // "timeout < 0") for the next client and returns the server end of its connection,
  // autoreleased: a channel with a timeout and the same transfer rules as the client end (end of
  // stream when the client goes; writing to a gone client raises OXSysError). Returns null when
  // the time passes, after Stop, or after Close. Win32: an instance that cannot be replaced at
  // once (no memory, a system limit) is replaced by a later Accept; the others keep waiting.
  IOXNamedPipe* Accept(double timeoutSeconds);

  // Makes the Accept in progress (on any thread) and every later one return null. Safe to call
  // from another thread than the accepting one, and more than once.
  void Stop() noexcept;

  // Stops, then closes the pipe and removes it (POSIX: only when the socket file is still the one
  // this listener made). Closing again does nothing. Not to be called while another thread is
  // inside Accept: Stop that thread first.
  void Close() noexcept;

  data::IOXString* GetName() const noexcept { return name_.get(); }  // borrowed

  // The Accept calls that wait for a client at this moment. For tests that must act while Accept
  // blocks.
  int32_t WaitingAccepts() const noexcept { return waiting_.load(std::memory_order_acquire); }

  ~PipeListener() override;  // closes

 private:
  struct State;  // the backend's handles
  struct StateDeleter {
    void operator()(State* state) const noexcept;  // defined by the backend
  };

  explicit PipeListener(data::IOXString* name);

  Ref<data::IOXString> name_;
  std::unique_ptr<State, StateDeleter> state_;  // null once closed
  std::atomic<int32_t> waiting_{0};             // Accept calls in their wait
};

}  // namespace oxcore::io
