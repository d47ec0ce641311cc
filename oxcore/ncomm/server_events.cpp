// The log lines of what happens to NCServer's connections as the serving core reports it:
// admission, slots that change hands, newcomers turned away, connections that end and calls cut
// at a stop. Each runs outside every lock of the core, inside a pool of its own (the loops'
// threads have none).
#include <cstring>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/server.h"
#include "oxcore/ncomm/server_internal.h"
#include "oxcore/util/log.h"

namespace oxcore::ncomm {

using detail::LoopClose;
using detail::Object;
using detail::SlotPhase;

namespace {

// How the stream was being used in a phase, for log lines.
const char* Where(SlotPhase phase) noexcept {
  switch (phase) {
    case SlotPhase::kOpening:
      return "during the handshake";
    case SlotPhase::kIdle:
      return "between calls";
    case SlotPhase::kReceiving:
      return "during a request";
    case SlotPhase::kCalling:
    case SlotPhase::kFree:
      break;
  }
  return "while answering";
}

// Logs why the client's stream tag is not the protocol's, as the client side words it.
void LogTagFailure(int32_t id, const LoopClose& close) {
  uint8_t tag[kStreamTagSize] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(tag, close.peerTag, close.peerTagSize < sizeof tag ? close.peerTagSize : sizeof tag);
  try {
    CheckStreamTag(tag);
  } catch (const base::OXException& exception) {
    util::LogMessage(util::kLogWarn, "Connection %d refused: %@", id,
                     detail::Shown(detail::MessageOf(exception)));
    return;
  }
  util::LogMessage(util::kLogWarn, "Connection %d refused: Bad ncomm stream", id);
}

}  // namespace

void detail::ServerHost::OnAdmitted(int32_t id, bool) noexcept {
  shared_->connectionsServed.fetch_add(1, std::memory_order_relaxed);
  if (util::IsLogging(util::kLogDebug))
    util::LogMessage(util::kLogDebug, "Connection %d: accepted", id);
}

void detail::ServerHost::OnEvicted(int32_t id, int32_t taker, SlotPhase phase,
                                   double seconds) noexcept {
  try {
    base::AutoReleaseScope pool;
    util::LogMessage(util::kLogInfo,
                     "Connection %d gives its slot to connection %d (%s for %.1f s)", id, taker,
                     PhaseName(phase), seconds);
  } catch (...) {
    // No memory for the line: what it tells has happened all the same.
  }
}

void detail::ServerHost::OnTurnedAway(int32_t taken, int32_t waiting) noexcept {
  util::LogMessage(util::kLogWarn,
                   "Refusing connection: %d clients already connected and %d waiting for a slot",
                   taken, waiting);
}

void detail::ServerHost::OnShed(int64_t count) noexcept {
  try {
    base::AutoReleaseScope pool;
    util::LogMessage(util::kLogError,
                     "Server %@: no descriptor left; %lld newcomers closed at once since the last "
                     "line",
                     Object(server_->ServerId()), static_cast<long long>(count));
  } catch (...) {
    // No memory for the line: what it tells has happened all the same.
  }
}

void detail::ServerHost::OnAcceptFailed(const base::IOXException& failure) noexcept {
  try {
    base::AutoReleaseScope pool;
    util::LogMessage(util::kLogError, "Server %@: accepting a client failed: %@",
                     Object(server_->ServerId()), Object(MessageOf(failure)));
  } catch (...) {
    // No memory for the line: what it tells has happened all the same.
  }
}

void detail::ServerHost::OnCutting(int32_t running, double grace) noexcept {
  try {
    base::AutoReleaseScope pool;
    util::LogMessage(util::kLogWarn, "Server %@: %d calls still running after %.1f s; cutting them",
                     Object(server_->ServerId()), running, grace);
  } catch (...) {
    // No memory for the line: what it tells has happened all the same.
  }
}

void detail::ServerHost::OnClosed(int32_t id, const LoopClose& close) noexcept {
  try {
    base::AutoReleaseScope pool;
    const ConnectionLimits& limits = *close.limits;
    switch (close.reason) {
      case LoopClose::kPeerEnd:
        util::LogMessage(util::kLogInfo, "Connection %d closed (the client went away %s)", id,
                         Where(close.phase));
        break;
      case LoopClose::kSystemError:
        util::LogMessage(util::kLogInfo,
                         "Connection %d closed (the client went away %s: system error %d)", id,
                         Where(close.phase), close.error);
        break;
      case LoopClose::kBadTag:
        if (util::IsLogging(util::kLogWarn)) LogTagFailure(id, close);
        break;
      case LoopClose::kHandshakeTime:
        util::LogMessage(util::kLogInfo, "Connection %d closed (no handshake within %.1f s)", id,
                         limits.handshakeTimeout);
        break;
      case LoopClose::kIdleTime:
        util::LogMessage(util::kLogInfo, "Connection %d closed (idle for %.1f s)", id,
                         limits.idleTimeout);
        break;
      case LoopClose::kStalled:
        util::LogMessage(util::kLogWarn, "Connection %d closed (its request stalled for %.1f s)",
                         id, limits.readTimeout);
        break;
      case LoopClose::kRecordTime:
        util::LogMessage(util::kLogWarn,
                         "Connection %d closed (its request did not arrive whole within %.1f s)",
                         id, limits.recordTimeout);
        break;
      case LoopClose::kWriteTime:
        util::LogMessage(util::kLogWarn,
                         "Connection %d closed (its answer was not read for %.1f s)", id,
                         limits.readTimeout);
        break;
      case LoopClose::kEvicted:
        util::LogMessage(util::kLogInfo, "Connection %d closed (its slot went to a newer client)",
                         id);
        break;
      case LoopClose::kStopping:
        util::LogMessage(util::kLogInfo, "Connection %d closed (server stopping)", id);
        break;
      case LoopClose::kNoSlot:
        util::LogMessage(util::kLogInfo, "Connection %d closed (no slot freed within %.1f s)", id,
                         limits.idleTimeout);
        break;
      case LoopClose::kOutOfMemory:
        util::LogMessage(util::kLogError, "Connection %d failed: out of memory", id);
        break;
      case LoopClose::kHost:
        break;
    }
  } catch (...) {
    // No memory for the line: the connection is gone all the same.
  }
}

}  // namespace oxcore::ncomm
