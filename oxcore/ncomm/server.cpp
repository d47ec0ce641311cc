// NCServer's lifecycle (creation, start, stop requests), its settings and its registry of
// handlers. The protocol of a connection is in server_connection.cpp, the log of connections in
// server_events.cpp, the stop sequence in server_stop.cpp.
#include "oxcore/ncomm/server.h"

#include <exception>
#include <utility>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/data/string_appender.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/named_pipe.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/loop_group.h"
#include "oxcore/ncomm/server_internal.h"
#include "oxcore/ncomm/worker_pool.h"
#include "oxcore/system/environment.h"
#include "oxcore/thread/monitor.h"
#include "oxcore/util/log.h"

namespace oxcore::ncomm {

using detail::Object;
using detail::ServerState;

// ---------------------------------------------------------------------------------------------
// Creation and settings

NCServer* NCServer::Create(data::IOXString* pipeName, int32_t maxConnections) {
  if (pipeName == nullptr) base::ThrowNullPtr();
  if (maxConnections <= 0) base::ThrowIllegalArgument("maxConnections <= 0");
  NCServer* server;
  {
    base::AutoReleaseScope pool;  // the pieces; the server holds what it keeps
    Ref<data::IOXString> name =
        Ref<data::IOXString>::Adopt(static_cast<data::IOXString*>(pipeName->Copy()));
    system::WinEnvironment* environment = system::WinEnvironment::Instance();
    data::IOXString* program = system::WinEnvironment::FileNameOf(environment->GetExecutablePath());
    const int32_t processId = static_cast<int32_t>(environment->GetProcessId());
    data::UTF16String* serverId = data::Format(kAutoRelease, "%@-%d", Object(program), processId);
    data::Int* version = data::NewInt(kAutoRelease, static_cast<int32_t>(kServerVersion));
    data::Int* protocol = data::NewInt(kAutoRelease, static_cast<int32_t>(kNcommProtocol));
    data::Map* handshake =
        data::NewMap(kAutoRelease, data::Literal("version"), version, data::Literal("protocol"),
                     protocol, data::Literal("server-id"), serverId, nullptr);
    server = new NCServer(name.get(), maxConnections, serverId, handshake);
  }
  return AutoRelease(server);
}

NCServer::NCServer(data::IOXString* pipeName, int32_t maxConnections, data::IOXString* serverId,
                   data::IOXMap* handshake)
    : pipeName_(pipeName),
      serverId_(serverId),
      handshake_(handshake),
      maxConnections_(maxConnections),
      shared_(new detail::ServerShared()) {
  shared_->host.reset(new detail::ServerHost(this, shared_.get()));
}

NCServer::~NCServer() {
  try {
    Stop();
  } catch (...) {
    // Only a stop from a thread of the server raises, and none of them holds the last reference.
  }
}

void NCServer::Register(data::IOXString* callName, NCHandler handler) {
  if (callName == nullptr || !handler) base::ThrowNullPtr();
  std::u16string key = detail::KeyOf(callName);
  thread::OXSynchronized sync(this);
  if (shared_->handlers.count(key) != 0) {
    base::ThrowIllegalArgument("Call '%@' already registered", Object(callName));
  }
  shared_->handlers.emplace(std::move(key), std::move(handler));
}

void NCServer::ApplySettings() noexcept {
  if (shared_->core) shared_->core->SetConnectionLimits(shared_->settings.Limits());
}

void NCServer::SetTimeSetting(double detail::Settings::*field, double seconds) {
  if (!(seconds >= 0.0)) base::ThrowIllegalArgument("timeout < 0");
  thread::OXSynchronized sync(this);
  shared_->settings.*field = seconds;
  ApplySettings();
}

void NCServer::SetCountSetting(int32_t detail::Settings::*field, int32_t count, const char* what) {
  if (count < 0) base::ThrowIllegalArgument("%s < 0", what);
  thread::OXSynchronized sync(this);
  shared_->settings.*field = count;
}

void NCServer::SetEventLoops(int32_t loops) {
  SetCountSetting(&detail::Settings::eventLoops, loops, "loops");
}

void NCServer::SetWorkers(int32_t workers) {
  SetCountSetting(&detail::Settings::workers, workers, "workers");
}

int32_t NCServer::GetEventLoops() const noexcept {
  thread::OXSynchronized sync(this);
  const int32_t loops = shared_->settings.eventLoops;
  return loops > 0 ? loops : detail::LoopGroup::DefaultLoops();
}

int32_t NCServer::GetWorkers() const noexcept {
  thread::OXSynchronized sync(this);
  const int32_t workers = shared_->settings.workers;
  return workers > 0 ? workers : detail::WorkerPool::DefaultWorkers();
}

void NCServer::SetStopGrace(double seconds) {
  SetTimeSetting(&detail::Settings::stopGrace, seconds);
}

void NCServer::SetHandshakeTimeout(double seconds) {
  SetTimeSetting(&detail::Settings::handshakeTimeout, seconds);
}

void NCServer::SetIdleTimeout(double seconds) {
  SetTimeSetting(&detail::Settings::idleTimeout, seconds);
}

void NCServer::SetReadTimeout(double seconds) {
  SetTimeSetting(&detail::Settings::readTimeout, seconds);
}

void NCServer::SetRecordTimeout(double seconds) {
  SetTimeSetting(&detail::Settings::recordTimeout, seconds);
}

void NCServer::SetEvictionGrace(double seconds) {
  SetTimeSetting(&detail::Settings::evictionGrace, seconds);
}

void NCServer::SetRecordBudget(uint32_t bytes) {
  thread::OXSynchronized sync(this);
  shared_->settings.recordBudget = bytes;
  ApplySettings();
}

void NCServer::SetMemoryBudget(uint64_t bytes) {
  thread::OXSynchronized sync(this);
  shared_->memoryBudget = bytes;
  sync.NotifyAll();  // records waiting for memory look again
}

double NCServer::GetStopGrace() const noexcept {
  thread::OXSynchronized sync(this);
  return shared_->settings.stopGrace;
}

double NCServer::GetHandshakeTimeout() const noexcept {
  thread::OXSynchronized sync(this);
  return shared_->settings.handshakeTimeout;
}

double NCServer::GetIdleTimeout() const noexcept {
  thread::OXSynchronized sync(this);
  return shared_->settings.idleTimeout;
}

double NCServer::GetReadTimeout() const noexcept {
  thread::OXSynchronized sync(this);
  return shared_->settings.readTimeout;
}

double NCServer::GetRecordTimeout() const noexcept {
  thread::OXSynchronized sync(this);
  return shared_->settings.recordTimeout;
}

double NCServer::GetEvictionGrace() const noexcept {
  thread::OXSynchronized sync(this);
  return shared_->settings.evictionGrace;
}

uint32_t NCServer::GetRecordBudget() const noexcept {
  thread::OXSynchronized sync(this);
  return shared_->settings.recordBudget;
}

uint64_t NCServer::GetMemoryBudget() const noexcept {
  thread::OXSynchronized sync(this);
  return shared_->memoryBudget;
}

uint64_t NCServer::MemoryInUse() const noexcept {
  thread::OXSynchronized sync(this);
  return shared_->memoryInUse;
}

int64_t NCServer::ConnectionsServed() const noexcept {
  return shared_->connectionsServed.load(std::memory_order_relaxed);
}

int64_t NCServer::CallsServed() const noexcept {
  return shared_->callsServed.load(std::memory_order_relaxed);
}

int32_t NCServer::ActiveConnections() const noexcept {
  detail::LoopServer* core;
  {
    thread::OXSynchronized sync(this);
    core = shared_->core.get();  // kept until the server goes
  }
  return core != nullptr ? core->ActiveConnections() : 0;
}

bool NCServer::IsRunning() const noexcept {
  thread::OXSynchronized sync(this);
  return shared_->state == ServerState::kRunning;
}

bool NCServer::IsStopping() const noexcept {
  thread::OXSynchronized sync(this);
  return shared_->state >= ServerState::kStopping;
}

void NCServer::Describe(data::IOXStringAppender& out) const {
  ServerState state;
  {
    thread::OXSynchronized sync(this);
    state = shared_->state;
  }
  const int32_t active = ActiveConnections();
  IOXType::Describe(out);
  out.AppendFormat(" { pipe = %@, state = %s, connections = %d }", Object(pipeName_.get()),
                   detail::StateName(state), active);
}

// ---------------------------------------------------------------------------------------------
// Start and stop requests

void NCServer::Start() {
  {
    thread::OXSynchronized sync(this);
    if (shared_->state != ServerState::kCreated) {
      base::ThrowIllegalState("NCServer already %s",
                              shared_->state == ServerState::kStopped ? "stopped" : "started");
    }
    shared_->state = ServerState::kStarting;
  }
  // Every way out of here leaves the server created or running, never starting: Stop waits for
  // a start to end.
  try {
    detail::LoopServerLimits limits;
    {
      thread::OXSynchronized sync(this);
      static_cast<detail::ConnectionLimits&>(limits) = shared_->settings.Limits();
      limits.loops = shared_->settings.eventLoops;
      limits.workers = shared_->settings.workers;
      // Records still arriving hold their bytes before they are decoded: an eighth of the memory
      // budget bounds those of all connections together.
      limits.wireBudget = shared_->memoryBudget / 8;
    }
    limits.maxConnections = maxConnections_;
    limits.maxWaiting = maxConnections_;
    // As many instances ready as clients may come at once (the listener keeps at most
    // kMaxPendingInstances), so that a burst of them never finds the pipe busy.
    limits.pendingInstances = maxConnections_;
    std::unique_ptr<detail::LoopServer> core(new detail::LoopServer(*shared_->host, limits));
    try {
      core->Start(pipeName_.get());
    } catch (const base::IOXException&) {
      throw;
    } catch (const std::exception& exception) {  // a thread that cannot be started
      base::ThrowIllegalState("Cannot start the server's threads: %s", exception.what());
    }
    thread::OXSynchronized sync(this);
    shared_->core = std::move(core);
    ApplySettings();  // what changed since they were read
    shared_->state = ServerState::kRunning;
    sync.NotifyAll();
  } catch (...) {
    thread::OXSynchronized sync(this);
    shared_->state = ServerState::kCreated;
    sync.NotifyAll();
    throw;
  }
  util::LogMessage(util::kLogInfo, "Server %@ listening on %@ (at most %d connections)",
                   Object(serverId_.get()), Object(io::PipeDisplayName(pipeName_.get())),
                   maxConnections_);
  util::LogMessage(util::kLogInfo, "Server %@: %d event loops, %d workers", Object(serverId_.get()),
                   GetEventLoops(), GetWorkers());
}

void NCServer::RequestStop() noexcept {
  const bool first = !shared_->stopRequested.exchange(true, std::memory_order_acq_rel);
  {
    thread::OXSynchronized sync(this);
    sync.NotifyAll();
  }
  if (first) util::LogMessage(util::kLogInfo, "Server %@: stop requested", Object(serverId_.get()));
}

bool NCServer::IsStopRequested() const noexcept {
  return shared_->stopRequested.load(std::memory_order_acquire);
}

bool NCServer::WaitForStopRequest(double seconds) {
  if (!(seconds >= 0.0)) base::ThrowIllegalArgument("timeout < 0");
  thread::OXSynchronized sync(this);
  if (seconds == 0.0) {
    while (!IsStopRequested()) sync.WaitFor(1.0);
    return true;
  }
  const detail::Clock::time_point deadline = detail::DeadlineAfter(seconds);
  while (!IsStopRequested()) {
    const double left = detail::SecondsUntil(deadline);
    if (left <= 0.0) break;
    sync.WaitFor(left);
  }
  return IsStopRequested();
}

}  // namespace oxcore::ncomm
