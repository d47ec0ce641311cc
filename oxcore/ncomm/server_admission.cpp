// Accepting clients: the accepting loop, the slots, the eviction of idle connections and the
// refusal of clients when no slot frees in time.
//
// A client is admitted when a slot is free. When every slot is taken, the slot of a connection
// between calls (or still opening) with no request bytes arriving goes to the newcomer: first
// that of one whose client has closed its end, then that of the one that has waited longest
// without working, provided it was not used within the eviction grace. Otherwise the newcomer
// waits, at most its handshake timeout, until a slot frees or a connection has waited out the
// grace, and is refused if none does. A connection whose client has gone, leaving nothing
// unread, holds no slot. Everything the admission needs is made before a slot changes hands, so
// a failure (memory, a thread that cannot be started) refuses only the newcomer and leaves the
// others as they were.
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
    if (other->phase != Phase::kFinished && !other->evicted) ++taken;
  }
  if (taken < limit) return taken;
  for (const auto& other : shared.connections) {
    if (other->phase == Phase::kFinished || other->phase == Phase::kCalling) continue;
    if (!other->evicted && other->interrupt && other->interrupt->PeerGone()) --taken;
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
    if (candidate->evicted) continue;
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

bool EverySlotInACall(const detail::ServerShared& shared) noexcept {
  for (const auto& other : shared.connections) {
    if (other->evicted || other->phase == Phase::kFinished) continue;
    if (other->phase != Phase::kCalling) return false;
  }
  return true;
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
  const detail::Settings& settings = shared_->settings;
  const bool bounded = settings.handshakeTimeout > 0.0;
  const detail::Clock::time_point giveUp =
      bounded ? detail::DeadlineAfter(settings.handshakeTimeout) : detail::Clock::time_point();
  ServerConnection* evicted = nullptr;
  for (;;) {
    if (shared_->state != ServerState::kRunning) {
      channel->Close();
      return;
    }
    const int32_t taken = TakenSlots(*shared_, maxConnections_);
    if (taken < maxConnections_) break;
    const detail::Clock::time_point now = detail::Clock::now();
    // Without a connection in its grace, a slot frees only when a call or an opening ends, or a
    // client goes: looked at again after a grace at the latest.
    detail::Clock::time_point nextChance =
        now + std::chrono::duration_cast<detail::Clock::duration>(
                  std::chrono::duration<double>(std::max(shared_->settings.evictionGrace, 0.01)));
    evicted = ChooseEvicted(*shared_, shared_->settings.evictionGrace, now, &nextChance);
    if (evicted != nullptr) break;
    const double left = bounded ? detail::SecondsUntil(giveUp) : 1.0;
    if (left <= 0.0) {
      if (EverySlotInACall(*shared_)) {
        util::LogMessage(util::kLogWarn,
                         "Refusing connection: %d clients already connected, every one in a call",
                         taken);
      } else {
        util::LogMessage(util::kLogWarn,
                         "Refusing connection: %d clients already connected, none gave way "
                         "within %.1f s",
                         taken, shared_->settings.handshakeTimeout);
      }
      channel->Close();
      return;
    }
    // Woken when a connection ends, or by Stop.
    sync.WaitFor(std::max(std::min(left, detail::SecondsUntil(nextChance)), 0.001));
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
