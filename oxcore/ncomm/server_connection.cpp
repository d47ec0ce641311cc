// One connection's protocol loop: the stream tag, the handshake, then request records answered by
// their handlers until the client closes, the stream breaks or the server stops. Every wait of the
// connection is bounded by its phase (ConnectionChannel below).
#include <exception>
#include <string>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/channel.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/named_pipe.h"
#include "oxcore/io/serializer.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/server.h"
#include "oxcore/ncomm/server_internal.h"
#include "oxcore/ncomm/server_memory.h"
#include "oxcore/ncomm/service.h"
#include "oxcore/system/sys_error.h"
#include "oxcore/thread/monitor.h"
#include "oxcore/util/log.h"

namespace oxcore::ncomm {

using detail::ErrorRecord;
using detail::MessageOf;
using detail::Object;
using detail::Phase;
using detail::ServerConnection;
using detail::ServerState;
using detail::Shown;

namespace {

constexpr int32_t kConnectionBufferSize = 8192;

// The channel under one connection's reader and writer. Each transfer on the pipe waits at most
// what the connection's phase allows: the rest of the handshake deadline while opening, the idle
// timeout while waiting for the next record, the read timeout once a record has started and while
// answering. The first bytes after an idle wait mark the connection as receiving, which admission
// evicts only after idle ones. Used by the connection's thread only.
class ConnectionChannel final : public io::IOXChannel {
 public:
  static ConnectionChannel* Create(const NCServer* server, const detail::ServerShared* shared,
                                   ServerConnection* connection) {
    return AutoRelease(new ConnectionChannel(server, shared, connection));
  }

  int32_t Read(void* buffer, int32_t count) override {
    const Phase phase = connection_->phase;
    Pipe()->SetTimeout(WaitLimit(phase));
    const int32_t got = Pipe()->Read(buffer, count);
    if (got > 0 && phase == Phase::kIdle &&
        !detail::SetPhase(server_, *shared_, connection_, Phase::kReceiving)) {
      // The slot went to a newer client before this request was read: it is not served.
      io::ThrowEndOfFile("<End Of File>");
    }
    return got;
  }

  // The record deadline bounds what the client sends; the refusal of a record written while
  // receiving waits as an answer does.
  int32_t Write(const void* buffer, int32_t count) override {
    const Phase phase = connection_->phase;
    Pipe()->SetTimeout(phase == Phase::kReceiving ? connection_->settings.readTimeout
                                                  : WaitLimit(phase));
    return Pipe()->Write(buffer, count);
  }

  void Flush() override {}
  void Close() override { Pipe()->Close(); }
  io::Handle GetHandle() const override { return Pipe()->GetHandle(); }

 private:
  ConnectionChannel(const NCServer* server, const detail::ServerShared* shared,
                    ServerConnection* connection) noexcept
      : server_(server), shared_(shared), connection_(connection) {}

  io::IOXNamedPipe* Pipe() const noexcept { return connection_->channel.get(); }

  // The pipe timeout for the next wait (0: no limit).
  double WaitLimit(Phase phase) const {
    const detail::Settings& settings = connection_->settings;
    switch (phase) {
      case Phase::kOpening: {
        if (!(settings.handshakeTimeout > 0.0)) return 0.0;
        const double left = detail::SecondsUntil(connection_->openingDeadline);
        if (left > 0.0) return left;
        Pipe()->Close();  // as a pipe does when its own wait times out
        io::ThrowTimeOut("Pipe operation timed out");
      }
      case Phase::kIdle:
        return settings.idleTimeout;
      case Phase::kReceiving: {
        // Each wait within the read timeout, and the whole record within the record timeout.
        connection_->recordDeadlineBinds = false;
        if (!(settings.recordTimeout > 0.0)) return settings.readTimeout;
        const double left = detail::SecondsUntil(connection_->recordDeadline);
        if (left <= 0.0) {
          connection_->recordDeadlineBinds = true;
          Pipe()->Close();
          io::ThrowTimeOut("Pipe operation timed out");
        }
        if (settings.readTimeout > 0.0 && settings.readTimeout <= left) return settings.readTimeout;
        connection_->recordDeadlineBinds = true;
        return left;
      }
      case Phase::kCalling:
      case Phase::kFinished:
        break;
    }
    return settings.readTimeout;
  }

