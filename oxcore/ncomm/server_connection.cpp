// The protocol of one connection, on the worker that has its record: the handshake, then each
// request decoded within the record and memory budgets and answered by its handler, with the
// refusals of records that cannot be accepted. The connection's stream, slot and deadlines are
// the serving core's (loop_server.h); this file says what the records mean.
#include <exception>
#include <string>
#include <typeinfo>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/serializer.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/record_codec.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/server.h"
#include "oxcore/ncomm/server_internal.h"
#include "oxcore/ncomm/server_memory.h"
#include "oxcore/ncomm/service.h"
#include "oxcore/thread/monitor.h"
#include "oxcore/util/log.h"

namespace oxcore::ncomm {

using detail::ErrorRecord;
using detail::LoopCall;
using detail::MessageOf;
using detail::Object;
using detail::ServerState;
using detail::Shown;

namespace {

// The NCCall of one request.
class Call final : public NCCall {
 public:
  Call(LoopCall& call, INCRequest* request, data::IOXString* clientId) noexcept
      : call_(call), request_(request), clientId_(clientId) {}

  INCRequest* Request() const noexcept override { return request_; }
  data::IOXString* ClientId() const noexcept override { return clientId_; }
  bool IsCancelled() const noexcept override { return call_.IsCancelled(); }

  void ReportProgress(data::IOXString* taskName, double progress) override {
    const int32_t id = call_.ConnectionId();
    if (broken_) base::ThrowIllegalState("Connection %d is broken", id);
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
      call_.Send(record);
    } catch (const base::IOXException& exception) {
      if (!detail::IsRefusal(exception)) broken_ = true;
      throw;
    }
    if (util::IsLogging(util::kLogDebug)) {
      util::LogMessage(util::kLogDebug, "Connection %d: progress %@ %f", id, Shown(taskName),
                       progress);
    }
  }

  bool Broken() const noexcept { return broken_; }

 private:
  LoopCall& call_;
  INCRequest* request_;
  data::IOXString* clientId_;
  bool broken_ = false;
};

// One record's share of the server's memory budget: what its decoding takes beyond the
// serializer's first step (io::IOXMemoryGrant), granted under the server's monitor and given
// back once the request's objects are gone. A record that the budget cannot grant waits for
// memory within its record timeout; it is refused at once ("kServerBusy") when it could never
// fit, or when every other record that holds memory waits too (none of them would ever give any
// back).
class MemoryGrant final : public io::IOXMemoryGrant {
 public:
  MemoryGrant(const NCServer* server, detail::ServerShared* shared, double recordTimeout) noexcept
      : server_(server),
        shared_(shared),
        recordTimeout_(recordTimeout),
        deadline_(detail::DeadlineAfter(recordTimeout)) {}
  ~MemoryGrant() { GiveBack(); }
  MemoryGrant(const MemoryGrant&) = delete;
  MemoryGrant& operator=(const MemoryGrant&) = delete;

  void Grant(uint64_t bytes) override {
    thread::OXSynchronized sync(server_);
    detail::ServerShared& shared = *shared_;
    for (;;) {
      if (shared.memoryBudget == 0 || shared.memoryInUse + bytes <= shared.memoryBudget) break;
      const bool holds = granted_ > 0;
      const int32_t others = shared.memoryHolders - (holds ? 1 : 0);
      if (bytes > shared.memoryBudget || shared.memoryHoldersWaiting >= others ||
          shared.state >= ServerState::kStopping) {
        Refuse(shared.memoryBudget);
      }
      double wait = 1.0;  // without a record timeout: until memory comes or nobody can give it
      if (recordTimeout_ > 0.0) {
        wait = detail::SecondsUntil(deadline_);
        if (wait <= 0.0) Refuse(shared.memoryBudget);
      }
      ++shared.memoryWaiters;
      if (holds) ++shared.memoryHoldersWaiting;
      sync.WaitFor(wait);
      --shared.memoryWaiters;
      if (holds) --shared.memoryHoldersWaiting;
    }
    if (granted_ == 0) ++shared.memoryHolders;
    granted_ += bytes;
    shared.memoryInUse += bytes;
  }

  // True when there was a grant to give back.
  bool GiveBack() noexcept {
    if (granted_ == 0) return false;  // this record's own: no lock for a record without a grant
    thread::OXSynchronized sync(server_);
    shared_->memoryInUse -= granted_;
    --shared_->memoryHolders;
    granted_ = 0;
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
                     static_cast<int32_t>(budget >> 20), recordTimeout_));
  }

  const NCServer* server_;        // outlives the record
  detail::ServerShared* shared_;  // the server's; outlives the record
  const double recordTimeout_;
  const detail::Clock::time_point deadline_;
  uint64_t granted_ = 0;  // the server's monitor
};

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

}  // namespace

