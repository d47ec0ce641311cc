// Accepting clients: the accepting loop, the slots, the eviction of idle connections and the
// connections that wait for a slot.
//
// A client is admitted to a slot when one is free. When every slot is taken, the slot of a
// connection between calls (or still opening) with no request bytes arriving goes to the
// newcomer: first that of one whose client has closed its end, then that of the one that has
// waited longest without working, provided it was not used within the eviction grace. Otherwise
// the newcomer is admitted to wait for a slot (at most as many wait as there are slots; beyond
// them it is refused): its handshake is answered, and then its thread waits until a slot frees or
// a connection has waited out the grace, at most its idle timeout.
// A connection whose client has gone, leaving nothing unread, holds no slot. Everything the
// admission needs is made before a slot changes hands, so a failure (memory, a thread that
// cannot be started) refuses only the newcomer and leaves the others as they were.
#include <algorithm>
#include <chrono>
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

// Under the monitor: the slots taken. A connection outside a call whose client has gone, leaving
// nothing unread, no longer holds its slot: its thread is about to see the end of the stream (or
// has seen it and is closing).
int32_t TakenSlots(const detail::ServerShared& shared, int32_t limit) noexcept {
  int32_t taken = 0;
  for (const auto& other : shared.connections) {
    if (other->phase != Phase::kFinished && !other->evicted && !other->waitsForSlot) ++taken;
  }
  if (taken < limit) return taken;
  for (const auto& other : shared.connections) {
    if (other->phase == Phase::kFinished || other->phase == Phase::kCalling) continue;
    if (other->evicted || other->waitsForSlot) continue;
    if (other->interrupt && other->interrupt->PeerGone()) --taken;
  }
  return taken;
}

// Under the monitor: the connection whose slot goes to a newcomer now, or null. Only a connection
// between calls or opening, with no request bytes waiting, may give its slot (its thread checks
// the mark under the monitor before it starts on a request); one whose client has closed its end
// first, then the one that has waited longest, if it has waited out `grace`. `nextChance` is set
// to when the first one still within the grace leaves it (unchanged when there is none).
ServerConnection* ChooseEvicted(const detail::ServerShared& shared, double grace,
                                detail::Clock::time_point now,
                                detail::Clock::time_point* nextChance) noexcept {
  const auto graceSpan = std::chrono::duration_cast<detail::Clock::duration>(
      std::chrono::duration<double>(grace));
  ServerConnection* chosen = nullptr;
  bool chosenClosed = false;
  for (const auto& candidate : shared.connections) {
    if (candidate->evicted || candidate->waitsForSlot) continue;
    if (candidate->phase != Phase::kOpening && candidate->phase != Phase::kIdle) continue;
    if (!candidate->interrupt || candidate->interrupt->HasUnread()) continue;
    const bool closed = candidate->interrupt->PeerClosed();
    if (!closed && candidate->since + graceSpan > now) {
      if (candidate->since + graceSpan < *nextChance) *nextChance = candidate->since + graceSpan;
      continue;
    }
    if (chosen == nullptr || (closed && !chosenClosed) ||
        (closed == chosenClosed && candidate->since < chosen->since)) {
      chosen = candidate.get();
      chosenClosed = closed;
    }
  }
  return chosen;
}

// Under the monitor: the connections admitted to wait for a slot that are still open.
int32_t WaitingForSlots(const detail::ServerShared& shared) noexcept {
  int32_t waiting = 0;
  for (const auto& other : shared.connections) {
    if (other->waitsForSlot && other->phase != Phase::kFinished) ++waiting;
  }
  return waiting;
}

