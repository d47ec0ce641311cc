#include "oxcore/ncomm/service.h"

#include <atomic>
#include <typeinfo>
#include <utility>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/channel.h"
#include "oxcore/io/serializer.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/thread/monitor.h"

namespace oxcore::ncomm {

namespace {

constexpr int32_t kConnectionBufferSize = 8192;
// The longest a thread waiting for a connection sleeps before it looks again: what a connection
// that was handed back without waking anybody may stay idle at most.
constexpr double kTakerRound = 0.01;

std::atomic<data::IOXString*> gTaskNameKey{nullptr};
std::atomic<data::IOXString*> gProgressKey{nullptr};

// Cast for the values a call handles every time: an object of exactly the class `Made` (what the
// deserializer and the service make) is known by its type alone, which spares the walk through the
// class tree that a general cast takes; anything else is cast as usual.
template <class Target, class Made>
Target* CastKnown(IOXType* value) {
  if (value != nullptr && typeid(*value) == typeid(Made)) return static_cast<Made*>(value);
  return Cast<Target>(value);
}

struct NullListener final : INCListener {
  void OnProgress(INCRequest*, data::IOXString*, double) override {}
};

[[noreturn]] void RaiseRemoteError(data::IOXMap* payload) {
  IOXType* reasonValue = payload->Get(data::Literal("errReason"));
  IOXType* whyValue = payload->Get(data::Literal("errWhy"));
  data::IOXString* reason =
      reasonValue != nullptr ? Cast<data::IOXString>(reasonValue) : data::Literal("kUnknown");
  data::IOXString* why =
      whyValue != nullptr ? Cast<data::IOXString>(whyValue) : data::EmptyString();
  throw NCException(reason, why);
}

void ReportProgress(INCRequest* request, INCListener* listener, data::IOXMap* payload) {
  data::IOXString* taskName = Cast<data::IOXString>(payload->Get(TaskNameKey()));
  IOXType* progressValue = payload->Get(ProgressKey());
  double progress =
      progressValue != nullptr ? Cast<data::IOXNumber>(progressValue)->DoubleValue() : 0.0;
  listener->OnProgress(request, taskName, progress);
}

}  // namespace

void MakeProgressKeys() noexcept {
  gTaskNameKey.store(data::Literal("taskname"), std::memory_order_release);
  gProgressKey.store(data::Literal("progress"), std::memory_order_release);
}

namespace {

// The keys are made during static initialization, where they are used; the accessors still make
// them on first use for a static initializer elsewhere that runs earlier.
[[maybe_unused]] const bool gProgressKeysMade = (MakeProgressKeys(), true);

}  // namespace

data::IOXString* TaskNameKey() noexcept {
  data::IOXString* key = gTaskNameKey.load(std::memory_order_acquire);
  if (key == nullptr) {
    MakeProgressKeys();
    key = gTaskNameKey.load(std::memory_order_acquire);
  }
  return key;
}

data::IOXString* ProgressKey() noexcept {
  data::IOXString* key = gProgressKey.load(std::memory_order_acquire);
  if (key == nullptr) {
    MakeProgressKeys();
    key = gProgressKey.load(std::memory_order_acquire);
  }
  return key;
}

NCService* NCService::Create(INCChannelFactory* factory, int32_t maxConnections,
                             int32_t maxRequests) {
  if (factory == nullptr) base::ThrowNullPtr();
  if (maxConnections <= 0) base::ThrowIllegalArgument("maxConnections <= 0");
  if (maxRequests < 0) base::ThrowIllegalArgument("maxRequests < 0");
  Ref<data::MutableList> idle = Ref<data::MutableList>::Adopt(data::NewMutableList(maxConnections));
  Ref<data::MutableList> all = Ref<data::MutableList>::Adopt(data::NewMutableList(maxConnections));
  return AutoRelease(
      new NCService(factory, maxConnections, maxRequests, std::move(idle), std::move(all)));
}

NCService::NCService(INCChannelFactory* factory, int32_t maxConnections, int32_t maxRequests,
                     Ref<data::MutableList> idle, Ref<data::MutableList> all) noexcept
    : factory_(factory),
      maxConnections_(maxConnections),
      maxRequests_(maxRequests),
      idleConnections_(std::move(idle)),
      allConnections_(std::move(all)) {}

// Closes nothing: connections that only the lists (or the top slot) still hold go with them, their
// channels closed by the channels' own destructors, without a closing record.
NCService::~NCService() { Release(top_.exchange(nullptr, std::memory_order_acquire)); }

INCResult* NCService::Execute(INCRequest* request) {
  NullListener listener;
  return Execute(request, &listener);
}

INCResult* NCService::Execute(INCRequest* request, INCListener* listener) {
  if (request == nullptr) base::ThrowNullPtr();
  const Ref<Connection> connection = TakeConnection();
  if (connection->CountRequest() >= connection->MaxRequests() && connection->MaxRequests() > 0) {
    connection->ClearReusable();  // this call still runs on it; it closes when handed back
  }
  // Hands the connection back on every way out, before its reference goes; ReturnConnection
  // raises nothing, so this may run while an exception is in flight.
  struct Return {
    NCService* service;
    Connection* connection;
    ~Return() { service->ReturnConnection(connection); }
  } handBack{this, connection.get()};
  connection->SetTimeout(request->GetTimeout());
  // A request of the library's own class that nobody gave params sends the shared empty map
  // rather than making its own.
  IOXType* params = typeid(*request) == typeid(NCRequest)
                        ? static_cast<NCRequest*>(request)->ParamsToSend()
                        : request->GetParams();
  IOXType* elements[2] = {request->GetCall(), params};
  {
    // Gone once it is written: the record is no part of what the call leaves in the pool.
    const Ref<data::List> record = Ref<data::List>::Adopt(data::NewList(2, elements));
    connection->Send(record.get());
  }
  // Each record, and whatever handling it made, goes with a pool of its own, so that a call that
  // receives any number of progress records holds one at a time; the result is kept across its
  // pool's end and handed to the caller's.
  Ref<INCResult> result;
  while (!result) {
    base::AutoReleaseScope recordPool;
    result = ReadResponse(request, listener, connection.get());
  }
  return AutoRelease(result.Detach());
}

Ref<Connection> NCService::TakeConnection() {
  for (;;) {
    Ref<Connection> connection;
    Ref<INCChannelFactory> factory;
    // The connection handed back last is taken without the monitor; a service disposed
    // meanwhile closes it on the way back.
    if (Connection* top = top_.exchange(nullptr, std::memory_order_seq_cst)) {
      connection = Ref<Connection>::Adopt(top);
      if (disposed_.load(std::memory_order_seq_cst)) {
        ReturnConnection(top);
        base::ThrowIllegalState("NCService already disposed.");
      }
    } else {
      thread::OXSynchronized sync(this);
      for (;;) {
        if (!idleConnections_) base::ThrowIllegalState("NCService already disposed.");
        if (Connection* slot = top_.exchange(nullptr, std::memory_order_seq_cst)) {
          connection = Ref<Connection>::Adopt(slot);
          break;
        }
        const int32_t idle = idleConnections_->Count();
        if (idle > 0) {
          const uint32_t last = static_cast<uint32_t>(idle - 1);
          connection = CastKnown<Connection, Connection>(idleConnections_->Get(last));
          idleConnections_->RemoveRange(last, 1);
          break;
        }
        // One opening at a time, as the server sees it from a client that opens in turn.
        if (opening_ == 0 && openCount_ < maxConnections_) {
          factory = factory_;
          ++opening_;
          break;
        }
        takers_.fetch_add(1, std::memory_order_seq_cst);
        // Registered as a taker first: a connection put into the top slot before this look is
        // seen here; one put after it finds the taker and wakes it through the monitor.
        if (Connection* slot = top_.exchange(nullptr, std::memory_order_seq_cst)) {
          takers_.fetch_sub(1, std::memory_order_seq_cst);
          connection = Ref<Connection>::Adopt(slot);
          break;
        }
        const bool woken = sync.WaitFor(kTakerRound);
        takers_.fetch_sub(1, std::memory_order_seq_cst);
        if (woken && wakesOwed_ > 0) --wakesOwed_;
      }
    }
    if (factory) return OpenConnection(factory.get());
    // Checked outside the monitor (the check asks the system; the connection is this call's now).
    if (connection->IsIntact()) return connection;
    // Its server closed it while it was idle (or sent what nobody asked for): a request sent on
    // it would be lost, so it is dropped before any is, and another one is taken.
    thread::OXSynchronized sync(this);
    Forget(connection.get());
  }
}

void NCService::Forget(Connection* connection) noexcept {
  connection->Close();
  allConnections_->RemoveValue(connection);
  --openCount_;
}

// Opened outside the monitor, so that the other threads of the service take and hand back
// connections meanwhile; the slot was taken under it (opening_), which keeps the limit and lets
// no other thread open until this opening is over.
Ref<Connection> NCService::OpenConnection(INCChannelFactory* factory) {
  Ref<Connection> connection;
  try {
    io::IOXTimeoutChannel* channel = factory->CreateChannel();
    channel->SetTimeout(kPipeTimeout);
    io::BufferedReader* reader = io::BufferedReader::Create(channel, kConnectionBufferSize);
    io::BufferedWriter* writer = io::BufferedWriter::Create(channel, kConnectionBufferSize);
    io::Serializer* serializer = OpenStream(reader, writer);
    data::IOXMap* reply = Handshake(serializer, MakeHandshakeMap());
    connection = Connection::Create(channel, serializer, reply, maxRequests_);
    thread::OXSynchronized sync(this);
    --opening_;
    try {
      allConnections_->Add(connection.get());
    } catch (...) {
      OfferToTaker(sync);
      throw;
    }
    ++openCount_;
    OfferToTaker(sync);  // the next opening may start
    // Dispose with abort ran meanwhile: the call fails on this connection as on every other.
    if (aborted_) {
      connection->ClearReusable();
      if (io::IOXTimeoutChannel* opened = connection->Channel()) opened->Close();
    }
    return connection;
  } catch (...) {
    if (!connection) {
      thread::OXSynchronized sync(this);
      --opening_;
      OfferToTaker(sync);
    }
    throw;
  }
}

void NCService::ReturnConnection(Connection* connection) noexcept {
  if (connection->IsReusable() && takers_.load(std::memory_order_seq_cst) == 0 &&
      !disposed_.load(std::memory_order_seq_cst)) {
    // Into the top slot without the monitor; a taker that registered meanwhile, a displaced
    // connection or a Dispose that began meanwhile take the monitor's way below.
    Connection* displaced = top_.exchange(Retain(connection), std::memory_order_seq_cst);
    if (displaced == nullptr && takers_.load(std::memory_order_seq_cst) == 0 &&
        !disposed_.load(std::memory_order_seq_cst))
      return;
    thread::OXSynchronized sync(this);
    if (displaced != nullptr) KeepIdle(displaced);
    if (!idleConnections_) CloseTop();
    OfferReturned(sync);
    return;
  }
  thread::OXSynchronized sync(this);
  if (idleConnections_ && connection->IsReusable() && openCount_ <= maxConnections_) {
    Connection* displaced = top_.exchange(Retain(connection), std::memory_order_seq_cst);
    if (displaced != nullptr) KeepIdle(displaced);
  } else {
    Forget(connection);
  }
  OfferReturned(sync);
}

void NCService::KeepIdle(Connection* displaced) noexcept {
  bool pooled = false;
  if (idleConnections_) {
    try {
      idleConnections_->Add(displaced);
      pooled = true;
    } catch (...) {
      // No room to keep it idle: close it instead, which keeps the counts consistent.
    }
  }
  if (!pooled) Forget(displaced);
  Release(displaced);
}

void NCService::CloseTop() noexcept {
  if (Connection* top = top_.exchange(nullptr, std::memory_order_seq_cst)) {
    Forget(top);
    Release(top);
  }
}

int32_t NCService::IdleCount() const noexcept {
  return (idleConnections_ ? idleConnections_->Count() : 0) +
         (top_.load(std::memory_order_seq_cst) != nullptr ? 1 : 0);
}

// A connection handed back while others are still in use wakes no waiter when it is the only idle
// one: the thread that handed it back usually takes it again at once, and a waiter woken for it
// would find it gone. When it does stay idle, the next hand-back finds two idle and wakes a
// waiter, and a waiter's own round ends within kTakerRound anyway.
void NCService::OfferReturned(thread::OXSynchronized& sync) noexcept {
  const int32_t idle = IdleCount();
  if (idleConnections_ && idle == 1 && openCount_ > idle) return;
  OfferToTaker(sync);
}

// One waiter more for each connection a waiter could take or open, while none is on its way to
// it. (A disposed service wakes its waiters itself, all at once.)
void NCService::OfferToTaker(thread::OXSynchronized& sync) noexcept {
  const int32_t usable = IdleCount() + (opening_ == 0 ? maxConnections_ - openCount_ : 0);
  if (wakesOwed_ < takers_.load(std::memory_order_seq_cst) && wakesOwed_ < usable) {
    sync.Notify();
    ++wakesOwed_;
  }
}

INCResult* NCService::ReadResponse(INCRequest* request, INCListener* listener,
                                   Connection* connection) {
  IOXType* record = connection->Receive();
  try {
    data::IOXList* list = CastKnown<data::IOXList, data::MutableList>(record);
    if (list == nullptr) base::ThrowBadCast(typeid(data::IOXList), record);
    data::IOXNumber* kind = CastKnown<data::IOXNumber, data::Int>(list->Get(0));
    data::IOXMap* payload = CastKnown<data::IOXMap, data::MutableMap>(list->Get(1));
    switch (kind->IntValue()) {
      case kResponseResult:
        return NCResult::Create(request->GetCall(), payload);
      case kResponseError:
        RaiseRemoteError(payload);
      case kResponseProgress:
        ReportProgress(request, listener, payload);
        return nullptr;
      default:
        base::ThrowException("Unknown response format: %@", static_cast<const void*>(record));
    }
  } catch (const base::OXBadCast& badCast) {
    // The record was read whole, so the connection stays usable.
    base::ThrowException("Bad response (%@): %@", static_cast<const void*>(badCast.Message()),
                         static_cast<const void*>(record));
  } catch (const base::OXAbort&) {
    connection->ClearReusable();
    if (io::IOXTimeoutChannel* channel = connection->Channel()) channel->Close();
    throw;
  }
}

bool NCService::IsOpen() {
  thread::OXSynchronized sync(this);
  return static_cast<bool>(idleConnections_);
}

int32_t NCService::OpenCount() {
  thread::OXSynchronized sync(this);
  return openCount_;
}

void NCService::Dispose(bool abort) {
  thread::OXSynchronized sync(this);
  if (idleConnections_) {
    disposed_.store(true, std::memory_order_seq_cst);
    int32_t idle = idleConnections_->Count();
    for (int32_t i = 0; i < idle; ++i) {
      Connection* connection = Cast<Connection>(idleConnections_->Get(static_cast<uint32_t>(i)));
      Forget(connection);
    }
    // Released at once, not autoreleased: Dispose may run where no pool drains soon.
    idleConnections_.Clear();
    factory_.Clear();
    CloseTop();  // the top of the pool, last
  }
  if (abort) {
    aborted_ = true;
    int32_t busy = allConnections_->Count();
    for (int32_t i = 0; i < busy; ++i) {
      Connection* connection = Cast<Connection>(allConnections_->Get(static_cast<uint32_t>(i)));
      if (connection == nullptr) continue;  // the list holds no nulls; stated for the optimizer
      connection->ClearReusable();
      if (io::IOXTimeoutChannel* channel = connection->Channel()) channel->Close();
    }
  }
  while (openCount_ + opening_ > 0) {
    sync.NotifyAll();
    sync.WaitFor(0.001);
    CloseTop();  // a connection put into the top slot as Dispose began
  }
}

}  // namespace oxcore::ncomm
