#include "oxcore/ncomm/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/data/string_appender.h"
#include "oxcore/impl/builders.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/channel.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/pipe_listener.h"
#include "oxcore/io/serializer.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/server_interrupt.h"
#include "oxcore/ncomm/service.h"
#include "oxcore/system/environment.h"
#include "oxcore/system/sys_error.h"
#include "oxcore/thread/monitor.h"
#include "oxcore/util/encoding.h"
#include "oxcore/util/log.h"

namespace oxcore::ncomm {

namespace {

constexpr int32_t kConnectionBufferSize = 8192;
// Rounds in which Stop re-checks its threads, and the pause after a failed Accept.
constexpr double kStopPollSeconds = 0.05;
constexpr double kAcceptRetrySeconds = 0.1;

enum class State { kCreated, kStarting, kRunning, kStopping, kStopped };

const char* StateName(State state) noexcept {
  switch (state) {
    case State::kCreated: return "created";
    case State::kStarting: return "starting";
    case State::kRunning: return "running";
    case State::kStopping: return "stopping";
    case State::kStopped: return "stopped";
  }
  return "";
}

using Clock = std::chrono::steady_clock;

double SecondsUntil(Clock::time_point deadline) noexcept {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

Clock::time_point DeadlineAfter(double seconds) noexcept {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
}

std::u16string KeyOf(const data::IOXString* name) {
  std::u16string key(static_cast<std::size_t>(name->Length()), u'\0');
  if (!key.empty()) name->GetChars(&key[0]);
  return key;
}

const void* Object(const IOXType* object) noexcept { return object; }

// Text from clients reaches the log and error messages only through this: the description as one
// line (control characters, line breaks included, become blanks) of at most kShownLimit code
// units, so that a client can neither forge log lines nor have huge texts echoed.
constexpr int32_t kShownLimit = 240;

const void* Shown(const IOXType* value) {
  if (value == nullptr) return data::Literal("(null)");
  Ref<data::UTF16String> text =
      Ref<data::UTF16String>::Adopt(data::Format("%@", Object(value)));
  const int32_t length = std::min(text->Length(), kShownLimit);
  std::u16string units(static_cast<std::size_t>(length), u'\0');
  if (length > 0) text->GetChars(&units[0], 0, length);
  for (char16_t& unit : units) {
    if (unit < 0x20 || unit == 0x7F) unit = u' ';
  }
  if (text->Length() > kShownLimit) units += u"...";
  return data::NewString(kAutoRelease, units.data(), static_cast<int32_t>(units.size()));
}

// Empties a holder with a plain release: assigning null would autorelease, and Stop (run by the
// destructor too) may run on a thread without a pool.
template <class T>
void Drop(Ref<T>& holder) noexcept {
  Ref<T> gone(std::move(holder));
}

data::IOXString* MessageOf(const base::IOXException& exception) noexcept {
  data::IOXString* message = exception.Message();
  return message != nullptr ? message : data::EmptyString();
}

// The text of a standard exception; bytes that are not UTF-8 are taken one unit per byte.
data::IOXString* TextOf(const char* text) {
  if (text == nullptr) return data::EmptyString();
  const int32_t length = static_cast<int32_t>(std::min<std::size_t>(std::strlen(text), 4096));
  try {
    return AutoRelease(data::StringFromBytes(text, length, util::UTF8::Instance()));
  } catch (const base::OXException&) {
    return data::Format(kAutoRelease, "%s", text);
  }
}

// [1, {"errReason": reason, "errWhy": why}], autoreleased.
data::IOXList* ErrorRecord(data::IOXString* reason, data::IOXString* why) {
  IOXType* elements[2] = {
      data::NewInt(kAutoRelease, static_cast<int32_t>(kResponseError)),
      data::NewMap(kAutoRelease, data::Literal("errReason"),
                   reason != nullptr ? reason : data::Literal("kUnknown"), data::Literal("errWhy"),
                   why != nullptr ? why : data::EmptyString(), nullptr)};
  return data::NewList(kAutoRelease, 2, elements);
}

// [0, results], autoreleased; null results are the empty map.
data::IOXList* ResultRecord(data::IOXMap* results) {
  IOXType* elements[2] = {data::NewInt(kAutoRelease, static_cast<int32_t>(kResponseResult)),
                          results != nullptr ? static_cast<IOXType*>(results)
                                             : data::NewMap(kAutoRelease, nullptr)};
  return data::NewList(kAutoRelease, 2, elements);
}

// A refusal of the serializer (the value cannot be written) leaves the writer untouched; any other
// failure comes from the channel and means the stream is broken.
bool IsRefusal(const base::IOXException& exception) noexcept {
  return dynamic_cast<const base::OXIllegalArgument*>(&exception) != nullptr ||
         dynamic_cast<const base::OXNullPtr*>(&exception) != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared state

class NCServer::Connection {
 public:
  int32_t id = 0;
  Ref<io::IOXNamedPipe> channel;  // used by the connection's thread; closed under the monitor
  std::unique_ptr<detail::ChannelInterrupt> interrupt;  // under the monitor; null once closed
  std::thread thread;
  Ref<data::IOXString> clientId;  // written and read by the connection's thread only
  bool inCall = false;            // under the monitor: a request is being answered
  bool finished = false;          // under the monitor: the thread is done with the channel
  std::atomic<bool> cut{false};   // Stop gave up waiting for the call
};

struct NCServer::Shared {
  State state = State::kCreated;  // under the monitor, like everything below but the atomics
  std::atomic<bool> stopRequested{false};
  double stopGrace = kDefaultStopGrace;
  double handshakeTimeout = kPipeTimeout;
  std::map<std::u16string, NCHandler> handlers;
  Ref<io::PipeListener> listener;
  std::thread acceptThread;
  std::list<std::unique_ptr<Connection>> connections;
  int32_t nextId = 1;
  int32_t active = 0;  // connections not finished
  std::atomic<int64_t> connectionsServed{0};
  std::atomic<int64_t> callsServed{0};
};

// ---------------------------------------------------------------------------------------------
// The call

class NCServer::Call final : public NCCall {
 public:
  Call(Connection* connection, INCRequest* request, io::IOXSerializer* serializer) noexcept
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
      if (!IsRefusal(exception)) broken_ = true;
      throw;
    }
    util::LogMessage(util::kLogDebug, "Connection %d: progress %@ %f", connection_->id,
                     Shown(taskName), progress);
  }

  bool Broken() const noexcept { return broken_; }

 private:
  Connection* connection_;
  INCRequest* request_;
  io::IOXSerializer* serializer_;
  bool broken_ = false;
};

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
    data::IOXString* program =
        system::WinEnvironment::FileNameOf(environment->GetExecutablePath());
    const int32_t processId = static_cast<int32_t>(environment->GetProcessId());
    data::UTF16String* serverId =
        data::Format(kAutoRelease, "%@-%d", Object(program), processId);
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
      shared_(new Shared()) {}

NCServer::~NCServer() {
  try {
    Stop();
  } catch (...) {
    // Only a stop from a connection thread raises, and that thread cannot hold the last reference.
  }
  delete shared_;
}

void NCServer::Register(data::IOXString* callName, NCHandler handler) {
  if (callName == nullptr || !handler) base::ThrowNullPtr();
  std::u16string key = KeyOf(callName);
  thread::OXSynchronized sync(this);
  if (shared_->handlers.count(key) != 0) {
    base::ThrowIllegalArgument("Call '%@' already registered", Object(callName));
  }
  shared_->handlers.emplace(std::move(key), std::move(handler));
}

NCHandler NCServer::FindHandler(data::IOXString* callName) {
  std::u16string key = KeyOf(callName);
  thread::OXSynchronized sync(this);
  auto found = shared_->handlers.find(key);
  return found != shared_->handlers.end() ? found->second : NCHandler();
}

void NCServer::SetStopGrace(double seconds) {
  if (!(seconds >= 0.0)) base::ThrowIllegalArgument("timeout < 0");
  thread::OXSynchronized sync(this);
  shared_->stopGrace = seconds;
}

void NCServer::SetHandshakeTimeout(double seconds) {
  if (!(seconds >= 0.0)) base::ThrowIllegalArgument("timeout < 0");
  thread::OXSynchronized sync(this);
  shared_->handshakeTimeout = seconds;
}

double NCServer::GetStopGrace() const noexcept {
  thread::OXSynchronized sync(this);
  return shared_->stopGrace;
}

double NCServer::GetHandshakeTimeout() const noexcept {
  thread::OXSynchronized sync(this);
  return shared_->handshakeTimeout;
}

int64_t NCServer::ConnectionsServed() const noexcept {
  return shared_->connectionsServed.load(std::memory_order_relaxed);
}

int64_t NCServer::CallsServed() const noexcept {
  return shared_->callsServed.load(std::memory_order_relaxed);
}

int32_t NCServer::ActiveConnections() const noexcept {
  thread::OXSynchronized sync(this);
  return shared_->active;
}

bool NCServer::IsRunning() const noexcept {
  thread::OXSynchronized sync(this);
  return shared_->state == State::kRunning;
}

void NCServer::Describe(data::IOXStringAppender& out) const {
  State state;
  int32_t active;
  {
    thread::OXSynchronized sync(this);
    state = shared_->state;
    active = shared_->active;
  }
  IOXType::Describe(out);
  out.AppendFormat(" { pipe = %@, state = %s, connections = %d }", Object(pipeName_.get()),
                   StateName(state), active);
}

// ---------------------------------------------------------------------------------------------
// Start and stop

void NCServer::Start() {
  {
    thread::OXSynchronized sync(this);
    if (shared_->state != State::kCreated) {
      base::ThrowIllegalState("NCServer already %s", shared_->state == State::kStopped
                                                         ? "stopped"
                                                         : "started");
    }
    shared_->state = State::kStarting;
  }
  Ref<io::PipeListener> listener;
  try {
    listener = io::PipeListener::Create(pipeName_.get());
  } catch (...) {
    thread::OXSynchronized sync(this);
    shared_->state = State::kCreated;
    sync.NotifyAll();
    throw;
  }
  thread::OXSynchronized sync(this);
  shared_->listener = listener;
  try {
    shared_->acceptThread = std::thread(&NCServer::AcceptLoop, this);
  } catch (const std::system_error& error) {
    listener->Close();
    Drop(shared_->listener);
    shared_->state = State::kCreated;
    sync.NotifyAll();
    base::ThrowIllegalState("Cannot start the accepting thread: %s", error.what());
  }
  shared_->state = State::kRunning;
  sync.NotifyAll();
  util::LogMessage(util::kLogInfo, "Server %@ listening on %@ (at most %d connections)",
                   Object(serverId_.get()), Object(pipeName_.get()), maxConnections_);
}

void NCServer::RequestStop() noexcept {
  const bool first = !shared_->stopRequested.exchange(true, std::memory_order_acq_rel);
  {
    thread::OXSynchronized sync(this);
    sync.NotifyAll();
  }
  if (first) {
    try {
      util::LogMessage(util::kLogInfo, "Server %@: stop requested", Object(serverId_.get()));
    } catch (...) {
      // A log line that cannot be written must not keep the request from being made.
    }
  }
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
  const Clock::time_point deadline = DeadlineAfter(seconds);
  while (!IsStopRequested()) {
    const double left = SecondsUntil(deadline);
    if (left <= 0.0) break;
    sync.WaitFor(left);
  }
  return IsStopRequested();
}

void NCServer::Stop() {
  Ref<io::PipeListener> listener;
  double grace;
  {
    thread::OXSynchronized sync(this);
    const std::thread::id self = std::this_thread::get_id();
    bool fromServerThread = shared_->acceptThread.get_id() == self;
    for (const auto& connection : shared_->connections) {
      if (connection->thread.get_id() == self) fromServerThread = true;
    }
    if (fromServerThread) {
      base::ThrowIllegalState("NCServer::Stop called on a thread of the server; use RequestStop");
    }
    while (shared_->state == State::kStarting) sync.WaitFor(kStopPollSeconds);
    if (shared_->state == State::kCreated) {
      shared_->state = State::kStopped;
      sync.NotifyAll();
      return;
    }
    if (shared_->state != State::kRunning) {
      // Stopped already, or being stopped by another thread: wait for that one.
      while (shared_->state != State::kStopped) sync.WaitFor(kStopPollSeconds);
      return;
    }
    shared_->state = State::kStopping;
    shared_->stopRequested.store(true, std::memory_order_release);
    listener = shared_->listener;
    grace = shared_->stopGrace;
    sync.NotifyAll();
  }

  // No new clients; the accepting thread ends.
  listener->Stop();
  if (shared_->acceptThread.joinable()) shared_->acceptThread.join();

  {
    thread::OXSynchronized sync(this);
    // Idle connections are woken at once; calls in progress get the grace to finish and send
    // their answers.
    for (const auto& connection : shared_->connections) {
      if (!connection->finished && !connection->inCall && connection->interrupt) {
        connection->interrupt->Interrupt(false);
      }
    }
    const Clock::time_point deadline = DeadlineAfter(grace);
    for (;;) {
      int32_t running = 0;
      for (const auto& connection : shared_->connections) {
        if (!connection->finished && connection->inCall) ++running;
      }
      if (running == 0) break;
      const double left = SecondsUntil(deadline);
      if (left <= 0.0) {
        util::LogMessage(util::kLogWarn,
                         "Server %@: %d calls still running after %.1f s; cutting them",
                         Object(serverId_.get()), running, grace);
        break;
      }
      sync.WaitFor(std::min(left, kStopPollSeconds));
    }
    // Every connection left is ended; a call still running loses its connection.
    for (;;) {
      bool pending = false;
      for (const auto& connection : shared_->connections) {
        if (connection->finished) continue;
        pending = true;
        if (connection->inCall) connection->cut.store(true, std::memory_order_release);
        if (connection->interrupt) {
          connection->interrupt->Interrupt(connection->cut.load(std::memory_order_acquire));
        }
      }
      if (!pending) break;
      // A transfer started just after an interrupt is caught by the next round.
      sync.WaitFor(kStopPollSeconds);
    }
  }

  std::list<std::unique_ptr<Connection>> connections;
  {
    thread::OXSynchronized sync(this);
    connections.swap(shared_->connections);
  }
  for (auto& connection : connections) {
    if (connection->thread.joinable()) connection->thread.join();
  }
  connections.clear();
  listener->Close();

  thread::OXSynchronized sync(this);
  Drop(shared_->listener);
  shared_->state = State::kStopped;
  sync.NotifyAll();
  util::LogMessage(util::kLogInfo, "Server %@ stopped (connections served: %lld, calls served: %lld)",
                   Object(serverId_.get()), static_cast<long long>(ConnectionsServed()),
                   static_cast<long long>(CallsServed()));
}

// ---------------------------------------------------------------------------------------------
// Accepting

void NCServer::AcceptLoop() noexcept {
  base::AutoReleaseScope pool;
  io::PipeListener* listener;
  {
    thread::OXSynchronized sync(this);
    listener = shared_->listener.get();  // kept by Shared until Stop has joined this thread
  }
  for (;;) {
    base::AutoReleaseScope round;
    io::IOXNamedPipe* channel = nullptr;
    try {
      channel = listener->Accept(0.0);
    } catch (const base::IOXException& exception) {
      thread::OXSynchronized sync(this);
      if (shared_->state != State::kRunning) break;
      try {
        util::LogMessage(util::kLogError, "Server %@: accepting a client failed: %@",
                         Object(serverId_.get()), Object(MessageOf(exception)));
      } catch (...) {
      }
      sync.WaitFor(kAcceptRetrySeconds);
      continue;
    } catch (...) {
      break;
    }
    if (channel == nullptr) break;  // stopped
    try {
      Admit(channel);
      ReapFinished();
    } catch (...) {
      // Admit has closed the channel and logged; the loop serves the next client.
    }
  }
}

void NCServer::Admit(IOXType* value) {
  io::IOXNamedPipe* channel = static_cast<io::IOXNamedPipe*>(value);
  thread::OXSynchronized sync(this);
  if (shared_->state != State::kRunning) {
    channel->Close();
    return;
  }
  if (shared_->active >= maxConnections_) {
    util::LogMessage(util::kLogWarn, "Refusing connection: %d clients already connected",
                     shared_->active);
    channel->Close();
    return;
  }
  std::unique_ptr<Connection> connection(new Connection());
  try {
    connection->channel = channel;
    connection->interrupt.reset(new detail::ChannelInterrupt(channel->GetHandle()));
  } catch (const base::IOXException& exception) {
    util::LogMessage(util::kLogError, "Refusing connection: %@", Object(MessageOf(exception)));
    channel->Close();
    throw;
  }
  connection->id = shared_->nextId++;
  Connection* raw = connection.get();
  shared_->connections.push_back(std::move(connection));
  try {
    // The new thread starts by waiting for this monitor, so it sees the record complete.
    raw->thread = std::thread(&NCServer::ServeConnection, this, raw);
  } catch (const std::system_error& error) {
    shared_->connections.pop_back();
    channel->Close();
    util::LogMessage(util::kLogError, "Refusing connection: cannot start its thread: %s",
                     error.what());
    throw;
  }
  ++shared_->active;
  shared_->connectionsServed.fetch_add(1, std::memory_order_relaxed);
}

void NCServer::ReapFinished() {
  std::vector<std::unique_ptr<Connection>> finished;
  {
    thread::OXSynchronized sync(this);
    for (auto it = shared_->connections.begin(); it != shared_->connections.end();) {
      if ((*it)->finished) {
        finished.push_back(std::move(*it));
        it = shared_->connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : finished) {
    if (connection->thread.joinable()) connection->thread.join();
  }
}

// ---------------------------------------------------------------------------------------------
// One connection

void NCServer::ServeConnection(Connection* connection) noexcept {
  {
    thread::OXSynchronized sync(this);  // Admit has finished the record
  }
  {
    base::AutoReleaseScope pool;
    try {
      RunConnection(connection);
    } catch (const base::IOXException& exception) {
      try {
        util::LogMessage(util::kLogError, "Connection %d failed: %@", connection->id,
                         Object(MessageOf(exception)));
      } catch (...) {
      }
    } catch (const std::exception& exception) {
      try {
        util::LogMessage(util::kLogError, "Connection %d failed: %s", connection->id,
                         exception.what());
      } catch (...) {
      }
    } catch (...) {
      try {
        util::LogMessage(util::kLogError, "Connection %d failed", connection->id);
      } catch (...) {
      }
    }
  }
  thread::OXSynchronized sync(this);
  // Both handles go together: the client sees the end of the stream only when both are closed.
  connection->channel->Close();
  connection->interrupt.reset();
  connection->inCall = false;
  connection->finished = true;
  --shared_->active;
  sync.NotifyAll();
}

namespace {

// Logs how a connection's stream ended and returns false (the connection ends). A client that
// goes is ordinary (the hook never sends the closing record); a stream that cannot be read, or
// that times out, is a protocol error.
bool EndBroken(int32_t id, bool stopping, const char* where,
               const base::IOXException& exception) {
  if (stopping) {
    util::LogMessage(util::kLogInfo, "Connection %d closed (server stopping)", id);
  } else if (dynamic_cast<const io::OXEndOfFile*>(&exception) != nullptr) {
    util::LogMessage(util::kLogInfo, "Connection %d closed (the client went away %s)", id, where);
  } else if (dynamic_cast<const system::OXSysError*>(&exception) != nullptr) {
    util::LogMessage(util::kLogInfo, "Connection %d closed (the client went away %s: %@)", id,
                     where, Shown(MessageOf(exception)));
  } else {
    util::LogMessage(util::kLogWarn, "Connection %d closed: %s: %@", id, where,
                     Shown(MessageOf(exception)));
  }
  return false;
}

}  // namespace

void NCServer::RunConnection(Connection* connection) {
  const int32_t id = connection->id;
  io::IOXNamedPipe* channel = connection->channel.get();
  double handshakeTimeout;
  {
    thread::OXSynchronized sync(this);
    handshakeTimeout = shared_->handshakeTimeout;
  }
  auto stopping = [this] {
    thread::OXSynchronized sync(this);
    return shared_->state >= State::kStopping;
  };

  util::LogMessage(util::kLogDebug, "Connection %d: accepted", id);
  channel->SetTimeout(handshakeTimeout);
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
    EndBroken(id, stopping(), "during the stream tag", exception);
    return;
  }
  try {
    CheckStreamTag(tag);
  } catch (const base::OXException& exception) {
    util::LogMessage(util::kLogWarn, "Connection %d refused: %@", id, Shown(MessageOf(exception)));
    return;
  }

  io::Serializer* serializer = io::Serializer::Create(reader, writer);
  IOXType* hello;
  try {
    hello = serializer->Deserialize();
  } catch (const base::IOXException& exception) {
    EndBroken(id, stopping(), "during the handshake", exception);
    return;
  }
  data::IOXMap* helloMap = dynamic_cast<data::IOXMap*>(hello);
  if (helloMap == nullptr) {
    util::LogMessage(util::kLogWarn, "Connection %d refused: Bad handshake: %@", id,
                     Shown(hello));
    return;
  }
  connection->clientId = dynamic_cast<data::IOXString*>(helloMap->Get(data::Literal("client-id")));
  util::LogMessage(util::kLogInfo, "Connection %d opened (client %@)", id,
                   Shown(connection->clientId ? connection->clientId.get()
                                               : data::Literal("unknown")));
  try {
    serializer->Serialize(handshake_.get());
    serializer->Flush();
  } catch (const base::IOXException& exception) {
    EndBroken(id, stopping(), "during the handshake", exception);
    return;
  }
  // A client may stay idle between calls as long as it likes.
  channel->SetTimeout(0.0);

  for (;;) {
    if (stopping()) {
      util::LogMessage(util::kLogInfo, "Connection %d closed (server stopping)", id);
      return;
    }
    base::AutoReleaseScope requestPool;  // one request's objects go with it
    IOXType* record;
    try {
      record = serializer->Deserialize();
    } catch (const base::IOXException& exception) {
      EndBroken(id, stopping(), "between calls", exception);
      return;
    }
    if (dynamic_cast<data::IOXNull*>(record) != nullptr) {
      util::LogMessage(util::kLogInfo, "Connection %d closed by the client", id);
      return;
    }
    if (!ServeRequest(connection, serializer, record)) return;
  }
}

bool NCServer::ServeRequest(Connection* connection, io::IOXSerializer* serializer,
                            IOXType* record) {
  const int32_t id = connection->id;
  auto stopping = [this] {
    thread::OXSynchronized sync(this);
    return shared_->state >= State::kStopping;
  };
  auto send = [&](data::IOXList* response) {
    try {
      serializer->Serialize(response);
      serializer->Flush();
      return true;
    } catch (const base::IOXException& exception) {
      return EndBroken(id, stopping(), "while answering", exception);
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
    util::LogMessage(util::kLogWarn, "Connection %d: bad request (%&)", id, Object(record));
    return send(ErrorRecord(data::Literal("kBadRequest"),
                            data::Format(kAutoRelease, "Bad request: %@", Shown(record))));
  }

  const void* shownName = Shown(callName);
  bool refused;
  {
    thread::OXSynchronized sync(this);
    refused = shared_->state >= State::kStopping;
    if (!refused) connection->inCall = true;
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
  util::LogMessage(util::kLogDebug, "Connection %d: request %@", id, Shown(request));

  data::IOXList* response = nullptr;
  bool failed = false;  // the answer is an error record
  NCHandler handler = FindHandler(callName);
  Call call(connection, request, serializer);
  if (!handler) {
    failed = true;
    response = ErrorRecord(data::Literal("kUnknownCall"),
                           data::Format(kAutoRelease, "Unknown call: %@", shownName));
  } else {
    try {
      response = ResultRecord(handler(call));
    } catch (const NCException& exception) {
      failed = true;
      response = ErrorRecord(exception.GetReason(), MessageOf(exception));
    } catch (const base::OXAbort& exception) {
      util::LogMessage(util::kLogWarn, "Connection %d: %@ abandoned: %@", id, shownName,
                       Shown(MessageOf(exception)));
      return false;
    } catch (const base::IOXException& exception) {
      failed = true;
      response = ErrorRecord(data::Literal("kServerError"), MessageOf(exception));
    } catch (const std::exception& exception) {
      failed = true;
      response = ErrorRecord(data::Literal("kServerError"), TextOf(exception.what()));
    } catch (...) {
      failed = true;
      response = ErrorRecord(data::Literal("kServerError"), data::Literal("Unknown exception"));
    }
  }
  if (call.IsCancelled()) {
    util::LogMessage(util::kLogWarn, "Connection %d: %@ cut (server stopping)", id,
                     shownName);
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
    if (!IsRefusal(exception)) return EndBroken(id, stopping(), "while answering", exception);
    // The handler's results cannot be written; nothing has reached the writer.
    failed = true;
    response = ErrorRecord(data::Literal("kServerError"),
                           data::Format(kAutoRelease, "Bad results of %@: %@", shownName,
                                        Object(MessageOf(exception))));
    try {
      serializer->Serialize(response);
    } catch (const base::IOXException& again) {
      return EndBroken(id, stopping(), "while answering", again);
    }
  }
  try {
    serializer->Flush();
  } catch (const base::IOXException& exception) {
    return EndBroken(id, stopping(), "while answering", exception);
  }

  {
    thread::OXSynchronized sync(this);
    connection->inCall = false;
    sync.NotifyAll();
  }
  if (failed) {
    data::IOXMap* payload = static_cast<data::IOXMap*>(response->Get(1));
    util::LogMessage(util::kLogInfo, "Connection %d: %@ -> error %@: %@", id, shownName,
                     Shown(payload->Get(data::Literal("errReason"))),
                     Shown(payload->Get(data::Literal("errWhy"))));
  } else {
    util::LogMessage(util::kLogInfo, "Connection %d: %@ -> result", id, shownName);
  }
  return true;
}

}  // namespace oxcore::ncomm