void detail::ServerHost::OnRecord(LoopCall& call, const uint8_t* bytes, std::size_t size,
                                  bool handshake) {
  if (handshake) {
    LoopServerHost::OnRecord(call, bytes, size, true);  // no grant: the first step holds it
    return;
  }
  MemoryGrant grant(server_, shared_, call.Limits().recordTimeout);
  // Given back once the request's objects are gone (declared before their pool, so it ends
  // after it).
  MemoryGrant::Return giveBack(grant);
  base::AutoReleaseScope requestPool;
  IOXType* record;
  try {
    record = DecodeRecord(bytes, size, call.Limits().recordBudget, &grant);
  } catch (const NCException& refusal) {
    call.RecordDecoded();
    giveBack.Now();  // the partly built value is gone: its memory is not held while answering
    RefuseForMemory(call, refusal);
    return;
  } catch (const base::IOXException& exception) {
    call.RecordDecoded();
    giveBack.Now();
    OnBadRecord(call, exception);
    return;
  }
  call.RecordDecoded();  // its bytes go back to the loop while the call runs
  if (dynamic_cast<data::IOXNull*>(record) != nullptr) {
    util::LogMessage(util::kLogInfo, "Connection %d closed by the client", call.ConnectionId());
    call.EndAfterAnswer();
    return;
  }
  OnRequest(call, record);
}

void detail::ServerHost::OnHandshake(LoopCall& call, IOXType* hello) {
  const int32_t id = call.ConnectionId();
  data::IOXMap* helloMap = dynamic_cast<data::IOXMap*>(hello);
  if (helloMap == nullptr) {
    if (util::IsLogging(util::kLogWarn))
      util::LogMessage(util::kLogWarn, "Connection %d refused: Bad handshake: %@", id,
                       Shown(hello));
    call.EndAfterAnswer();
    return;
  }
  data::IOXString* clientId =
      dynamic_cast<data::IOXString*>(helloMap->Get(data::Literal("client-id")));
  call.SetHostState(clientId);
  if (util::IsLogging(util::kLogInfo)) {
    util::LogMessage(util::kLogInfo, "Connection %d opened (client %@)", id,
                     Shown(clientId != nullptr ? clientId : data::Literal("unknown")));
  }
  call.Answer(server_->handshake_.get());
}

// A record that cannot be decoded or exceeds the budget: the stream stands inside it, so the
// connection ends, after a kBadRequest answer when one can still be sent; the handshake's gets
// none.
void detail::ServerHost::OnBadRecord(LoopCall& call, const base::IOXException& exception) {
  const int32_t id = call.ConnectionId();
  if (!call.Handshaken()) {
    if (util::IsLogging(util::kLogWarn)) {
      util::LogMessage(util::kLogWarn, "Connection %d refused: Bad handshake: %@", id,
                       Shown(MessageOf(exception)));
    }
    call.EndAfterAnswer();
    return;
  }
  if (util::IsLogging(util::kLogWarn)) {
    util::LogMessage(util::kLogWarn, "Connection %d: bad record, closing: %@", id,
                     Shown(MessageOf(exception)));
  }
  call.LingerAfterAnswer();
  call.Answer(
      ErrorRecord(data::Literal("kBadRequest"),
                  data::Format(kAutoRelease, "Bad request: %@", Object(MessageOf(exception)))));
}

// A record that the memory budget refused: the connection ends after the refusal's answer.
void detail::ServerHost::RefuseForMemory(LoopCall& call, const NCException& refusal) {
  if (util::IsLogging(util::kLogWarn)) {
    util::LogMessage(util::kLogWarn, "Connection %d: request refused, closing: %@",
                     call.ConnectionId(), Shown(MessageOf(refusal)));
  }
  call.LingerAfterAnswer();
  call.Answer(ErrorRecord(refusal.GetReason(), MessageOf(refusal)));
}

namespace {

// The parts of a request, recognised by one comparison when they are the classes the decoder
// makes, instead of the walk of the class tree a general cast takes; anything else is cast.
template <class Target, class Made>
Target* AsKnown(IOXType* value) noexcept {
  if (value != nullptr && typeid(*value) == typeid(Made)) return static_cast<Made*>(value);
  return dynamic_cast<Target*>(value);
}

}  // namespace

