// NCServer's stop sequence: no new clients, connections outside a call ended at once, calls in
// progress given the stop grace to answer, then every connection left cut, every handler
// returned and every thread of the server ended.
#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/ncomm/server.h"
#include "oxcore/ncomm/server_internal.h"
#include "oxcore/thread/monitor.h"
#include "oxcore/util/log.h"

namespace oxcore::ncomm {

using detail::Object;
using detail::ServerState;

namespace {

// Rounds in which Stop looks again at a start or a stop of another thread.
constexpr double kStopPollSeconds = 0.05;

}  // namespace

void NCServer::Stop() {
  detail::LoopServer* core;
  double grace;
  {
    thread::OXSynchronized sync(this);
    if (shared_->core && shared_->core->OnOwnThread()) {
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
    core = shared_->core.get();
    grace = shared_->settings.stopGrace;
    sync.NotifyAll();  // records waiting for memory are refused now
  }

  core->Stop(grace);

  thread::OXSynchronized sync(this);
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
