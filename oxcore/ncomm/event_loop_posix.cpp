// The event loop on epoll: every descriptor is registered once, edge-triggered, for reading,
// writing and the peer's close; a read or write is tried at once when it starts and again on the
// next edge, so no readiness is missed and no descriptor is watched when nothing is asked of it.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include "oxcore/base/exception.h"
#include "oxcore/ncomm/event_loop.h"
#include "oxcore/ncomm/loop_support.h"
#include "oxcore/system/posix_calls.h"

namespace oxcore::ncomm::detail {

class LoopPort {
 public:
  int fd = -1;
  IoTarget* target = nullptr;
  uint8_t* readBuffer = nullptr;
  int32_t readCapacity = 0;
  const uint8_t* writeBytes = nullptr;
  int32_t writeLeft = 0;
  bool reading = false;
  bool writing = false;
  bool released = false;
  // What is to be reported, in the loop's ready list.
  bool queued = false;
  bool readDone = false;
  bool writeDone = false;
  bool connectDone = false;
  int32_t readBytes = 0;
  int32_t readError = 0;
  int32_t writeError = 0;
  LoopPort* nextReady = nullptr;
};

struct EventLoop::State {
  int epoll = -1;
  int wake = -1;                                        // eventfd
  IntrusiveFifo<LoopPort, &LoopPort::nextReady> ready;  // ends to report
  int listening = -1;
  AcceptTarget* acceptor = nullptr;
  int reserve = -1;  // a descriptor kept to take a newcomer off the backlog when none is left
  bool listenPaused = false;
  LoopClock::time_point listenAgain{};
};

namespace {

// Markers of the two descriptors that are not ports.
char wakeMarker;
char listenMarker;

constexpr int32_t kEventsPerWait = 256;
constexpr int32_t kAcceptsPerEvent = 128;
// With no descriptor left even for the reserve, the listener rests this long between tries
// instead of reporting the same full backlog over and over.
constexpr auto kListenRest = std::chrono::milliseconds(10);

void Queue(EventLoop::State* state, LoopPort* port) noexcept {
  if (port->queued) return;
  port->queued = true;
  state->ready.Push(port);
}

void TryRead(EventLoop::State* state, LoopPort* port) noexcept {
  ssize_t got;
  do {
    got = recv(port->fd, port->readBuffer, static_cast<size_t>(port->readCapacity), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the next edge tells
  port->reading = false;
  port->readDone = true;
  port->readBytes = got > 0 ? static_cast<int32_t>(got) : 0;
  // A peer that went with bytes of ours unread resets the connection: that is its end too.
  port->readError = got < 0 && errno != ECONNRESET ? errno : 0;
  Queue(state, port);
}

void TryWrite(EventLoop::State* state, LoopPort* port) noexcept {
  while (port->writeLeft > 0) {
    const ssize_t sent =
        send(port->fd, port->writeBytes, static_cast<size_t>(port->writeLeft), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      port->writeError = errno;
      break;
    }
    port->writeBytes += sent;
    port->writeLeft -= static_cast<int32_t>(sent);
  }
  port->writing = false;
  port->writeDone = true;
  Queue(state, port);
}

int OpenReserve() noexcept { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

void PauseListening(EventLoop::State* state) noexcept {
  epoll_ctl(state->epoll, EPOLL_CTL_DEL, state->listening, nullptr);
  state->listenPaused = true;
  state->listenAgain = LoopClock::now() + kListenRest;
}

void ResumeListening(EventLoop::State* state) noexcept {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &listenMarker;
  if (epoll_ctl(state->epoll, EPOLL_CTL_ADD, state->listening, &event) == 0)
    state->listenPaused = false;
  else
    state->listenAgain = LoopClock::now() + kListenRest;
}

// Takes the newcomer that the process has no descriptor for off the backlog and closes it, through
// the reserve. False when even that is not possible now.
bool Shed(EventLoop::State* state) noexcept {
  if (state->reserve < 0) state->reserve = OpenReserve();
  if (state->reserve < 0) return false;
  close(state->reserve);
  state->reserve = -1;
  const int newcomer = accept4(state->listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (newcomer >= 0) close(newcomer);
  state->reserve = OpenReserve();
  return newcomer >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
}

void AcceptClients(EventLoop::State* state) noexcept {
  for (int32_t i = 0; i < kAcceptsPerEvent && state->listening >= 0 && !state->listenPaused; ++i) {
    const int client = accept4(state->listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) {
      state->acceptor->OnAccepted(client);
      continue;
    }
    const int error = errno;
    switch (error) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        return;
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        if (!Shed(state)) {
          PauseListening(state);
          state->acceptor->OnShed(error);
          return;
        }
        state->acceptor->OnShed(error);
        continue;
      default:
        // A failure of the listening socket itself: rest, so that it is not reported in a loop.
        PauseListening(state);
        state->acceptor->OnShed(error);
        return;
    }
  }
}

}  // namespace

EventLoop::EventLoop() : state_(nullptr) {
  state_ = NewInHeap<State>();
  try {
    state_->epoll = system::posix::Check(epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
    state_->wake = system::posix::Check(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &wakeMarker;
    system::posix::Check(epoll_ctl(state_->epoll, EPOLL_CTL_ADD, state_->wake, &event),
                         "epoll_ctl");
  } catch (...) {
    if (state_->wake >= 0) close(state_->wake);
    if (state_->epoll >= 0) close(state_->epoll);
    DeleteInHeap(state_);
    throw;
  }
}

EventLoop::~EventLoop() {
  Unlisten();
  close(state_->wake);
  close(state_->epoll);
  DeleteInHeap(state_);
}

LoopPort* EventLoop::Attach(io::Handle handle, IoTarget* target) {
  const int fd = static_cast<int>(handle);
  LoopPort* port;
  try {
    port = NewInHeap<LoopPort>();
  } catch (...) {
    close(fd);
    throw;
  }
  port->fd = fd;
  port->target = target;
  const int flags = fcntl(fd, F_GETFL);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = port;
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
      epoll_ctl(state_->epoll, EPOLL_CTL_ADD, fd, &event) < 0) {
    const int error = errno;
    close(fd);
    DeleteInHeap(port);
    system::posix::Fail("epoll_ctl", error);
  }
  ++ports_;
  return port;
}

void EventLoop::Read(LoopPort* port, void* buffer, int32_t capacity) noexcept {
  port->readBuffer = static_cast<uint8_t*>(buffer);
  port->readCapacity = capacity;
  port->reading = true;
  TryRead(state_, port);
}

void EventLoop::Write(LoopPort* port, const void* bytes, int32_t count) noexcept {
  port->writeBytes = static_cast<const uint8_t*>(bytes);
  port->writeLeft = count;
  port->writeError = 0;
  port->writing = true;
  TryWrite(state_, port);
}

void EventLoop::Connect(LoopPort* port) noexcept {
  port->connectDone = true;
  Queue(state_, port);
}

void EventLoop::Shutdown(LoopPort* port) noexcept {
  if (!port->released) shutdown(port->fd, SHUT_RDWR);  // epoll then reports both ends
}

void EventLoop::Release(LoopPort* port) noexcept {
  if (port->released) return;
  port->released = true;
  port->reading = port->writing = false;
  epoll_ctl(state_->epoll, EPOLL_CTL_DEL, port->fd, nullptr);
  close(port->fd);
  port->fd = -1;
  Queue(state_, port);
}

void EventLoop::Listen(io::Handle listening, AcceptTarget* target) {
  Unlisten();
  const int fd = static_cast<int>(listening);
  const int flags = system::posix::Check(fcntl(fd, F_GETFL), "fcntl");
  system::posix::Check(fcntl(fd, F_SETFL, flags | O_NONBLOCK), "fcntl");
  state_->reserve = system::posix::Check(OpenReserve(), "open");
  state_->listening = fd;
  state_->acceptor = target;
  state_->listenPaused = true;
  ResumeListening(state_);
  if (state_->listenPaused) {
    const int error = errno;
    Unlisten();
    system::posix::Fail("epoll_ctl", error);
  }
}

void EventLoop::Unlisten() noexcept {
  if (state_->listening < 0) return;
  if (!state_->listenPaused) epoll_ctl(state_->epoll, EPOLL_CTL_DEL, state_->listening, nullptr);
  state_->listening = -1;
  state_->acceptor = nullptr;
  state_->listenPaused = false;
  if (state_->reserve >= 0) close(state_->reserve);
  state_->reserve = -1;
}

void EventLoop::Wake() noexcept {
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = write(state_->wake, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
}

void EventLoop::Wait(int32_t milliseconds) noexcept {
  State* state = state_;
  if (!state->ready.Empty()) milliseconds = 0;
  if (state->listenPaused && state->listening >= 0) {
    const auto rest =
        std::chrono::ceil<std::chrono::milliseconds>(state->listenAgain - LoopClock::now());
    const auto restMs = static_cast<int32_t>(rest.count() > 0 ? rest.count() : 0);
    if (milliseconds < 0 || restMs < milliseconds) milliseconds = restMs;
  }
  epoll_event events[kEventsPerWait];
  const int count = epoll_wait(state->epoll, events, kEventsPerWait, milliseconds);
  for (int i = 0; i < count; ++i) {
    void* what = events[i].data.ptr;
    if (what == &wakeMarker) {
      uint64_t wakes;
      while (read(state->wake, &wakes, sizeof wakes) < 0 && errno == EINTR) {
      }
      continue;
    }
    if (what == &listenMarker) {
      if (state->listening >= 0) AcceptClients(state);
      continue;
    }
    auto* port = static_cast<LoopPort*>(what);
    const uint32_t happened = events[i].events;
    if (port->released) continue;
    if (port->reading && (happened & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
      TryRead(state, port);
    if (port->writing && (happened & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) TryWrite(state, port);
  }
  if (state->listenPaused && state->listening >= 0 && LoopClock::now() >= state->listenAgain)
    ResumeListening(state);
  // Reports what is ready now; what the targets start meanwhile is reported in the next round.
  IntrusiveFifo<LoopPort, &LoopPort::nextReady> ready = state->ready.TakeAll();
  while (LoopPort* port = ready.Pop()) {
    port->queued = false;
    if (port->released) {
      IoTarget* target = port->target;
      DeleteInHeap(port);
      --ports_;
      target->OnReleased();
    } else {
      if (port->connectDone) {
        port->connectDone = false;
        port->target->OnConnected(0);
      }
      if (port->readDone && !port->released) {
        port->readDone = false;
        port->target->OnRead(port->readBytes, port->readError);
      }
      if (port->writeDone && !port->released) {
        port->writeDone = false;
        port->target->OnWritten(port->writeError);
      }
    }
  }
}

}  // namespace oxcore::ncomm::detail
