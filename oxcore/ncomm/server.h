// The server side of the remote-call protocol: NCServer listens on a named pipe, carries its
// client connections on a few event loops and dispatches the requests by call name to the
// handlers registered with it, which run on a fixed pool of workers.
//
// One connection, as the server runs it:
//   1. the stream tag "OXNC" + 300 in each direction (the server sends first), then
//   2. the client's handshake value, which must be a map, and the server's answer
//      {"version": 300, "protocol": 300, "server-id": ServerId()}; both steps together must end
//      within the handshake timeout;
//   3. request records until the closing record (null): [call name, params map] -> progress
//      records [2, {...}] reported by the handler, then one result record [0, map] or error
//      record [1, {"errReason": ..., "errWhy": ...}]. Between calls a connection may wait at
//      most the idle timeout for its next record; once a record has started, and while an answer
//      is written, each wait may last at most the read timeout. A record may take at most the
//      record budget of bytes and of decoded memory, and must arrive whole within the record
//      timeout from its first byte, however its bytes trickle.
//      Error reasons of the server itself: "kUnknownCall", "kBadRequest" (also for a record that
//      cannot be decoded or exceeds the budget: the connection then ends), "kServerError",
//      "kServerStopping" (a request that arrives while the server stops; the connection then ends),
//      "kServerBusy" (a record whose decoded memory the server's memory budget could not grant
//      within its record timeout: the connection then ends).
// A broken stream (end of file, a time-out, a system error) ends that one connection; the others
// go on. Text that clients send reaches the log only as one shortened line; texts sent to clients
// never hold addresses.
//
// Slots: at most maxConnections clients are served at once. A client that comes when every slot
// is taken gets the slot of a connection between calls or still opening, with no request bytes
// arriving (a connection whose client has closed its end gives its slot back as soon as its loop
// sees the end): the one idle longest, but never one
// used (opened, or done with a call) within the eviction grace (default 100 ms): the newcomer
// waits for a slot instead (below), so that a pool of more connections than the limit takes turns
// at the slots instead of closing connections it is about to use. A connection whose request has
// begun to arrive, or that is inside a call, never gives its slot away. Eviction and a connection's
// move into a request are decided under one lock, so a connection either gives its slot before its
// request is read (its client sees the stream end and has nothing run) or serves the request and
// sends the answer; a connection that gives its slot is closed after what it has sent, so an answer
// its client has not read yet still reaches it. A newcomer that finds no slot is admitted to wait
// for one (at most as many wait as there are slots; beyond them it is refused): its handshake is
// answered, and any request it sends waits unread until the connection has a slot, at most the idle
// timeout, after which the connection is closed with nothing run. A client whose pool is larger
// than the limit so opens its connections at once and has its extra ones served as slots free. The
// client library checks a pooled connection before reusing it, so a connection closed while idle
// costs its client a new connection, not a failed call.
//
// Memory: the decoded records of all connections (requests being read, and those whose calls
// run) share the memory budget (default 256 MiB). Each record's first
// io::Serializer::kGrantStep bytes are its own; beyond them a record that the budget cannot
// grant waits for memory to be given back, within its record timeout, and is refused with
// "kServerBusy" when none comes or when every record that holds memory waits too.
// The bytes of records still arriving (a record is decoded once it is whole) take at most an
// eighth of the memory budget beyond a small block each (the budget read at Start), and one
// record beyond that, so that one always goes on: the others wait, unread, until a record's
// bytes are decoded. After a large
// record the memory the C heap keeps free is given back to the system, so that the budget bounds
// the resident memory too. After refusing a record (kBadRequest, kServerBusy) the server reads
// and drops what the client still sends for up to 2 s, until it pauses, so that a client that
// writes its whole request before it reads gets the answer instead of a broken pipe.
//
// Failures of the server's own making (no memory) end only the connection they concern or refuse
// only the client; the server goes on, and Stop always ends it.
//
// Threads: one accepting thread and a pool of the workers (SetWorkers) and one thread more per
// event loop (SetEventLoops), however many clients come; no connection has a thread of its own,
// and at most SetWorkers handlers run at once. A loop reads what each of its connections sends
// into a buffer taken when a record's first bytes arrive, and finds where the record ends from
// the type ids and lengths buffered (within the record budget, allocating nothing); only a whole
// record is decoded and handed to its handler, inside an autorelease pool of its own, on the
// thread that leads the loop (which then writes the answer itself), or on a worker for a record
// beyond its first buffer. A handler that keeps its thread more than about a millisecond loses
// the loop to another thread of the pool, so a slow or blocking handler holds up no loop and no
// other connection; when every worker is busy, whole requests wait in the order they came, their
// deadlines running. Progress and answers are written by the loops without blocking them; a
// client that does not read is ended by the read timeout. Every deadline is a timer of its
// connection's loop.
//
//   Ref<NCServer> server(NCServer::Create(Literal("\\\\.\\pipe\\name"), 8));
//   server->Register(Literal("Ping"), [](NCCall&) -> data::IOXMap* { return nullptr; });
//   server->Start();
//   while (!server->WaitForStopRequest(0.2)) { ... }
//   server->Stop();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "oxcore/base/object.h"