  const NCServer* server_;                // outlives the connection's thread
  const detail::ServerShared* shared_;    // the server's; outlives the connection's thread
  ServerConnection* connection_;          // outlives the connection's thread
};

// The NCCall of one request.
class Call final : public NCCall {
 public:
  Call(ServerConnection* connection, INCRequest* request, io::IOXSerializer* serializer) noexcept
      : connection_(connection), request_(request), serializer_(serializer) {}

  INCRequest* Request() const noexcept override { return request_; }
  data::IOXString* ClientId() const noexcept override { return connection_->clientId.get(); }
  bool IsCancelled() const noexcept override {
    return connection_->cut.load(std::memory_order_acquire);
  }

  void ReportProgress(data::IOXString* taskName, double progress) override {
    if (broken_) base::ThrowIllegalState("Connection %d is broken", connection_->id);
    base::AutoReleaseScope pool;  // a handler may report many times in one call
    data::IOXNumber* value = data::NewDouble(kAutoRelease, progress);
    data::IOXMap* payload =
        taskName != nullptr
            ? data::NewMap(kAutoRelease, TaskNameKey(), taskName, ProgressKey(), value, nullptr)
            : data::NewMap(kAutoRelease, ProgressKey(), value, nullptr);
    IOXType* elements[2] = {data::NewInt(kAutoRelease, static_cast<int32_t>(kResponseProgress)),
                            payload};
    data::IOXList* record = data::NewList(kAutoRelease, 2, elements);
    try {
      serializer_->Serialize(record);
      serializer_->Flush();
    } catch (const base::IOXException& exception) {
      if (!detail::IsRefusal(exception)) broken_ = true;
      throw;
    }
    if (util::IsLogging(util::kLogDebug)) {
      util::LogMessage(util::kLogDebug, "Connection %d: progress %@ %f", connection_->id,
                       Shown(taskName), progress);
    }
  }

  bool Broken() const noexcept { return broken_; }

 private:
  ServerConnection* connection_;
  INCRequest* request_;
  io::IOXSerializer* serializer_;
  bool broken_ = false;
};

// One connection's share of the server's memory budget: what its records' decoding takes beyond
// the serializer's first step (io::IOXMemoryGrant), granted under the server's monitor and given
// back once a request's objects are gone. A record that the budget cannot grant waits for memory
// within its record deadline; it is refused at once ("kServerBusy") when it could never fit, or
// when every other record that holds memory waits too (none of them would ever give any back).
class MemoryGrant final : public io::IOXMemoryGrant {
 public:
  MemoryGrant(const NCServer* server, detail::ServerShared* shared,
              ServerConnection* connection) noexcept
      : server_(server), shared_(shared), connection_(connection) {}
  ~MemoryGrant() { GiveBack(); }
  MemoryGrant(const MemoryGrant&) = delete;
  MemoryGrant& operator=(const MemoryGrant&) = delete;

  void Grant(uint64_t bytes) override {
    thread::OXSynchronized sync(server_);
    detail::ServerShared& shared = *shared_;
    for (;;) {
      if (shared.memoryBudget == 0 || shared.memoryInUse + bytes <= shared.memoryBudget) break;
      const bool holds = connection_->granted > 0;
      const int32_t others = shared.memoryHolders - (holds ? 1 : 0);
      if (bytes > shared.memoryBudget || shared.memoryHoldersWaiting >= others ||
          shared.state >= ServerState::kStopping) {
        Refuse(shared.memoryBudget);
      }
      double wait = 1.0;  // without a record deadline: until memory comes or nobody can give it
      if (connection_->settings.recordTimeout > 0.0) {
        wait = detail::SecondsUntil(connection_->recordDeadline);
        if (wait <= 0.0) Refuse(shared.memoryBudget);
      }
      ++shared.memoryWaiters;
      if (holds) ++shared.memoryHoldersWaiting;
      sync.WaitFor(wait);
      --shared.memoryWaiters;
      if (holds) --shared.memoryHoldersWaiting;
    }
    if (connection_->granted == 0) ++shared.memoryHolders;
    connection_->granted += bytes;
    shared.memoryInUse += bytes;
  }

