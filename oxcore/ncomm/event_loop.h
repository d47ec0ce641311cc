// One event loop: a thread that owns many connections, each a handle and a small state, and never
// blocks on any of them. POSIX: epoll (edge-triggered, one registration per descriptor); Win32:
// an I/O completion port with overlapped ReadFile, WriteFile and ConnectNamedPipe. Both backends
// show the same completion model: a read, a write or a connect is started on a port and its end
// is reported later to the port's target, on the loop's thread, never inside the call that
// started it. A port has at most one read and one write in progress.
//
// Other threads reach a loop only through Post (results of handlers) and Quit. Deadlines live in
// the loop's timer heap; Run fires each one as soon as it is due.
//
//   EventLoop loop;
//   LoopPort* port = loop.Attach(handle, &connection);   // the loop owns the handle now
//   loop.Read(port, buffer, sizeof buffer);               // -> connection.OnRead(bytes, 0)
//   loop.Run();                                           // until Quit
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "oxcore/io/channel.h"
#include "oxcore/ncomm/loop_support.h"
#include "oxcore/ncomm/loop_timers.h"

namespace oxcore::ncomm::detail {

class LoopPort;  // the backend's state of one handle

// Receives the ends of a port's operations, on the loop's thread. `error` is the system's code of
// a failure (errno, or the Win32 error), 0 on success.
class IoTarget {
 public:
  // A read ended: `bytes` arrived (1 or more), or 0 with error 0 for the end of the stream.
  virtual void OnRead(int32_t bytes, int32_t error) noexcept = 0;
  // A write ended: every byte was handed to the system, or it failed.
  virtual void OnWritten(int32_t error) noexcept = 0;
  // A client connected to the port's pipe instance (Connect).
  virtual void OnConnected(int32_t error) noexcept { (void)error; }
  // After Release, once nothing of the port is in progress: nothing more is reported, and the
  // target may be destroyed.
  virtual void OnReleased() noexcept = 0;

 protected:
  ~IoTarget() = default;
};

// Receives the clients of a listening socket (POSIX), on the loop's thread.
class AcceptTarget {
 public:
  // A new connection, non-blocking; the target owns the handle.
  virtual void OnAccepted(io::Handle handle) noexcept = 0;
  // A client was taken off the backlog and closed at once because the process had no descriptor
  // or memory for it (`error`: EMFILE, ENFILE, ENOBUFS, ENOMEM), or accepting failed otherwise.
  virtual void OnShed(int32_t error) noexcept = 0;

 protected:
  ~AcceptTarget() = default;
};

// Work handed to a loop by another thread; its links live in it, so posting allocates nothing.
class LoopTask {
 public:
  virtual void RunOnLoop() noexcept = 0;

 protected:
  ~LoopTask() = default;

 private:
  friend class EventLoop;
  LoopTask* nextTask_ = nullptr;
};

class EventLoop {
 public:
  struct State;  // the backend's handles

  // Creates the loop's epoll set or completion port and its wake-up; failures raise the
  // OXSysError family.
  EventLoop();
  ~EventLoop();  // releases nothing: every port must be released and reported first
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Adds a connection's handle, which the loop owns from now on (Release closes it); raises the
  // OXSysError family (the handle is then closed) or OXOutOfMemory.
  LoopPort* Attach(io::Handle handle, IoTarget* target);
  // Starts reading at most `capacity` (at least 1) bytes into `buffer`, which must stay valid
  // until OnRead.
  void Read(LoopPort* port, void* buffer, int32_t capacity) noexcept;
  // Starts writing all `count` bytes, which must stay valid until OnWritten.
  void Write(LoopPort* port, const void* bytes, int32_t count) noexcept;
  // Win32: waits for a client on the port's pipe instance. POSIX: a socket is connected once
  // accepted, so OnConnected(0) follows at once.
  void Connect(LoopPort* port) noexcept;
  // Ends the connection both ways at once: operations in progress end (reads with the end of the
  // stream or a failure) and later ones fail. What was written before still reaches the peer on
  // POSIX; on Win32 the instance is disconnected. The port stays attached.
  void Shutdown(LoopPort* port) noexcept;
  // Closes the handle; OnReleased follows once nothing is in progress.
  void Release(LoopPort* port) noexcept;

  // POSIX: accepts the clients of `listening` (a listening socket, not owned; set non-blocking
  // here) until Unlisten, handing each to `target`. Newcomers that cannot get a descriptor are
  // still taken off the backlog (through a descriptor kept in reserve) and closed at once. Win32
  // raises OXUnsupportedOperation: pipe instances are ports waiting in Connect.
  void Listen(io::Handle listening, AcceptTarget* target);
  void Unlisten() noexcept;

  // The loop's deadlines: Run calls each timer's `fired` once it is due (the timer is disarmed
  // first, so `fired` may arm it again).
  TimerHeap& Timers() noexcept { return timers_; }

  // Runs `task` on the loop's thread soon; from any thread.
  void Post(LoopTask* task) noexcept;

  // Runs on the calling thread: waits for events (at most until the next timer), reports them,
  // runs posted tasks and fires due timers, until Quit. Quit before Run makes Run return after
  // one round.
  void Run() noexcept;
  // One round of Run: false, and the request taken, once Quit has been asked. A loop led by
  // several threads in turn runs it round by round; a round ends with nothing of the loop on the
  // calling thread's stack, so the next round may run on another thread (handed over with a
  // release and an acquire).
  bool RunRound() noexcept;
  // One round, waiting at most `maxWaitSeconds` (0: do not wait) for the first event.
  void RunOnce(double maxWaitSeconds) noexcept;
  // Makes Run return after its current round; from any thread.
  void Quit() noexcept;

  // The ports attached and not yet reported released.
  int32_t Ports() const noexcept { return ports_; }

  // On the loop's thread: work handed to other threads whose end comes back as a post (+1 when
  // handed out, -1 when its post has run). While some is out, the loop looks for posts a little
  // while before it sleeps, so that a quick answer does not wait for a wake-up.
  void ExpectPosts(int32_t delta) noexcept { expected_ += delta; }
  static constexpr int32_t kPostLookMicroseconds = 30;

 private:
  friend class LoopPort;
  // Backend: waits at most `milliseconds` (-1: without limit) and reports what happened.
  void Wait(int32_t milliseconds) noexcept;
  void Wake() noexcept;
  void RunPosted() noexcept;
  void FireTimers() noexcept;
  int32_t WaitMilliseconds(double maxWaitSeconds) const noexcept;

  State* state_;
  TimerHeap timers_;
  std::mutex postLock_;
  IntrusiveFifo<LoopTask, &LoopTask::nextTask_> posted_;  // postLock_
  bool wakePending_ = false;                              // postLock_: a wake-up is on its way
  bool waiting_ = false;                // postLock_: the loop waits for events (or is about to)
  std::atomic<bool> hasPosted_{false};  // posted_ holds tasks (looked at without the lock)
  int32_t expected_ = 0;                // the loop's: posts it expects
  bool quit_ = false;                   // postLock_
  int32_t ports_ = 0;
};

}  // namespace oxcore::ncomm::detail
