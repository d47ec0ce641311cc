// What the files of NCServer share. Not public.
//
//   server.cpp             lifecycle (create, start, stop requests), settings and the registry
//   server_connection.cpp  the protocol of one connection: its handshake, its requests and the
//                          dispatch of their calls, and the memory budget of their records
//   server_events.cpp      the log lines of connections coming, giving their slots and ending
//   server_stop.cpp        the stop sequence
//   server_records.cpp     the records the server sends, the texts it puts in them and its log,
//                          and the helpers below
// The connections themselves (their streams, slots and deadlines, the loops and the workers) are
// the serving core's (loop_server.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "oxcore/base/object.h"
#include "oxcore/ncomm/loop_server.h"
#include "oxcore/ncomm/server.h"

namespace oxcore {
namespace base {
class IOXException;
}
namespace data {
class IOXList;
class IOXMap;
}  // namespace data

namespace ncomm {
class NCException;
}

namespace ncomm::detail {

using Clock = std::chrono::steady_clock;

double SecondsUntil(Clock::time_point deadline) noexcept;
double SecondsSince(Clock::time_point start) noexcept;
Clock::time_point DeadlineAfter(double seconds) noexcept;

struct ServerShared;

enum class ServerState { kCreated, kStarting, kRunning, kStopping, kStopped };
const char* StateName(ServerState state) noexcept;
// Where a connection stood, in words for log lines ("idle", "opening", ...).
const char* PhaseName(SlotPhase phase) noexcept;

// The settings a connection is served with, taken when it is admitted.
struct Settings {
  double stopGrace = NCServer::kDefaultStopGrace;
  double handshakeTimeout = NCServer::kDefaultHandshakeTimeout;
  double idleTimeout = NCServer::kDefaultIdleTimeout;
  double readTimeout = NCServer::kDefaultReadTimeout;
  double recordTimeout = NCServer::kDefaultRecordTimeout;
  double evictionGrace = NCServer::kDefaultEvictionGrace;
  uint32_t recordBudget = NCServer::kDefaultRecordBudget;
  int32_t eventLoops = 0;  // 0: the default
  int32_t workers = 0;     // 0: the default

  ConnectionLimits Limits() const noexcept;
};

// NCServer as the serving core's host: what each record means, and the log of what happens to
// connections. Lives as long as the server.
class ServerHost final : public LoopServerHost {
 public:
  ServerHost(NCServer* server, ServerShared* shared) noexcept : server_(server), shared_(shared) {}

  // server_connection.cpp
  void OnRecord(LoopCall& call, const uint8_t* bytes, std::size_t size, bool handshake) override;
  void OnHandshake(LoopCall& call, IOXType* value) override;
  void OnRequest(LoopCall& call, IOXType* value) override;
  void OnBadRecord(LoopCall& call, const base::IOXException& failure) override;
  void OnAnswered(int32_t id, IOXType* note) noexcept override;

  // server_events.cpp
  void OnAdmitted(int32_t id, bool waiting) noexcept override;
  void OnEvicted(int32_t id, int32_t taker, SlotPhase phase, double seconds) noexcept override;
  void OnTurnedAway(int32_t taken, int32_t waiting) noexcept override;
  void OnClosed(int32_t id, const LoopClose& close) noexcept override;
  void OnShed(int64_t count) noexcept override;
  void OnAcceptFailed(const base::IOXException& failure) noexcept override;
  void OnCutting(int32_t running, double grace) noexcept override;

 private:
  void RefuseForMemory(LoopCall& call, const NCException& refusal);

  NCServer* server_;
  ServerShared* shared_;
};

struct ServerShared {
  ServerState state = ServerState::kCreated;  // monitor, like everything but the atomics
  std::atomic<bool> stopRequested{false};
  Settings settings;
  std::map<std::u16string, NCHandler> handlers;
  std::unique_ptr<ServerHost> host;
  std::unique_ptr<LoopServer> core;  // made by Start, kept until the server goes
  uint64_t memoryBudget = NCServer::kDefaultMemoryBudget;  // 0: none
  uint64_t memoryInUse = 0;                                // granted to records in flight
  int32_t memoryHolders = 0;                               // records holding a grant
  int32_t memoryWaiters = 0;                               // records waiting for one
  int32_t memoryHoldersWaiting = 0;  // those of them that hold a grant already
  std::atomic<int64_t> connectionsServed{0};
  std::atomic<int64_t> callsServed{0};
};

// --- records and texts (server_records.cpp) ------------------------------------------------

inline const void* Object(const IOXType* object) noexcept { return object; }

std::u16string KeyOf(const data::IOXString* name);

// For the log: the description of a value from a client as one line (control characters become
// blanks) of at most kShownLimit code units, so that a client can neither forge log lines nor
// have huge texts echoed. Autoreleased.
inline constexpr int32_t kShownLimit = 240;
const void* Shown(const IOXType* value);

data::IOXString* MessageOf(const base::IOXException& exception) noexcept;
// The text of a standard exception; bytes that are not UTF-8 are taken one unit per byte.
data::IOXString* TextOf(const char* text);
// The text of the exception being handled (call only inside a catch block): a library
// exception's message, a standard exception's what(), else "unknown exception". Needs no pool.
Ref<data::IOXString> CurrentFailureText() noexcept;

// For clients: `text` with every default description "<Class ADDRESS>" shortened to "<Class>",
// so that nothing sent tells a client where the server's objects live. Autoreleased.
data::IOXString* WithoutAddresses(data::IOXString* text);
// What a value is, in words ("a number", "a list of 3 elements", ...), for texts sent to clients:
// never its description, which may hold addresses. Autoreleased.
data::IOXString* KindOf(const IOXType* value);

// [1, {"errReason": reason, "errWhy": why}], both WithoutAddresses; autoreleased.
data::IOXList* ErrorRecord(data::IOXString* reason, data::IOXString* why);
// [0, results], autoreleased; null results are the empty map.
data::IOXList* ResultRecord(data::IOXMap* results);

// A refusal of the serializer (the value cannot be written) leaves the writer untouched.
bool IsRefusal(const base::IOXException& exception) noexcept;
// A failure of the stream itself (its end, a time-out, a system error, memory): the stream
// cannot carry an answer. Any other failure of reading is a record that cannot be accepted.
bool IsStreamFailure(const base::IOXException& exception) noexcept;

}  // namespace ncomm::detail
}  // namespace oxcore
