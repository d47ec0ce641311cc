// The client side of the remote-call protocol: NCService runs a request over a pooled connection,
// reads response records until a result or an error record arrives, reports progress records to
// a listener, and returns an NCResult or raises an NCException.
//
// Connections are opened lazily, at most maxConnections at once, and reused last in, first out;
// a connection retires after maxRequests calls (0 = no limit). An idle connection is checked
// before it is reused (Connection::IsIntact): one that its server has closed meanwhile is dropped
// and another taken or opened, so no request is sent on a connection known to be dead. A request
// is never sent twice. A service may be shared by threads: its monitor guards the pool (a
// connection is opened without it, one at a time, so that a slow server stalls only the threads
// that need a new connection), and each connection is used by one thread at a time. The
// connection handed back last waits in a slot of its own, the top of the pool, which a call
// takes and fills without the monitor while no thread waits for a connection.
#pragma once

#include <atomic>
#include <cstdint>

#include "oxcore/base/object.h"
#include "oxcore/thread/tls.h"

namespace oxcore {
namespace data {
class IOXMap;
class MutableList;
}  // namespace data

namespace thread {
class OXSynchronized;
}  // namespace thread
namespace ncomm {

class INCChannelFactory;
class INCRequest;
class INCResult;
class Connection;

// Receives the progress records of a call. Not counted; owned by the caller. OnProgress may throw
// base::OXAbort to abandon the call (its connection is then closed).
struct INCListener : IOXBase {
  // `taskName` is null when the record has none; a record without "progress" reports 0.
  virtual void OnProgress(INCRequest* request, data::IOXString* taskName, double progress) = 0;
};

class INCService : public IOXType {
 public:
  virtual INCResult* Execute(INCRequest* request, INCListener* listener) = 0;
  virtual INCResult* Execute(INCRequest* request) = 0;  // progress ignored
  virtual bool IsOpen() = 0;
  // Closes the pool and returns once every connection is closed; with `abort`, the channels of
  // calls still running are closed so that those calls fail at once.
  virtual void Dispose(bool abort) = 0;
};

class NCService final : public INCService {
 public:
  // Raises OXNullPtr, "maxConnections <= 0" or "maxRequests < 0". Opens nothing. Autoreleased.
  static NCService* Create(INCChannelFactory* factory, int32_t maxConnections, int32_t maxRequests);

  // The result is autoreleased in the caller's pool. Raises "NCService already disposed." after
  // Dispose, the transport's failures while opening, NCException for an error record,
  // "Bad response (%@): %@" and "Unknown response format: %@" for malformed records.
  INCResult* Execute(INCRequest* request, INCListener* listener) override;
  INCResult* Execute(INCRequest* request) override;
  bool IsOpen() override;
  void Dispose(bool abort) override;

  int32_t OpenCount();  // connections open now, idle or in use

 private:
  NCService(INCChannelFactory* factory, int32_t maxConnections, int32_t maxRequests,
            Ref<data::MutableList> idle, Ref<data::MutableList> all) noexcept;
  ~NCService() override;

  Ref<Connection> TakeConnection();
  Ref<Connection> OpenConnection(INCChannelFactory* factory);  // without the monitor
  void ReturnConnection(Connection* connection) noexcept;
  // Under the monitor: puts `displaced` (a reference handed over, taken out of the top slot) on
  // top of the idle list; a disposed service closes it instead.
  void KeepIdle(Connection* displaced) noexcept;
  void CloseTop() noexcept;  // under the monitor: closes the connection in the top slot, if any
  // Under the monitor: closes a connection taken out of the pool and forgets it.
  void Forget(Connection* connection) noexcept;
  int32_t IdleCount() const noexcept;  // under the monitor: the idle list and the top slot
  void OfferReturned(thread::OXSynchronized& sync) noexcept;  // under the monitor
  void OfferToTaker(thread::OXSynchronized& sync) noexcept;   // under the monitor
  INCResult* ReadResponse(INCRequest* request, INCListener* listener, Connection* connection);

  Ref<INCChannelFactory> factory_;  // null after Dispose
  int32_t maxConnections_;
  int32_t maxRequests_;
  int32_t openCount_ = 0;
  int32_t opening_ = 0;   // 1 while a connection is being opened, outside the monitor
  bool aborted_ = false;  // Dispose with abort has run
  Ref<data::MutableList> idleConnections_;  // null after Dispose
  Ref<data::MutableList> allConnections_;
  // Threads waiting in TakeConnection, and the notifications sent to them that no waiter has
  // taken yet: a connection handed back wakes a waiter only when no woken one is on its way to
  // it already (and, while other connections are in use, only when it is not the only idle one),
  // so that waiters do not wake in turn to find it taken. takers_ changes under the
  // monitor and is read without it: a connection put into the top slot while a taker registers
  // is seen by one of the two (both sides use sequentially consistent operations).
  std::atomic<int32_t> takers_{0};
  int32_t wakesOwed_ = 0;
  // The connection handed back last (one reference), idle like those of idleConnections_ and
  // above them; null when empty. Exchanged with or without the monitor.
  std::atomic<Connection*> top_{nullptr};
  std::atomic<bool> disposed_{false};  // set under the monitor by Dispose, read without it
};

// The keys of progress records, made at start-up.
data::IOXString* TaskNameKey() noexcept;  // "taskname"
data::IOXString* ProgressKey() noexcept;  // "progress"
void MakeProgressKeys() noexcept;

}  // namespace ncomm
}  // namespace oxcore
