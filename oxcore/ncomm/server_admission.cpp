// Accepting clients: the accepting loop, the slots, the eviction of idle connections and the
// refusal of clients when every slot is in a call.
//
// A client is admitted when a slot is free. When every slot is taken, the slot of a connection
// whose client has closed its end goes to the newcomer, or else that of the connection that has
// waited longest without working (between calls, or still opening), or else that of the one
// whose request started arriving longest ago; only when every slot is inside a call is the
// newcomer refused. A connection whose client has
// gone, leaving nothing unread, holds no slot. Everything the admission needs is made before a
// slot changes hands, so a failure (memory, a thread that cannot be started) refuses only the
// newcomer and leaves the others as they were.
#include <exception>
#include <memory>
#include <thread>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/io/named_pipe.h"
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

// The pause after a failed Accept, so that a lasting failure does not spin.
constexpr double kAcceptRetrySeconds = 0.1;

// Lower ranks are evicted first; kNever is never evicted. A connection whose client has closed
// its end comes first (under load its thread may not have read the client's last records yet,
// and a client that has gone needs no slot), then those waiting without working.
constexpr int kNever = 3;

int EvictionRank(const ServerConnection& connection) noexcept {
  if (connection.evicted) return kNever;
  switch (connection.phase) {
    case Phase::kOpening:
    case Phase::kIdle:
    case Phase::kReceiving:
      if (connection.interrupt && connection.interrupt->PeerClosed()) return 0;
      return connection.phase == Phase::kReceiving ? 2 : 1;
    case Phase::kCalling:
    case Phase::kFinished:
      break;
  }
  return kNever;
}

}  // namespace

void NCServer::AcceptLoop() noexcept {
  io::PipeListener* listener;
  {
    thread::OXSynchronized sync(this);
    listener = shared_->listener.get();  // kept by the shared state until Stop has joined us
  }
  for (;;) {
    try {
      base::AutoReleaseScope round;
      io::IOXNamedPipe* channel = listener->Accept(0.0);
      if (channel == nullptr) return;  // stopped
      Admit(channel);
      ReapFinished();
    } catch (...) {
      if (!PauseAfterAcceptFailure()) return;
    }
  }
}

// Logs the failure being handled and waits a little; false when the server stops meanwhile.
bool NCServer::PauseAfterAcceptFailure() noexcept {
  Ref<data::IOXString> text = detail::CurrentFailureText();
  thread::OXSynchronized sync(this);
  if (shared_->state != ServerState::kRunning) return false;
  util::LogMessage(util::kLogError, "Server %@: accepting a client failed: %@",
                   Object(serverId_.get()), Object(text.get()));
  sync.WaitFor(kAcceptRetrySeconds);  // Stop wakes it
  return shared_->state == ServerState::kRunning;
}

void NCServer::Admit(io::IOXNamedPipe* channel) noexcept {
  try {
    AdmitOrRefuse(channel);
  } catch (...) {
    Ref<data::IOXString> text = detail::CurrentFailureText();
    channel->Close();
    util::LogMessage(util::kLogError, "Refusing connection: %@", Object(text.get()));
  }
}

void NCServer::AdmitOrRefuse(io::IOXNamedPipe* channel) {
  std::unique_ptr<ServerConnection> connection(new ServerConnection());
  connection->channel = channel;
  connection->interrupt.reset(new detail::ChannelInterrupt(channel->GetHandle()));

  thread::OXSynchronized sync(this);
  if (shared_->state != ServerState::kRunning) {
    channel->Close();
    return;
  }
  int32_t taken = 0;
  for (const auto& other : shared_->connections) {
    if (other->phase != Phase::kFinished && !other->evicted) ++taken;
  }
  if (taken >= maxConnections_) {
    // A connection outside a call whose client has gone, leaving nothing unread, no longer holds
    // its slot: its thread is about to see the end of the stream (or has seen it and is closing).
    for (const auto& other : shared_->connections) {
      if (other->phase == Phase::kFinished || other->phase == Phase::kCalling) continue;
      if (!other->evicted && other->interrupt && other->interrupt->PeerGone()) --taken;
    }
  }
  ServerConnection* evicted = nullptr;
  if (taken >= maxConnections_) {
    evicted = ChooseEvicted();
    if (evicted == nullptr) {
      util::LogMessage(util::kLogWarn,
                       "Refusing connection: %d clients already connected, every one in a call",
                       taken);
      channel->Close();
      return;
    }
  }

  connection->id = shared_->nextId;
  connection->settings = shared_->settings;
  connection->since = detail::Clock::now();
  if (connection->settings.handshakeTimeout > 0.0)
    connection->openingDeadline = detail::DeadlineAfter(connection->settings.handshakeTimeout);
  ServerConnection* admitted = connection.get();
  shared_->connections.push_back(std::move(connection));
  try {
    // The new thread starts by waiting for this monitor, so it sees the record complete.
    admitted->thread = std::thread(&NCServer::ServeConnection, this, admitted);
  } catch (...) {
    shared_->connections.pop_back();
    throw;
  }
  ++shared_->nextId;
  ++shared_->active;
  shared_->connectionsServed.fetch_add(1, std::memory_order_relaxed);

  if (evicted != nullptr) {
    evicted->evicted = true;
    util::LogMessage(util::kLogInfo, "Connection %d gives its slot to connection %d (%s for %.1f s)",
                     evicted->id, admitted->id, detail::PhaseName(evicted->phase),
                     detail::SecondsSince(evicted->since));
    // Its thread sees the stream end and closes the connection.
    if (evicted->interrupt) evicted->interrupt->Interrupt(true);
  }
}

// Under the monitor: the connection whose slot goes to a newcomer, or null when every slot is in
// a call.
ServerConnection* NCServer::ChooseEvicted() const noexcept {
  ServerConnection* chosen = nullptr;
  int chosenRank = kNever;
  for (const auto& candidate : shared_->connections) {
    const int rank = EvictionRank(*candidate);
    if (rank == kNever) continue;
    if (chosen == nullptr || rank < chosenRank ||
        (rank == chosenRank && candidate->since < chosen->since)) {
      chosen = candidate.get();
      chosenRank = rank;
    }
  }
  return chosen;
}

// Joins the threads of connections that are done and forgets them.
void NCServer::ReapFinished() noexcept {
  std::list<std::unique_ptr<ServerConnection>> finished;
  {
    thread::OXSynchronized sync(this);
    for (auto it = shared_->connections.begin(); it != shared_->connections.end();) {
      auto next = std::next(it);
      if ((*it)->phase == Phase::kFinished) {
        finished.splice(finished.end(), shared_->connections, it);  // moves the node, no allocation
      }
      it = next;
    }
  }
  for (auto& connection : finished) {
    if (connection->thread.joinable()) connection->thread.join();
  }
}

}  // namespace oxcore::ncomm
