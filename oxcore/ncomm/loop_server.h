// The serving core of a remote-call server on event loops: connections accepted on a pipe name
// are handed to a few loops, each a LoopStream with its deadlines, and every record a client
// sends is answered on a bounded pool of workers, so that no handler, however slow, holds up a
// loop or another connection. What a handshake or a request means is the host's (the server's);
// the core keeps the slots, the phases and the deadlines. Not public.
//
// Slots: at most maxConnections are served at once. A newcomer that finds them taken gets the
// slot of the connection that has waited longest (still opening, or idle between calls) with no
// byte of a record buffered or arriving, provided that one has waited out the eviction grace;
// the decision and a connection's move to receiving are made under one lock, so a connection is
// either evicted before its request arrives or serves it. When no connection can give its slot,
// the newcomer waits for one (at most maxWaiting do: its handshake is answered, its requests stay
// unread until it has a slot, at most the idle timeout); beyond them it is closed at once.
// An evicted connection is closed after what it has sent.
//
// Deadlines, each kept in the loop's timer heap: the handshake (from admission), the idle wait
// between calls, each wait once a record has started (read timeout) and the whole record (record
// timeout, from its first byte), and the write of what the server sends (read timeout).
//
// Threads: one accepting thread and the pool (WorkerPool): the workers and one thread more per
// loop; nothing else, however many clients. Each loop is led by one of the pool's threads at a
// time, which runs the calls a round of its loop completes itself, each within a permit of the
// pool, and takes the loop back after; a call that keeps it past the pool's watch loses the loop
// to another thread. No system call and no host callback runs under the lock of the slots.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "oxcore/base/object.h"
#include "oxcore/ncomm/connection_slots.h"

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

class DescriptorReserve;
class LoopGroup;
class WorkerPool;
struct LoopClient;

// The waits and the budget of one connection, taken when it is admitted. Times in seconds; 0: no
// limit.
struct ConnectionLimits {
  double handshakeTimeout = 10.0;  // from admission to the end of the handshake
  double idleTimeout = 60.0;       // between calls, and for a slot to free
  double readTimeout = 10.0;       // each wait once a record has started, and each write
  double recordTimeout = 0.0;      // from a record's first byte to its last
  double evictionGrace = 0.0;      // how recently used a connection keeps its slot
  uint32_t recordBudget = 16u * 1024u * 1024u;
};

struct LoopServerLimits : ConnectionLimits {
  int32_t maxConnections = 16;
  int32_t maxWaiting = 0;        // newcomers that may wait for a slot
  int32_t loops = 0;             // 0: LoopGroup::DefaultLoops
  int32_t workers = 0;           // 0: WorkerPool::DefaultWorkers
  int32_t pendingInstances = 0;  // 0: io::PipeListener::kMaxPendingInstances
  // The bytes that records arriving at once may hold in their buffers beyond the first blocks,
  // on all loops together (0: no bound); beyond it a record waits, unread, for room (the wait
  // does not count as its client's pause; its record timeout runs on), except the one record
  // that goes on beyond it.
  uint64_t wireBudget = 0;
};

// How a connection ended, for the host's log.
struct LoopClose {
  enum Reason {
    kPeerEnd,        // the client closed its end
    kSystemError,    // a transfer failed (`error`)
    kBadTag,         // the client's stream tag is not the protocol's
    kHandshakeTime,  // the handshake did not end within its deadline
    kIdleTime,       // no record came within the idle timeout
    kStalled,        // a record's bytes paused for the read timeout
    kRecordTime,     // a record did not arrive whole within the record timeout
    kWriteTime,      // what the server sent was not taken within the read timeout
    kEvicted,        // the slot went to a newer client
    kStopping,       // the server stops
    kNoSlot,         // no slot freed within the idle timeout
    kOutOfMemory,    // the server had no memory for the connection
    kHost,           // the host ended it (EndAfterAnswer, raising)
  };
  Reason reason = kHost;
  SlotPhase phase = SlotPhase::kOpening;  // where the connection stood (kCalling: answering)
  int32_t error = 0;
  const ConnectionLimits* limits = nullptr;
  const uint8_t* peerTag = nullptr;  // kBadTag: what the client sent of its tag
  std::size_t peerTagSize = 0;
};

// One record being answered, as the host sees it on the thread that runs its handler.
class LoopCall {
 public:
  int32_t ConnectionId() const noexcept;
  const ConnectionLimits& Limits() const noexcept;
  // Whether the connection's handshake has been answered (this record is a request).
  bool Handshaken() const noexcept;
  // Tells the loop that the record's bytes are decoded and needed no more (OnRecord calls it
  // once it has decoded them), so that a long call holds no buffer grown beyond its first block
  // (a record within one block is given back with the call's end).
  void RecordDecoded() noexcept;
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
  // What the host keeps with the connection from one record to the next (borrowed; null at
  // first). Released with the connection.
  IOXType* HostState() const noexcept;
  void SetHostState(IOXType* state) noexcept;
  // A note of the host's (retained), handed to OnAnswered once the answer has gone to the
  // stream: what the host would tell of the call, told without holding the answer up.
  void NoteAnswer(IOXType* note) noexcept;
  // Ends the connection once this record is answered.
  void EndAfterAnswer() noexcept { endAfter_ = true; }
  // Once the answer is out, reads and drops what the client still sends until it pauses for
  // kLingerQuiet or kLingerMost has passed, then ends the connection: a client that writes a
  // whole refused record before it reads gets the refusal, not a broken pipe.
  void LingerAfterAnswer() noexcept { endAfter_ = linger_ = true; }
  static constexpr double kLingerQuiet = 0.1;
  static constexpr double kLingerMost = 2.0;