namespace oxcore {
namespace base {
class IOXException;
}
namespace data {
class IOXMap;
}

namespace ncomm {

class INCRequest;

namespace detail {
class ServerHost;
struct ServerShared;
struct Settings;
}  // namespace detail

// The call being served, as its handler sees it. Lives on the worker that runs the handler for
// the length of the handler; not to be kept or passed to other threads.
class NCCall {
 public:
  // The request: its call name and its params map (borrowed).
  virtual INCRequest* Request() const noexcept = 0;
  // The client-id of the connection's handshake, or null when the client sent none (borrowed).
  virtual data::IOXString* ClientId() const noexcept = 0;
  // Sends the progress record [2, {"taskname": taskName, "progress": progress}] at once, and
  // waits until the system has taken it (at most the read timeout); a null task name leaves the
  // entry out. A broken or stalled stream raises io::OXEndOfFile or io::OXTimeOut; the call's
  // answer is then not sent and the connection ends.
  virtual void ReportProgress(data::IOXString* taskName, double progress) = 0;
  // True once the call's connection has ended: the server gave up waiting for it while stopping,
  // or its client went. Its answer will not be sent; long handlers should return soon after.
  virtual bool IsCancelled() const noexcept = 0;

 protected:
  ~NCCall() = default;
};

// Answers one call. Returns the results map (borrowed or autoreleased; null answers an empty
// map) or raises: NCException becomes an error record with its reason and message; any other
// exception of the library's family or of the standard library an error record "kServerError"
// with its message; base::OXAbort abandons the call and closes the connection without an answer.
using NCHandler = std::function<data::IOXMap*(NCCall& call)>;

class NCServer final : public IOXType {
 public:
  // How long Stop lets calls that are running finish before it cuts their connections.
  static constexpr double kDefaultStopGrace = 5.0;
  static constexpr double kDefaultHandshakeTimeout = 10.0;
  static constexpr double kDefaultIdleTimeout = 60.0;
  static constexpr double kDefaultReadTimeout = 10.0;
  static constexpr uint32_t kDefaultRecordBudget = 16u * 1024u * 1024u;
  static constexpr double kDefaultRecordTimeout = 30.0;
  static constexpr double kDefaultEvictionGrace = 0.1;
  static constexpr uint64_t kDefaultMemoryBudget = uint64_t{256} * 1024u * 1024u;
  static constexpr int32_t kServerVersion = 300;

  // A server for `pipeName` serving at most `maxConnections` clients at once; listens on nothing
  // until Start. Raises OXNullPtr, OXIllegalArgument "maxConnections <= 0". Autoreleased.
  static NCServer* Create(data::IOXString* pipeName, int32_t maxConnections);

  // Adds the handler of `callName` (its Copy is kept). A null name or an empty handler raises
  // OXNullPtr; a name registered already OXIllegalArgument "Call '%@' already registered".
  // Allowed at any time, also while the server runs.
  void Register(data::IOXString* callName, NCHandler handler);

  // Creates the pipe and starts accepting clients. The listener's failures pass on (a pipe that a
  // live server already serves raises io::OXFileExists). Starting twice, or after Stop, raises
  // OXIllegalState.
  void Start();

  // Asks the owner of the server to stop it: only sets the request and wakes
  // WaitForStopRequest. Safe from handlers and from any thread.
  void RequestStop() noexcept;
  bool IsStopRequested() const noexcept;
  // Waits at most `seconds` (0: without limit; negative raises OXIllegalArgument "timeout < 0")
  // for RequestStop; true when it has been requested.
  bool WaitForStopRequest(double seconds);