// Under the monitor: true when a slot is free, or may be taken now from `*evicted` (set then).
// Otherwise `nextChance` (when given) is when to look again: when the first connection still
// within the eviction grace leaves it, a grace from now at the latest (a slot frees also when a
// connection ends, which wakes the waiters).
bool FindSlot(const detail::ServerShared& shared, int32_t limit, ServerConnection** evicted,
              detail::Clock::time_point* nextChance) noexcept {
  if (TakenSlots(shared, limit) < limit) return true;
  const detail::Clock::time_point now = detail::Clock::now();
  const double grace = shared.settings.evictionGrace;
  detail::Clock::time_point later = now + std::chrono::duration_cast<detail::Clock::duration>(
                                              std::chrono::duration<double>(std::max(grace, 0.01)));
  *evicted = ChooseEvicted(shared, grace, now, &later);
  if (nextChance != nullptr) *nextChance = later;
  return *evicted != nullptr;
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
  // A newcomer takes a slot that is free, or may be taken now; otherwise it waits for one (after
  // its handshake, on its own thread) while there is room to wait.
  ServerConnection* evicted = nullptr;
  const bool slot = FindSlot(*shared_, maxConnections_, &evicted, nullptr);
  const int32_t waiting = slot ? 0 : WaitingForSlots(*shared_);
  if (!slot && waiting >= maxConnections_) {
    util::LogMessage(util::kLogWarn,
                     "Refusing connection: %d clients already connected and %d waiting for a slot",
                     TakenSlots(*shared_, maxConnections_), waiting);
    channel->Close();
    return;
  }

  connection->id = shared_->nextId;
  connection->settings = shared_->settings;
  connection->since = detail::Clock::now();
  connection->waitsForSlot = !slot;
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
  if (evicted != nullptr) Evict(evicted, admitted);
}

// Under the monitor: gives `evicted`'s slot to `taker`.
void NCServer::Evict(ServerConnection* evicted, const ServerConnection* taker) noexcept {
  evicted->evicted = true;
  util::LogMessage(util::kLogInfo, "Connection %d gives its slot to connection %d (%s for %.1f s)",
                   evicted->id, taker->id, detail::PhaseName(evicted->phase),
                   detail::SecondsSince(evicted->since));
  // Its thread sees the stream end (a transfer it starts later finds the channel closed) and
  // finishes. The connection is closed, not cut: an answer its client has not read yet still
  // reaches it, where cutting a Win32 pipe instance would throw the unread bytes away.
  evicted->channel->Close();
  evicted->interrupt.reset();
}

// On the connection's thread, after its handshake: waits until the connection has a slot, at
// most the idle timeout (its client may have sent a request meanwhile, which waits unread). False
// when the connection is to end instead (the wait ran out, its client went, the server stops).
bool NCServer::AwaitSlot(ServerConnection* connection) noexcept {
  thread::OXSynchronized sync(this);
  const double limit = connection->settings.idleTimeout;
  const detail::Clock::time_point giveUp =
      limit > 0.0 ? detail::DeadlineAfter(limit) : detail::Clock::time_point();
  for (;;) {
    if (!connection->waitsForSlot) return true;
    if (shared_->state != ServerState::kRunning) return false;
    detail::Clock::time_point nextChance;
    ServerConnection* evicted = nullptr;
    if (FindSlot(*shared_, maxConnections_, &evicted, &nextChance)) {
      connection->waitsForSlot = false;
      connection->since = detail::Clock::now();
      if (evicted != nullptr) Evict(evicted, connection);
      return true;
    }
    if (connection->interrupt && connection->interrupt->PeerGone()) {
      util::LogMessage(util::kLogInfo, "Connection %d closed (the client went away waiting for a slot)",
                       connection->id);
      return false;
    }
    double wait = 1.0;
    if (limit > 0.0) {
      wait = detail::SecondsUntil(giveUp);
      if (wait <= 0.0) {
        util::LogMessage(util::kLogInfo, "Connection %d closed (no slot freed within %.1f s)",
                         connection->id, limit);
        return false;
      }
    }
    wait = std::min(wait, detail::SecondsUntil(nextChance));
    // Woken when a connection ends, or by Stop.
    sync.WaitFor(std::max(wait, 0.001));
  }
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