 private:
  friend struct LoopClient;
  explicit LoopCall(LoopClient& client) noexcept : client_(client) {}
  LoopClient& client_;
  bool endAfter_ = false;
  bool linger_ = false;
  bool decoded_ = false;
};

class LoopServerHost {
 public:
  // A whole record, on a thread of the pool: `handshake` for a connection's first. The default
  // decodes it (within the record budget) and calls OnHandshake, OnRequest or OnBadRecord; the
  // closing record (null) ends the connection without a call. Raising ends the connection.
  virtual void OnRecord(LoopCall& call, const uint8_t* bytes, std::size_t size, bool handshake);
  // The first record of a connection, decoded; answers it (Answer) or calls EndAfterAnswer.
  virtual void OnHandshake(LoopCall& call, IOXType* value) = 0;
  // A request, decoded: progress goes out with Send, the result or error record with Answer.
  virtual void OnRequest(LoopCall& call, IOXType* value) = 0;
  // A record that cannot be decoded or exceeds the budget: `failure` is what the decoder raised
  // (the core ends the connection after). May send an error record.
  virtual void OnBadRecord(LoopCall& call, const base::IOXException& failure) = 0;

  // The answer of the call that left `note` (NoteAnswer) has been handed to the stream, or the
  // connection ended first; on the loop's thread, after the answer, for the host's log.
  virtual void OnAnswered(int32_t id, IOXType* note) noexcept { (void)id, (void)note; }

  // What happened to connections, for the host's log; none of them under a lock of the core.
  // A client admitted (its id), waiting for a slot or not.
  virtual void OnAdmitted(int32_t id, bool waiting) noexcept { (void)id, (void)waiting; }
  // The slot of `id` (in `phase` for `seconds`) went to `taker`.
  virtual void OnEvicted(int32_t id, int32_t taker, SlotPhase phase, double seconds) noexcept {
    (void)id, (void)taker, (void)phase, (void)seconds;
  }
  // A newcomer closed at once: `taken` slots and `waiting` newcomers waiting for one.
  virtual void OnTurnedAway(int32_t taken, int32_t waiting) noexcept { (void)taken, (void)waiting; }
  // A connection ended (not reported for kHost, nor after a linger).
  virtual void OnClosed(int32_t id, const LoopClose& close) noexcept { (void)id, (void)close; }
  // Newcomers were closed at once for want of a descriptor: `count` since the last report (at
  // most one a second).
  virtual void OnShed(int64_t count) noexcept { (void)count; }
  // Accepting failed otherwise (the accepting thread pauses 0.1 s, then accepts again).
  virtual void OnAcceptFailed(const base::IOXException& failure) noexcept { (void)failure; }
  // Stop gave up waiting for `running` calls after its grace and cuts them now.
  virtual void OnCutting(int32_t running, double grace) noexcept { (void)running, (void)grace; }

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
  // The limits of connections admitted from now on.
  void SetConnectionLimits(const ConnectionLimits& limits) noexcept;
  // Stops accepting and ends every connection outside a call; calls that run get `grace` seconds
  // (0: none) to answer, then their connections end too (IsCancelled, their sends fail). Returns
  // once every handler has returned and every thread has ended. Idempotent.
  void Stop(double grace = 0.0) noexcept;

  int32_t ActiveConnections() const noexcept;
  int64_t ConnectionsServed() const noexcept { return served_.load(std::memory_order_relaxed); }
  int64_t Evicted() const noexcept { return evicted_.load(std::memory_order_relaxed); }
  int64_t Refused() const noexcept { return refused_.load(std::memory_order_relaxed); }
  // Whether the calling thread is one of this server's (a loop, a worker, the accepting one).
  bool OnOwnThread() const noexcept;

  struct Shared;  // what the loops, the workers and the accepting thread share

 private:
  void Accept() noexcept;
  bool AcceptOne();  // false once the listener has stopped
  void Shed(DescriptorReserve& reserve) noexcept;
  void NoteShed() noexcept;  // tells the host at most once a second

  static constexpr double kShedWait = 0.01;          // for the newcomer that found no descriptor
  static constexpr double kShedReportSeconds = 1.0;  // at most one OnShed so often

  std::unique_ptr<Shared> shared_;
  Ref<io::PipeListener> listener_;
  std::thread acceptThread_;
  std::atomic<int64_t> served_{0};
  std::atomic<int64_t> evicted_{0};
  std::atomic<int64_t> refused_{0};
  int64_t shed_ = 0;  // the accepting thread's: newcomers shed since the last OnShed
  std::chrono::steady_clock::time_point lastShedReport_{};
};

}  // namespace ncomm::detail
}  // namespace oxcore