  // True when there was a grant to give back.
  bool GiveBack() noexcept {
    thread::OXSynchronized sync(server_);
    if (connection_->granted == 0) return false;
    shared_->memoryInUse -= connection_->granted;
    --shared_->memoryHolders;
    connection_->granted = 0;
    if (shared_->memoryWaiters > 0) sync.NotifyAll();
    return true;
  }

  // Gives the grant back when it goes, and the memory of a record that held one (a large one) to
  // the system, outside the monitor.
  class Return {
   public:
    explicit Return(MemoryGrant& grant) noexcept : grant_(grant) {}
    ~Return() { Now(); }
    void Now() noexcept {
      if (grant_.GiveBack()) detail::ReturnFreeMemory();
    }
    Return(const Return&) = delete;
    Return& operator=(const Return&) = delete;

   private:
    MemoryGrant& grant_;
  };

 private:
  [[noreturn]] void Refuse(uint64_t budget) const {
    throw NCException(
        data::Literal("kServerBusy"),
        data::Format(kAutoRelease,
                     "Server busy: the request needs more memory than the server's %d MiB for "
                     "requests can give it within %.1f s",
                     static_cast<int32_t>(budget >> 20), connection_->settings.recordTimeout));
  }

  const NCServer* server_;              // outlives the connection's thread
  detail::ServerShared* shared_;        // the server's; outlives the connection's thread
  ServerConnection* connection_;        // outlives the connection's thread
};

// After a refusal that leaves the stream inside a record: reads and drops what the client still
// sends, until it pauses for kLingerQuiet, ends, or kLingerMost has passed, so that a client that
// writes its whole request before it reads (the library's client does) is not cut off in its
// write and reads the refusal.
constexpr double kLingerQuiet = 0.1;
constexpr double kLingerMost = 2.0;

void Linger(ServerConnection* connection) noexcept {
  try {
    io::IOXNamedPipe* pipe = connection->channel.get();
    const detail::Clock::time_point end = detail::DeadlineAfter(kLingerMost);
    uint8_t scratch[kConnectionBufferSize];
    for (;;) {
      const double left = detail::SecondsUntil(end);
      if (left <= 0.0) return;
      pipe->SetTimeout(left < kLingerQuiet ? left : kLingerQuiet);
      if (pipe->Read(scratch, kConnectionBufferSize) <= 0) return;
    }
  } catch (const base::IOXException&) {
    // Its end, a pause (the pipe's time-out), or a broken stream: the connection ends.
  }
}

// A record that the memory budget refused: the stream stands inside it, so the connection ends,
// after the refusal's answer when one can still be sent.
void RefuseForMemory(ServerConnection* connection, io::IOXSerializer* serializer,
                     const NCException& refusal) {
  if (util::IsLogging(util::kLogWarn)) {
    util::LogMessage(util::kLogWarn, "Connection %d: request refused, closing: %@", connection->id,
                     Shown(MessageOf(refusal)));
  }
  try {
    serializer->Serialize(ErrorRecord(refusal.GetReason(), MessageOf(refusal)));
    serializer->Flush();
  } catch (const base::IOXException&) {
    // The client may be gone or not reading; the connection ends either way.
    return;
  }
  Linger(connection);
}

// What went wrong with a record that is no request, in words that name no address.
data::IOXString* BadRequestText(IOXType* record, data::IOXString* callName) {
  data::IOXList* list = dynamic_cast<data::IOXList*>(record);
  if (list == nullptr || list->Count() != 2) {
    return data::Format(kAutoRelease,
                        "Bad request: %@ instead of a list of a call name and a params map",
                        Object(detail::KindOf(record)));
  }
  if (callName == nullptr) {
    return data::Format(kAutoRelease, "Bad request: the call name is %@, not a string",
                        Object(detail::KindOf(list->Get(0))));
  }
  return data::Format(kAutoRelease, "Bad request: the params are %@, not a map",
                      Object(detail::KindOf(list->Get(1))));
}

// How the stream was being used in a phase, for log lines.
const char* Where(Phase phase) noexcept {
  switch (phase) {
    case Phase::kOpening: return "during the handshake";
    case Phase::kIdle: return "between calls";
    case Phase::kReceiving: return "during a request";
    case Phase::kCalling:
    case Phase::kFinished:
      break;
  }
  return "while answering";
}

}  // namespace

namespace detail {

bool SetPhase(const NCServer* server, const ServerShared& shared, ServerConnection* connection,
              Phase phase) noexcept {
  thread::OXSynchronized sync(server);
  if (connection->evicted && (phase == Phase::kReceiving || phase == Phase::kCalling)) return false;
  const bool leavesCall = connection->phase == Phase::kCalling;
  connection->phase = phase;
  connection->since = Clock::now();
  if (phase == Phase::kReceiving && connection->settings.recordTimeout > 0.0)
    connection->recordDeadline = DeadlineAfter(connection->settings.recordTimeout);
  // Stop sets the state under this monitor before it waits, so it never misses the wake-up; a
  // server at work has only waiters for a stop request, which a call's end does not concern.
  if (leavesCall && shared.state >= ServerState::kStopping) sync.NotifyAll();
  return true;
}

}  // namespace detail

void NCServer::ServeConnection(ServerConnection* connection) noexcept {
  {
    thread::OXSynchronized sync(this);  // Admit has finished the record
  }
  try {
    base::AutoReleaseScope pool;
    RunConnection(connection);
  } catch (...) {
    Ref<data::IOXString> text = detail::CurrentFailureText();
    util::LogMessage(util::kLogError, "Connection %d failed: %@", connection->id,
                     Object(text.get()));
  }
  thread::OXSynchronized sync(this);
  // Both handles go together: the client sees the end of the stream only when both are closed.
  connection->channel->Close();
  connection->interrupt.reset();
  connection->phase = Phase::kFinished;
  connection->since = detail::Clock::now();
  --shared_->active;
  sync.NotifyAll();
}

// Logs how a connection's stream ended and returns false (the connection ends). A client that goes
// is ordinary (the hook never sends the closing record); a stream that times out or cannot be
// read is not.
bool NCServer::EndStream(ServerConnection* connection, const base::IOXException& exception) {
  const int32_t id = connection->id;
  const Phase phase = connection->phase;
  const detail::Settings& settings = connection->settings;
  bool stopping;
  bool evicted;
  {
    thread::OXSynchronized sync(this);
    stopping = shared_->state >= ServerState::kStopping;
    evicted = connection->evicted;
  }
  if (stopping) {
    util::LogMessage(util::kLogInfo, "Connection %d closed (server stopping)", id);
  } else if (evicted) {
    util::LogMessage(util::kLogInfo, "Connection %d closed (its slot went to a newer client)", id);
  } else if (dynamic_cast<const io::OXTimeOut*>(&exception) != nullptr) {
    switch (phase) {
      case Phase::kOpening:
        util::LogMessage(util::kLogInfo, "Connection %d closed (no handshake within %.1f s)", id,
                         settings.handshakeTimeout);
        break;
      case Phase::kIdle:
        util::LogMessage(util::kLogInfo, "Connection %d closed (idle for %.1f s)", id,
                         settings.idleTimeout);
        break;
      case Phase::kReceiving:
        if (connection->recordDeadlineBinds) {
          util::LogMessage(util::kLogWarn,
                           "Connection %d closed (its request did not arrive whole within %.1f s)",
                           id, settings.recordTimeout);
        } else {
          util::LogMessage(util::kLogWarn, "Connection %d closed (its request stalled for %.1f s)",
                           id, settings.readTimeout);
        }
        break;
      case Phase::kCalling:
      case Phase::kFinished:
        util::LogMessage(util::kLogWarn,
                         "Connection %d closed (its answer was not read for %.1f s)", id,
                         settings.readTimeout);
        break;
    }
  } else if (dynamic_cast<const io::OXEndOfFile*>(&exception) != nullptr) {
    util::LogMessage(util::kLogInfo, "Connection %d closed (the client went away %s)", id,
                     Where(phase));
  } else if (dynamic_cast<const system::OXSysError*>(&exception) != nullptr) {
    if (util::IsLogging(util::kLogInfo)) {
      util::LogMessage(util::kLogInfo, "Connection %d closed (the client went away %s: %@)", id,
                       Where(phase), Shown(MessageOf(exception)));
    }
  } else if (util::IsLogging(util::kLogWarn)) {
    util::LogMessage(util::kLogWarn, "Connection %d closed: %s: %@", id, Where(phase),
                     Shown(MessageOf(exception)));
  }
  return false;
}

// A record that cannot be decoded or exceeds the budget: the stream stands inside it, so the
// connection ends, after a kBadRequest answer when one can still be sent.
void NCServer::RefuseRecord(ServerConnection* connection, io::IOXSerializer* serializer,
                            const base::IOXException& exception) {
  if (util::IsLogging(util::kLogWarn)) {
    util::LogMessage(util::kLogWarn, "Connection %d: bad record, closing: %@", connection->id,
                     Shown(MessageOf(exception)));
  }
  try {
    serializer->Serialize(
        ErrorRecord(data::Literal("kBadRequest"),
                    data::Format(kAutoRelease, "Bad request: %@", Object(MessageOf(exception)))));
    serializer->Flush();
  } catch (const base::IOXException&) {
    // The client may be gone or not reading; the connection ends either way.
    return;
  }
  Linger(connection);
}

void NCServer::RunConnection(ServerConnection* connection) {
  const int32_t id = connection->id;
  util::LogMessage(util::kLogDebug, "Connection %d: accepted", id);
  ConnectionChannel* channel = ConnectionChannel::Create(this, shared_.get(), connection);
  io::BufferedReader* reader = io::BufferedReader::Create(channel, kConnectionBufferSize);
  io::BufferedWriter* writer = io::BufferedWriter::Create(channel, kConnectionBufferSize);

  // The client writes its tag before it reads ours, so sending first cannot dead-lock.
  uint8_t tag[kStreamTagSize];
  WriteStreamTag(tag, kNcommProtocol);
  try {
    writer->Write(tag, kStreamTagSize);
    writer->Flush();
    reader->ReadFully(tag, kStreamTagSize);
  } catch (const base::IOXException& exception) {
    EndStream(connection, exception);
    return;
  }
  try {
    CheckStreamTag(tag);
  } catch (const base::OXException& exception) {
    if (util::IsLogging(util::kLogWarn))
      util::LogMessage(util::kLogWarn, "Connection %d refused: %@", id, Shown(MessageOf(exception)));
    return;
  }

  io::Serializer* serializer = io::Serializer::Create(reader, writer);
  serializer->SetRecordBudget(connection->settings.recordBudget);
  MemoryGrant grant(this, shared_.get(), connection);
  IOXType* hello;
  try {
    hello = serializer->Deserialize();
  } catch (const base::IOXException& exception) {
    if (detail::IsStreamFailure(exception)) {
      EndStream(connection, exception);
    } else if (util::IsLogging(util::kLogWarn)) {
      util::LogMessage(util::kLogWarn, "Connection %d refused: Bad handshake: %@", id,
                       Shown(MessageOf(exception)));
    }
    return;
  }
  data::IOXMap* helloMap = dynamic_cast<data::IOXMap*>(hello);
  if (helloMap == nullptr) {
    if (util::IsLogging(util::kLogWarn))
      util::LogMessage(util::kLogWarn, "Connection %d refused: Bad handshake: %@", id, Shown(hello));
    return;
  }
  connection->clientId = dynamic_cast<data::IOXString*>(helloMap->Get(data::Literal("client-id")));
  if (util::IsLogging(util::kLogInfo)) {
    util::LogMessage(util::kLogInfo, "Connection %d opened (client %@)", id,
                     Shown(connection->clientId ? connection->clientId.get()
                                                 : data::Literal("unknown")));
  }
  try {
    serializer->Serialize(handshake_.get());
    serializer->Flush();
  } catch (const base::IOXException& exception) {
    EndStream(connection, exception);
    return;
  }
  serializer->SetMemoryGrant(&grant);
  if (!AwaitSlot(connection)) return;

  for (;;) {
    if (IsStopping()) {
      util::LogMessage(util::kLogInfo, "Connection %d closed (server stopping)", id);
      return;
    }
    // Bytes already buffered are the start of the next record. (The phase is this thread's to
    // write, so it may read it without the monitor; a call's end has made it idle already.)
    const Phase next = reader->Available() > 0 ? Phase::kReceiving : Phase::kIdle;
    if (connection->phase != next && !detail::SetPhase(this, *shared_, connection, next)) {
      util::LogMessage(util::kLogInfo, "Connection %d closed (its slot went to a newer client)", id);
      return;
    }
    // Given back once the request's objects are gone (declared before their pool, so it ends
    // after it).
    MemoryGrant::Return giveBack(grant);
    base::AutoReleaseScope requestPool;  // one request's objects go with it
    IOXType* record;
    try {
      record = serializer->Deserialize();
    } catch (const NCException& refusal) {
      giveBack.Now();  // the partly built value is gone: its memory is not held while answering
      RefuseForMemory(connection, serializer, refusal);
      return;
    } catch (const base::IOXException& exception) {
      giveBack.Now();
      if (detail::IsStreamFailure(exception)) {
        EndStream(connection, exception);
      } else {
        RefuseRecord(connection, serializer, exception);
      }
      return;
    }
    if (dynamic_cast<data::IOXNull*>(record) != nullptr) {
      util::LogMessage(util::kLogInfo, "Connection %d closed by the client", id);
      return;
    }
    if (!ServeRequest(connection, serializer, reader, record)) return;
  }
}

bool NCServer::ServeRequest(ServerConnection* connection, io::IOXSerializer* serializer,
                            io::BufferedReader* reader, IOXType* record) {
  const int32_t id = connection->id;
  auto send = [&](data::IOXList* response) {
    try {
      serializer->Serialize(response);
      serializer->Flush();
      return true;
    } catch (const base::IOXException& exception) {
      return EndStream(connection, exception);
    }
  };

  // A request is a list of exactly a call name and a params map; anything else read whole is
  // answered with an error record, and the connection stays usable.
  data::IOXList* list = dynamic_cast<data::IOXList*>(record);
  data::IOXString* callName = nullptr;
  data::IOXMap* params = nullptr;
  if (list != nullptr && list->Count() == 2) {
    callName = dynamic_cast<data::IOXString*>(list->Get(0));
    params = dynamic_cast<data::IOXMap*>(list->Get(1));
  }
  if (callName == nullptr || params == nullptr) {
    data::IOXString* why = BadRequestText(record, callName);
    util::LogMessage(util::kLogWarn, "Connection %d: %@", id, Object(why));
    return send(ErrorRecord(data::Literal("kBadRequest"), why));
  }

  const void* shownName = Shown(callName);
  const std::u16string key = detail::KeyOf(callName);
  NCHandler handler;  // none: an unknown call
  bool refused;
  {
    // Receiving, the connection has kept its slot (admission takes none that receives); the
    // mark is looked at under the same lock all the same, so that no call ever runs on a
    // connection whose slot has gone.
    thread::OXSynchronized sync(this);
    if (connection->evicted) {
      util::LogMessage(util::kLogInfo, "Connection %d closed (its slot went to a newer client)", id);
      return false;
    }
    refused = shared_->state >= ServerState::kStopping;
    if (!refused) {
      connection->phase = Phase::kCalling;
      connection->since = detail::Clock::now();
      const auto found = shared_->handlers.find(key);
      if (found != shared_->handlers.end()) handler = found->second;
    }
  }
  if (refused) {
    util::LogMessage(util::kLogInfo, "Connection %d: %@ refused (server stopping)", id,
                     shownName);
    send(ErrorRecord(data::Literal("kServerStopping"), data::Literal("Server is stopping")));
    return false;
  }

  NCRequest* request = NCRequest::Create(callName);
  data::IOXMutableMap* requestParams = request->GetParams();
  for (data::MapIterator* entries = params->Iterator(); entries->HasNext();) {
    data::IOXMap::Pair pair;
    entries->Next(pair);
    requestParams->Put(pair.key, pair.value);
  }
  if (util::IsLogging(util::kLogDebug))
    util::LogMessage(util::kLogDebug, "Connection %d: request %@", id, Shown(request));

  data::IOXList* response = nullptr;
  bool failed = false;  // the answer is an error record
  Call call(connection, request, serializer);
  if (!handler) {
    failed = true;
    response = ErrorRecord(data::Literal("kUnknownCall"),
                           data::Format(kAutoRelease, "Unknown call: %@", shownName));
  } else {
    try {
      response = detail::ResultRecord(handler(call));
    } catch (const NCException& exception) {
      failed = true;
      response = ErrorRecord(exception.GetReason(), MessageOf(exception));
    } catch (const base::OXAbort& exception) {
      if (util::IsLogging(util::kLogWarn)) {
        util::LogMessage(util::kLogWarn, "Connection %d: %@ abandoned: %@", id, shownName,
                         Shown(MessageOf(exception)));
      }
      return false;
    } catch (const base::IOXException& exception) {
      failed = true;
      response = ErrorRecord(data::Literal("kServerError"), MessageOf(exception));
    } catch (const std::exception& exception) {
      failed = true;
      response = ErrorRecord(data::Literal("kServerError"), detail::TextOf(exception.what()));
    } catch (...) {
      failed = true;
      response = ErrorRecord(data::Literal("kServerError"), data::Literal("Unknown exception"));
    }
  }
  if (call.IsCancelled()) {
    util::LogMessage(util::kLogWarn, "Connection %d: %@ cut (server stopping)", id, shownName);
    return false;
  }
  if (call.Broken()) {
    util::LogMessage(util::kLogInfo, "Connection %d closed (the client went away during %@)", id,
                     shownName);
    return false;
  }

  // Counted before the answer leaves, so that a client that has its answer sees the count.
  shared_->callsServed.fetch_add(1, std::memory_order_relaxed);
  try {
    serializer->Serialize(response);
  } catch (const base::IOXException& exception) {
    if (!detail::IsRefusal(exception)) return EndStream(connection, exception);
    // The handler's results cannot be written; nothing has reached the writer.
    failed = true;
    response = ErrorRecord(data::Literal("kServerError"),
                           data::Format(kAutoRelease, "Bad results of %@: %@", shownName,
                                        Object(MessageOf(exception))));
    try {
      serializer->Serialize(response);
    } catch (const base::IOXException& again) {
      return EndStream(connection, again);
    }
  }
  try {
    serializer->Flush();
  } catch (const base::IOXException& exception) {
    return EndStream(connection, exception);
  }
  // The client has its answer: from here the connection is no longer inside a call, and a
  // newcomer that its client sends next may take its slot, unless the next request has begun to
  // arrive already. (Its line below comes after, so a reader of the log who sees it sees the
  // connection out of the call.)
  detail::SetPhase(this, *shared_, connection,
                   reader->Available() > 0 ? Phase::kReceiving : Phase::kIdle);

  if (failed && util::IsLogging(util::kLogInfo)) {
    data::IOXMap* payload = static_cast<data::IOXMap*>(response->Get(1));
    util::LogMessage(util::kLogInfo, "Connection %d: %@ -> error %@: %@", id, shownName,
                     Shown(payload->Get(data::Literal("errReason"))),
                     Shown(payload->Get(data::Literal("errWhy"))));
  } else if (!failed) {
    util::LogMessage(util::kLogInfo, "Connection %d: %@ -> result", id, shownName);
  }
  return true;
}

}  // namespace oxcore::ncomm
