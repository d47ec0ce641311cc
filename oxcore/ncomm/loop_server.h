// The serving core of a remote-call server on event loops: connections accepted on a pipe name
// are handed to a few loops, each a LoopStream with its deadlines, and every record a client
// sends is answered on a bounded pool of workers, so that no handler, however slow, holds up a
// loop or another connection. What a handshake or a request means is the host's (the server's);
// the core keeps the slots, the phases and the deadlines. Not public.
//
// Slots: at most maxConnections are served at once. A newcomer that finds them taken gets the
// slot of the connection that has waited longest (still opening, or idle between calls) with no
// byte of a record buffered or arriving; the decision and a connection's move to receiving are
// made under one lock, so a connection is either evicted before its request arrives or serves
// it. When no connection can give its slot, the newcomer is closed at once.
//
// Threads: one accepting thread, the loops and the workers; nothing else, however many clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "oxcore/base/object.h"

namespace oxcore {
namespace base {
class IOXException;
}
namespace data {
class IOXString;
}
namespace io {
class PipeListener;
}

namespace ncomm::detail {

class LoopGroup;
class WorkerPool;
struct LoopClient;

struct LoopServerLimits {
  int32_t maxConnections = 16;
  int32_t loops = 0;    // 0: LoopGroup::DefaultLoops
  int32_t workers = 0;  // 0: WorkerPool::DefaultWorkers
  double handshakeTimeout = 10.0;  // from admission to the end of the handshake; 0: no limit
  double idleTimeout = 60.0;       // between calls
  double readTimeout = 10.0;       // each wait once a record has started, and each write
  uint32_t recordBudget = 16u * 1024u * 1024u;
};

// One record being answered, as the host sees it on its worker.
class LoopCall {
 public:
  int32_t ConnectionId() const noexcept;
  // Sends `record` to the client and waits until the system has taken it (at most the read
  // timeout): a broken or stalled stream raises io::OXTimeOut or io::OXEndOfFile, and the
  // connection ends. Refusals of the serializer pass on, the stream untouched.
  void Send(const IOXType* record);
  // Sends `record` as the answer, after everything sent before, once the host returns; the worker
  // does not wait for it (the loop writes it, bounded by the read timeout). Refusals of the
  // serializer pass on, nothing sent; a later Answer replaces an earlier one.
  void Answer(const IOXType* record);
  // True once the connection has ended (the client went, or the server is stopping).
  bool IsCancelled() const noexcept;
  // Ends the connection once this record is answered.
  void EndAfterAnswer() noexcept { endAfter_ = true; }

 private:
  friend struct LoopClient;
  explicit LoopCall(LoopClient& client) noexcept : client_(client) {}
  LoopClient& client_;
  bool endAfter_ = false;
};

class LoopServerHost {
 public:
  // The first record of a connection, decoded; answers it (Answer) or calls EndAfterAnswer.
  // Raising ends the connection.
  virtual void OnHandshake(LoopCall& call, IOXType* value) = 0;
  // A request, decoded (the closing record, null, ends the connection without a call): progress
  // goes out with Send, the result or error record with Answer. Raising ends the connection.
  virtual void OnRequest(LoopCall& call, IOXType* value) = 0;
  // A record that cannot be decoded or exceeds the budget: `failure` is what the decoder raised
  // (the core ends the connection after). May send an error record.
  virtual void OnBadRecord(LoopCall& call, const base::IOXException& failure) = 0;

 protected:
  ~LoopServerHost() = default;
};

class LoopServer {
 public:
  LoopServer(LoopServerHost& host, const LoopServerLimits& limits);
  ~LoopServer();  // Stop
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  // Creates the pipe and starts the loops, the workers and the accepting thread; failures pass on.
  void Start(data::IOXString* pipeName);
  // Stops accepting, ends every connection (calls running are told through IsCancelled and
  // their sends fail) and waits for every thread. Idempotent.
  void Stop() noexcept;

  int32_t ActiveConnections() const noexcept;
  int64_t ConnectionsServed() const noexcept { return served_.load(std::memory_order_relaxed); }
  int64_t Evicted() const noexcept { return evicted_.load(std::memory_order_relaxed); }
  int64_t Refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

  struct Shared;  // what the loops, the workers and the accepting thread share

 private:
  void Accept() noexcept;

  std::unique_ptr<Shared> shared_;
  Ref<io::PipeListener> listener_;
  std::thread acceptThread_;
  std::atomic<int64_t> served_{0};
  std::atomic<int64_t> evicted_{0};
  std::atomic<int64_t> refused_{0};
};

}  // namespace ncomm::detail
}  // namespace oxcore
