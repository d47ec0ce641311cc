// NCServer's stop sequence: no new clients, idle connections woken at once, calls in progress
// given the stop grace to answer, then every connection left cut, every thread joined and the
// pipe closed.
#include <algorithm>
#include <list>
#include <memory>
#include <thread>

#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/io/pipe_listener.h"
#include "oxcore/ncomm/server.h"
#include "oxcore/ncomm/server_internal.h"
#include "oxcore/thread/monitor.h"
#include "oxcore/util/log.h"

namespace oxcore::ncomm {

using detail::Object;
using detail::Phase;
using detail::ServerConnection;
using detail::ServerState;

namespace {

// Rounds in which Stop re-checks its threads.
constexpr double kStopPollSeconds = 0.05;

}  // namespace

void NCServer::Stop() {
  Ref<io::PipeListener> listener;
  double grace;
  {
    thread::OXSynchronized sync(this);
    const std::thread::id self = std::this_thread::get_id();
    bool fromServerThread = shared_->acceptThread.get_id() == self;
    for (const auto& connection : shared_->connections) {
      if (connection->thread.get_id() == self) fromServerThread = true;
    }
    if (fromServerThread) {
      base::ThrowIllegalState("NCServer::Stop called on a thread of the server; use RequestStop");
    }
    while (shared_->state == ServerState::kStarting) sync.WaitFor(kStopPollSeconds);
    if (shared_->state == ServerState::kCreated) {
      shared_->state = ServerState::kStopped;
      sync.NotifyAll();
      return;
    }
    if (shared_->state != ServerState::kRunning) {
      // Stopped already, or being stopped by another thread: wait for that one.
      while (shared_->state != ServerState::kStopped) sync.WaitFor(kStopPollSeconds);
      return;
    }
    shared_->state = ServerState::kStopping;
    shared_->stopRequested.store(true, std::memory_order_release);
    listener = shared_->listener;
    grace = shared_->settings.stopGrace;
    sync.NotifyAll();
  }

  // No new clients; the accepting thread ends.
  listener->Stop();
  if (shared_->acceptThread.joinable()) shared_->acceptThread.join();

  {
    thread::OXSynchronized sync(this);
    // Connections outside a call are woken at once; calls in progress get the grace to finish and
    // send their answers.
    for (const auto& connection : shared_->connections) {
      if (connection->phase != Phase::kFinished && connection->phase != Phase::kCalling &&
          connection->interrupt) {
        connection->interrupt->Interrupt(false);
      }
    }
    const detail::Clock::time_point deadline = detail::DeadlineAfter(grace);
    for (;;) {
      int32_t running = 0;
      for (const auto& connection : shared_->connections) {
        if (connection->phase == Phase::kCalling) ++running;
      }
      if (running == 0) break;
      const double left = detail::SecondsUntil(deadline);
      if (left <= 0.0) {
        util::LogMessage(util::kLogWarn,
                         "Server %@: %d calls still running after %.1f s; cutting them",
                         Object(serverId_.get()), running, grace);
        break;
      }
      sync.WaitFor(std::min(left, kStopPollSeconds));
    }
    // Every connection left is ended; a call still running loses its connection.
    for (;;) {
      bool pending = false;
      for (const auto& connection : shared_->connections) {
        if (connection->phase == Phase::kFinished) continue;
        pending = true;
        if (connection->phase == Phase::kCalling)
          connection->cut.store(true, std::memory_order_release);
        if (connection->interrupt) {
          connection->interrupt->Interrupt(connection->cut.load(std::memory_order_acquire));
        }
      }
      if (!pending) break;
      // A transfer started just after an interrupt is caught by the next round.
      sync.WaitFor(kStopPollSeconds);
    }
  }

  std::list<std::unique_ptr<ServerConnection>> connections;
  {
    thread::OXSynchronized sync(this);
    connections.swap(shared_->connections);
  }
  for (auto& connection : connections) {
    if (connection->thread.joinable()) connection->thread.join();
  }
  connections.clear();
  listener->Close();

  thread::OXSynchronized sync(this);
  detail::Drop(shared_->listener);
  shared_->state = ServerState::kStopped;
  sync.NotifyAll();
  // Lines dropped so far are counted in this one, when it can be written.
  const unsigned long long dropped = util::StdStreamLog::Instance()->DroppedLines();
  if (dropped == 0) {
    util::LogMessage(util::kLogInfo,
                     "Server %@ stopped (connections served: %lld, calls served: %lld)",
                     Object(serverId_.get()), static_cast<long long>(ConnectionsServed()),
                     static_cast<long long>(CallsServed()));
  } else {
    util::LogMessage(util::kLogInfo,
                     "Server %@ stopped (connections served: %lld, calls served: %lld, log lines "
                     "dropped: %llu)",
                     Object(serverId_.get()), static_cast<long long>(ConnectionsServed()),
                     static_cast<long long>(CallsServed()), dropped);
  }
}

}  // namespace oxcore::ncomm