void detail::ServerHost::OnRequest(LoopCall& call, IOXType* record) {
  const int32_t id = call.ConnectionId();
  // A request is a list of exactly a call name and a params map; anything else read whole is
  // answered with an error record, and the connection stays usable.
  data::IOXList* list = AsKnown<data::IOXList, data::MutableList>(record);
  data::IOXString* callName = nullptr;
  data::IOXMap* params = nullptr;
  if (list != nullptr && list->Count() == 2) {
    callName = AsKnown<data::IOXString, data::UTF16String>(list->Get(0));
    params = AsKnown<data::IOXMap, data::MutableMap>(list->Get(1));
  }
  if (callName == nullptr || params == nullptr) {
    data::IOXString* why = BadRequestText(record, callName);
    util::LogMessage(util::kLogWarn, "Connection %d: %@", id, Object(why));
    call.Answer(ErrorRecord(data::Literal("kBadRequest"), why));
    return;
  }

  const void* shownName = Shown(callName);
  const std::u16string key = detail::KeyOf(callName);
  NCHandler handler;  // none: an unknown call
  bool refused;
  {
    thread::OXSynchronized sync(server_);
    refused = shared_->state >= ServerState::kStopping;
    if (!refused) {
      const auto found = shared_->handlers.find(key);
      if (found != shared_->handlers.end()) handler = found->second;
    }
  }
  if (refused) {
    util::LogMessage(util::kLogInfo, "Connection %d: %@ refused (server stopping)", id, shownName);
    call.EndAfterAnswer();
    call.Answer(ErrorRecord(data::Literal("kServerStopping"), data::Literal("Server is stopping")));
    return;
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
  Call served(call, request, static_cast<data::IOXString*>(call.HostState()));
  if (!handler) {
    failed = true;
    response = ErrorRecord(data::Literal("kUnknownCall"),
                           data::Format(kAutoRelease, "Unknown call: %@", shownName));
  } else {
    try {
      response = detail::ResultRecord(handler(served));
    } catch (const NCException& exception) {
      failed = true;
      response = ErrorRecord(exception.GetReason(), MessageOf(exception));
    } catch (const base::OXAbort& exception) {
      if (util::IsLogging(util::kLogWarn)) {
        util::LogMessage(util::kLogWarn, "Connection %d: %@ abandoned: %@", id, shownName,
                         Shown(MessageOf(exception)));
      }
      call.EndAfterAnswer();
      return;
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
  if (call.IsCancelled() || served.Broken()) {
    if (server_->IsStopping()) {
      util::LogMessage(util::kLogWarn, "Connection %d: %@ cut (server stopping)", id, shownName);
    } else {
      util::LogMessage(util::kLogInfo, "Connection %d closed (the client went away during %@)", id,
                       shownName);
    }
    call.EndAfterAnswer();
    return;
  }

  // Counted before the answer leaves, so that a client that has its answer sees the count.
  shared_->callsServed.fetch_add(1, std::memory_order_relaxed);
  try {
    call.Answer(response);
  } catch (const base::IOXException& exception) {
    if (!detail::IsRefusal(exception)) throw;
    // The handler's results cannot be written; nothing has been sent.
    failed = true;
    response = ErrorRecord(data::Literal("kServerError"),
                           data::Format(kAutoRelease, "Bad results of %@: %@", shownName,
                                        Object(MessageOf(exception))));
    call.Answer(response);
  }
  if (failed && util::IsLogging(util::kLogInfo)) {
    data::IOXMap* payload = static_cast<data::IOXMap*>(response->Get(1));
    util::LogMessage(util::kLogInfo, "Connection %d: %@ -> error %@: %@", id, shownName,
                     Shown(payload->Get(data::Literal("errReason"))),
                     Shown(payload->Get(data::Literal("errWhy"))));
  } else if (!failed && util::IsLogging(util::kLogInfo)) {
    call.NoteAnswer(callName);  // logged once the answer is on its way (OnAnswered)
  }
}

void detail::ServerHost::OnAnswered(int32_t id, IOXType* note) noexcept {
  try {
    base::AutoReleaseScope pool;  // on the loop's thread, which has none of its own
    util::LogMessage(util::kLogInfo, "Connection %d: %@ -> result", id, Shown(note));
  } catch (...) {
    // No memory for the line: the call was answered all the same.
  }
}

}  // namespace oxcore::ncomm