  // Stops accepting, lets running calls finish for at most the stop grace, then closes every
  // connection (cutting calls still running), waits for the server's threads to end and closes
  // the pipe. Returns once every handler has returned. Idempotent; also fine before Start.
  // Raises OXIllegalState when called from a handler (handlers use RequestStop).
  void Stop();

  // Settings, taking effect for what starts after them (a connection keeps those it was admitted
  // with). Negative or NaN times raise OXIllegalArgument "timeout < 0"; 0 means no limit.
  // - handshake timeout: the time from admission to the end of the handshake;
  // - idle timeout: how long a connection may wait between calls for its next record;
  // - read timeout: how long each wait may last once a record has started, and while an answer
  //   or a progress record is written;
  // - record timeout: the time from a record's first byte to its last;
  // - eviction grace: how recently used a connection keeps its slot from a newcomer that can wait;
  // - record budget: the bytes one record may take on the stream, and the memory its decoding
  //   may allocate (0: only the serializer's own limits);
  // - memory budget: the decoded memory of all records in flight (0: no limit). Unlike the others
  //   it is the server's, and counts for grants from then on.
  void SetStopGrace(double seconds);
  void SetHandshakeTimeout(double seconds);
  void SetIdleTimeout(double seconds);
  void SetReadTimeout(double seconds);
  void SetRecordTimeout(double seconds);
  void SetEvictionGrace(double seconds);
  void SetRecordBudget(uint32_t bytes);
  void SetMemoryBudget(uint64_t bytes);
  // Read by Start: the event loops that carry the connections (default: one per processor the
  // process may run on, at most 4) and the workers that run the handlers (default: twice the
  // processors, at least 4). 0 restores the default; a negative count raises
  // OXIllegalArgument "loops < 0" or "workers < 0". The getters give what Start uses.
  void SetEventLoops(int32_t loops);
  void SetWorkers(int32_t workers);
  int32_t GetEventLoops() const noexcept;
  int32_t GetWorkers() const noexcept;
  double GetStopGrace() const noexcept;
  double GetHandshakeTimeout() const noexcept;
  double GetIdleTimeout() const noexcept;
  double GetReadTimeout() const noexcept;
  double GetRecordTimeout() const noexcept;
  double GetEvictionGrace() const noexcept;
  uint32_t GetRecordBudget() const noexcept;
  uint64_t GetMemoryBudget() const noexcept;
  // The decoded memory granted to records in flight at this moment (beyond their own first step).
  uint64_t MemoryInUse() const noexcept;

  // Connections accepted for service (refused ones not counted); calls answered with a result or
  // an error record (counted as the answer is sent; malformed requests not counted); connections
  // open at this moment (ones whose slot went to a newer client counted until they have closed).
  int64_t ConnectionsServed() const noexcept;
  int64_t CallsServed() const noexcept;
  int32_t ActiveConnections() const noexcept;
  int32_t MaxConnections() const noexcept { return maxConnections_; }
  bool IsRunning() const noexcept;

  // "<program file name>-<pid>", sent as "server-id" in the handshake (borrowed).
  data::IOXString* ServerId() const noexcept { return serverId_.get(); }
  data::IOXString* GetPipeName() const noexcept { return pipeName_.get(); }  // borrowed

  // "<%& %#p> { pipe = %@, state = %s, connections = %d }"
  void Describe(data::IOXStringAppender& out) const override;

 private:
  friend class detail::ServerHost;  // answers the handshake with handshake_

  NCServer(data::IOXString* pipeName, int32_t maxConnections, data::IOXString* serverId,
           data::IOXMap* handshake);
  ~NCServer() override;  // stops

  bool IsStopping() const noexcept;
  void SetTimeSetting(double detail::Settings::*field, double seconds);
  void SetCountSetting(int32_t detail::Settings::*field, int32_t count, const char* what);
  void ApplySettings() noexcept;  // under the monitor: to connections admitted from now on

  Ref<data::IOXString> pipeName_;
  Ref<data::IOXString> serverId_;
  Ref<data::IOXMap> handshake_;  // the server's handshake answer
  int32_t maxConnections_;
  std::unique_ptr<detail::ServerShared> shared_;  // everything the threads share
};

}  // namespace ncomm
}  // namespace oxcore
