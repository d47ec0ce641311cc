// What the files of NCServer share. Not public.
//
//   server.cpp             lifecycle (create, start, stop requests), settings and the registry
//   server_admission.cpp   accepting: slots, eviction of idle connections, refusal
//   server_connection.cpp  one connection's protocol loop and the dispatch of its calls
//   server_stop.cpp        the stop sequence
//   server_records.cpp     the records the server sends, the texts it puts in them and its log,
//                          and the helpers below
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "oxcore/base/object.h"
#include "oxcore/ncomm/server.h"
#include "oxcore/ncomm/server_interrupt.h"

namespace oxcore {
namespace base {
class IOXException;
}
namespace data {
class IOXList;
class IOXMap;
}  // namespace data
namespace io {
class IOXNamedPipe;
class PipeListener;
}  // namespace io

namespace ncomm::detail {

using Clock = std::chrono::steady_clock;

double SecondsUntil(Clock::time_point deadline) noexcept;
double SecondsSince(Clock::time_point start) noexcept;
Clock::time_point DeadlineAfter(double seconds) noexcept;

struct ServerShared;

enum class ServerState { kCreated, kStarting, kRunning, kStopping, kStopped };
const char* StateName(ServerState state) noexcept;

// Where a connection stands. Admission takes the slot of an opening or idle connection first, of
// a receiving one only when there is none of those, and never of one in a call.
enum class Phase {
  kOpening,    // stream tag and handshake, within the handshake deadline
  kIdle,       // between calls, waiting for the first bytes of the next record
  kReceiving,  // a record has started to arrive
  kCalling,    // a call is being answered (its handler runs, or its answer is written)
  kFinished,   // the connection's thread is done with the channel
};
const char* PhaseName(Phase phase) noexcept;

// Sets the connection's phase under `server`'s monitor (on the connection's own thread). A phase
// that begins work on a request (receiving, calling) is not entered by a connection whose slot
// has gone to a newer client: false then, the phase left as it was. Entering kReceiving starts
// the record's deadline. A call that ends while the server stops wakes the server's waiters
// (Stop waits for calls to end); otherwise nobody waits for a phase, and nobody is woken.
bool SetPhase(const NCServer* server, const ServerShared& shared, ServerConnection* connection,
              Phase phase) noexcept;

// The settings a connection is served with, taken when it is admitted.
struct Settings {
  double stopGrace = NCServer::kDefaultStopGrace;
  double handshakeTimeout = NCServer::kDefaultHandshakeTimeout;
  double idleTimeout = NCServer::kDefaultIdleTimeout;
  double readTimeout = NCServer::kDefaultReadTimeout;
  double recordTimeout = NCServer::kDefaultRecordTimeout;
  double evictionGrace = NCServer::kDefaultEvictionGrace;
  uint32_t recordBudget = NCServer::kDefaultRecordBudget;
};

// One client connection and its thread. Fields marked "monitor" are guarded by the server's
// monitor; the others belong to the connection's thread once it runs.
class ServerConnection {
 public:
  int32_t id = 0;
  Ref<io::IOXNamedPipe> channel;  // closed under the monitor when the thread is done
  std::unique_ptr<ChannelInterrupt> interrupt;  // monitor; null once done or evicted
  std::thread thread;
  Settings settings;
  Clock::time_point openingDeadline;  // the handshake's end, when handshakeTimeout > 0
  Ref<data::IOXString> clientId;
  Phase phase = Phase::kOpening;  // monitor; written by the connection's thread only
  Clock::time_point since;        // monitor: when the phase began
  Clock::time_point recordDeadline;  // the record's end, when receiving and recordTimeout > 0
  bool recordDeadlineBinds = false;  // the last wait was cut short by the record's deadline
  bool evicted = false;           // monitor: admission gave the slot to a newer client
  bool waitsForSlot = false;      // monitor: admitted without a slot, waiting for one
  uint64_t granted = 0;           // monitor: memory the budget granted to its current record
  std::atomic<bool> cut{false};   // Stop gave up waiting for the call
};

struct ServerShared {
  ServerState state = ServerState::kCreated;  // monitor, like everything but the atomics
  std::atomic<bool> stopRequested{false};
  Settings settings;
  std::map<std::u16string, NCHandler> handlers;
  Ref<io::PipeListener> listener;
  std::thread acceptThread;
  std::list<std::unique_ptr<ServerConnection>> connections;
  int32_t nextId = 1;
  int32_t active = 0;  // connections not finished (evicted ones still closing included)
  uint64_t memoryBudget = NCServer::kDefaultMemoryBudget;  // 0: none
  uint64_t memoryInUse = 0;     // granted to records in flight
  int32_t memoryHolders = 0;    // records holding a grant
  int32_t memoryWaiters = 0;    // records waiting for one
  int32_t memoryHoldersWaiting = 0;  // those of them that hold a grant already
  std::atomic<int64_t> connectionsServed{0};
  std::atomic<int64_t> callsServed{0};
};

// --- records and texts (server_records.cpp) ------------------------------------------------

inline const void* Object(const IOXType* object) noexcept { return object; }

std::u16string KeyOf(const data::IOXString* name);

// Empties a holder with a plain release: assigning null would autorelease, and Stop (run by the
// destructor too) may run on a thread without a pool.
template <class T>
void Drop(Ref<T>& holder) noexcept {
  Ref<T> gone(std::move(holder));
}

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
