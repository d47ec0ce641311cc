#include "oxcore/ncomm/loop_server.h"

#include <chrono>
#include <condition_variable>
#include <unordered_map>
#include <utility>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/number.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/named_pipe.h"
#include "oxcore/io/pipe_listener.h"
#include "oxcore/ncomm/connection_slots.h"
#include "oxcore/ncomm/loop_group.h"
#include "oxcore/ncomm/loop_handoff.h"
#include "oxcore/ncomm/loop_stream.h"
#include "oxcore/ncomm/record_codec.h"
#include "oxcore/ncomm/worker_pool.h"

namespace oxcore::ncomm::detail {

namespace {

// Empties a holder with a plain release: assigning null would autorelease.
template <class T>
void Drop(Ref<T>& holder) noexcept {
  Ref<T> gone(std::move(holder));
}

const uint8_t kStreamTag[LoopStream::kTagBytes] = {'O', 'X', 'N', 'C', 0, 0, 1, 44};

LoopClock::time_point After(double seconds) noexcept {
  return LoopClock::now() + std::chrono::duration_cast<LoopClock::duration>(
                                std::chrono::duration<double>(seconds));
}

// A task of one client for its loop, posted by a worker.
struct ClientTask final : LoopTask {
  LoopClient* client = nullptr;
  void (*run)(LoopClient* client) noexcept = nullptr;
  void RunOnLoop() noexcept override { run(client); }
};

// What the accepting and stopping threads ask of a loop; the loop looks its clients up by id, so
// a request for a client that has gone meanwhile does nothing.
struct LoopState final : LoopTask {
  LoopServer::Shared* shared = nullptr;
  int32_t index = 0;
  RecordBufferPool buffers;                            // the loop's thread
  std::unordered_map<int32_t, LoopClient*> clients;    // the loop's thread
  std::mutex lock;
  std::vector<LoopClient*> arrivals;                     // lock: made, not yet started
  std::vector<int32_t> evictions;                        // lock
  bool stopping = false;                                 // lock
  bool posted = false;                                   // lock: this task is on its way
  void RunOnLoop() noexcept override;
};

}  // namespace

struct LoopServer::Shared {
  LoopServerHost& host;
  LoopServerLimits limits;
  std::unique_ptr<LoopGroup> group;
  std::unique_ptr<WorkerPool> workers;
  std::vector<std::unique_ptr<LoopState>> loops;
  // Admission: the slots and every client's phase and eviction mark.
  std::mutex slotLock;
  SlotTable slots;                       // slotLock
  int32_t active = 0;                    // slotLock: clients not yet released
  bool stopping = false;                 // slotLock
  std::condition_variable idle;          // active reached 0
  int32_t nextId = 1;

  Shared(LoopServerHost& h, const LoopServerLimits& l) : host(h), limits(l) {}
  void Wake(LoopState& loop) noexcept {
    bool post;
    {
      std::lock_guard<std::mutex> hold(loop.lock);
      post = !loop.posted;
      loop.posted = true;
    }
    if (post) group->Loop(loop.index).Post(&loop);
  }
};

// One connection on its loop. Its stream's callbacks, its deadlines and its posted tasks run on
// the loop's thread; its call runs on a worker, which reaches it only through `sendLock` and the
// posted tasks, while `calling` keeps it alive.
struct ClientSlot : SlotLink {
  LoopClient* client = nullptr;
};

struct LoopClient final : StreamHost, WorkerTask {
  LoopServer::Shared& shared;
  LoopState& home;
  const int32_t id;
  io::Handle handle;       // until the loop starts the stream with it
  LoopStream stream;
  ClientSlot slot;         // shared.slotLock
  bool evicted = false;    // shared.slotLock
  bool handshaken = false;
  bool calling = false;
  bool released = false;
  std::atomic<bool> cancelled{false};
  // The record in the worker's hands (valid while calling: the stream holds it).
  const uint8_t* record = nullptr;
  std::size_t recordSize = 0;
  bool endAfter = false;
  std::vector<uint8_t> answer;  // the worker's until it posts doneTask, then the loop's
  // A worker's send: the bytes, handed to the loop, and how it ended.
  std::mutex sendLock;
  std::condition_variable sendChanged;
  std::vector<uint8_t> outbox;  // sendLock
  bool sendDone = false;        // sendLock
  bool sendFailed = false;      // sendLock
  ClientTask sendTask;
  ClientTask doneTask;

  LoopClient(LoopServer::Shared& s, LoopState& loop, int32_t clientId, io::Handle connection)
      : shared(s),
        home(loop),
        id(clientId),
        handle(connection),
        stream(s.group->Loop(loop.index), loop.buffers, *this) {
    slot.client = this;
    stream.SetRecordBudget(s.limits.recordBudget);
    sendTask.client = doneTask.client = this;
    sendTask.run = &LoopClient::SendOnLoop;
    doneTask.run = &LoopClient::CallDone;
  }

  EventLoop& Loop() noexcept { return stream.Loop(); }

  void SetPhase(SlotPhase phase) noexcept {
    std::lock_guard<std::mutex> hold(shared.slotLock);
    if (slot.phase != SlotPhase::kFree) shared.slots.Enter(&slot, phase, LoopClock::now());
  }

  void Deadline(double seconds) {
    if (seconds > 0.0)
      stream.SetDeadline(After(seconds));
    else
      stream.ClearDeadline();
  }

  // --- the stream ------------------------------------------------------------------------------
  void OnRecordStarted(LoopStream&) noexcept override {
    if (handshaken) {
      bool gone;
      {
        std::lock_guard<std::mutex> hold(shared.slotLock);
        gone = evicted;
        if (!gone) shared.slots.Enter(&slot, SlotPhase::kReceiving, LoopClock::now());
      }
      if (gone) {  // the slot went to a newer client before this record began: nothing runs
        stream.End();
        return;
      }
      try {
        Deadline(shared.limits.readTimeout);
      } catch (...) {
        stream.End();
      }
    }
  }

  void OnRecord(LoopStream&, const uint8_t* bytes, std::size_t size, uint64_t) noexcept override {
    bool gone;
    {
      std::lock_guard<std::mutex> hold(shared.slotLock);
      gone = evicted;
      if (!gone && handshaken) shared.slots.Enter(&slot, SlotPhase::kCalling, LoopClock::now());
    }
    if (gone) {
      stream.End();
      return;
    }
    stream.ClearDeadline();
    record = bytes;
    recordSize = size;
    endAfter = false;
    calling = true;
    shared.workers->Submit(this);
  }

  void OnRefused(LoopStream&, io::RecordFramer::Status, const uint8_t* bytes,
                 std::size_t size) noexcept override {
    // The decoder says what is wrong with the bytes: the worker decodes them and reports it.
    OnRecord(stream, bytes, size, 0);
  }

  void OnSent(LoopStream&) noexcept override {
    if (!calling) {
      if (endAfter) {
        stream.End();
        return;
      }
      // The answer is out: back to waiting for the next record, unless one is arriving already.
      try {
        if (!stream.HasRecordBytes()) Deadline(shared.limits.idleTimeout);
      } catch (...) {
        stream.End();
      }
      return;
    }
    stream.ClearDeadline();
    std::lock_guard<std::mutex> hold(sendLock);
    sendDone = true;
    sendChanged.notify_all();
  }

  void OnDeadline(LoopStream&) noexcept override { stream.End(); }

  void OnEnded(LoopStream&, int32_t) noexcept override { Cancel(); }

  void OnReleased(LoopStream&) noexcept override {
    Cancel();
    released = true;
    bool none;
    {
      std::lock_guard<std::mutex> hold(shared.slotLock);
      shared.slots.Remove(&slot);
      none = --shared.active == 0;
    }
    if (none) shared.idle.notify_all();
    shared.group->Leave(home.index);
    if (!calling) Destroy();
  }

  void Cancel() noexcept {
    cancelled.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> hold(sendLock);
    sendFailed = true;
    sendChanged.notify_all();
  }

  void Destroy() noexcept {
    home.clients.erase(id);
    delete this;
  }

  // --- the call, on a worker ---------------------------------------------------------------------
  void Run() noexcept override {
    LoopCall call(*this);
    try {
      IOXType* value = nullptr;
      try {
        value = DecodeRecord(record, recordSize, shared.limits.recordBudget);
      } catch (const base::IOXException& failure) {
        shared.host.OnBadRecord(call, failure);
        call.EndAfterAnswer();
      }
      if (value != nullptr) {
        if (!handshaken)
          shared.host.OnHandshake(call, value);
        else if (value->Kind() == base::ValueKind::kNull)
          call.EndAfterAnswer();
        else
          shared.host.OnRequest(call, value);
      }
    } catch (...) {
      call.EndAfterAnswer();
    }
    endAfter = call.endAfter_;
    Loop().Post(&doneTask);
  }

  void Drop() noexcept override {
    endAfter = true;
    Loop().Post(&doneTask);
  }

  static void CallDone(LoopClient* client) noexcept {
    client->calling = false;
    if (client->released) {
      client->Destroy();
      return;
    }
    if (!client->answer.empty()) {
      // Written behind whatever the call sent; the next record is read meanwhile.
      try {
        client->stream.Send(client->answer.data(), client->answer.size());
        client->Deadline(client->shared.limits.readTimeout);
      } catch (...) {
        client->stream.End();
        return;
      }
      client->answer.clear();
      if (client->answer.capacity() > 64 * 1024) std::vector<uint8_t>().swap(client->answer);
      if (client->endAfter) return;  // OnSent ends it once the answer is out
    }
    if (client->endAfter || client->cancelled.load(std::memory_order_acquire)) {
      client->stream.End();
      return;
    }
    client->handshaken = true;
    client->SetPhase(SlotPhase::kIdle);
    try {
      // While the answer is still going out, its write deadline holds; OnSent then sets the idle one.
      if (client->stream.Unsent() == 0) client->Deadline(client->shared.limits.idleTimeout);
    } catch (...) {
      client->stream.End();
      return;
    }
    client->stream.Resume();
  }

  static void SendOnLoop(LoopClient* client) noexcept {
    std::vector<uint8_t> bytes;
    {
      std::lock_guard<std::mutex> hold(client->sendLock);
      bytes.swap(client->outbox);
    }
    bool failed = client->released || client->cancelled.load(std::memory_order_acquire);
    if (!failed) {
      try {
        client->stream.Send(bytes.data(), bytes.size());
        client->Deadline(client->shared.limits.readTimeout);
      } catch (...) {
        failed = true;
      }
    }
    if (failed) {
      std::lock_guard<std::mutex> hold(client->sendLock);
      client->sendFailed = true;
      client->sendChanged.notify_all();
    }
  }
};

namespace {

void LoopState::RunOnLoop() noexcept {
  std::vector<LoopClient*> arrived;
  std::vector<int32_t> evicted;
  bool stop;
  {
    std::lock_guard<std::mutex> hold(lock);
    arrived.swap(arrivals);
    evicted.swap(evictions);
    stop = stopping;
    posted = false;
  }
  for (LoopClient* client : arrived) {
    try {
      clients.emplace(client->id, client);
      client->stream.Start(client->handle, kStreamTag);
      client->Deadline(shared->limits.handshakeTimeout);
    } catch (...) {
      if (clients.count(client->id) == 0) CloseConnection(client->handle);  // no room for it
      client->stream.End();  // a handle Start could not attach is closed already
    }
  }
  for (int32_t id : evicted) {
    auto found = clients.find(id);
    if (found != clients.end()) found->second->stream.End();
  }
  if (stop) {
    std::vector<LoopClient*> all;
    all.reserve(clients.size());
    for (auto& entry : clients) all.push_back(entry.second);
    for (LoopClient* client : all) client->stream.End();
  }
}

}  // namespace

LoopServer::LoopServer(LoopServerHost& host, const LoopServerLimits& limits)
    : shared_(std::make_unique<Shared>(host, limits)) {}

LoopServer::~LoopServer() { Stop(); }

void LoopServer::Start(data::IOXString* pipeName) {
  Shared& shared = *shared_;
  const LoopServerLimits& limits = shared.limits;
  shared.group = std::make_unique<LoopGroup>(limits.loops > 0 ? limits.loops
                                                              : LoopGroup::DefaultLoops());
  shared.workers = std::make_unique<WorkerPool>(limits.workers > 0 ? limits.workers
                                                                   : WorkerPool::DefaultWorkers());
  for (int32_t i = 0; i < shared.group->Size(); ++i) {
    shared.loops.push_back(std::make_unique<LoopState>());
    shared.loops.back()->shared = &shared;
    shared.loops.back()->index = i;
  }
  listener_ = io::PipeListener::Create(pipeName, io::PipeListener::kMaxPendingInstances);
  acceptThread_ = std::thread([this] { Accept(); });
}

// Admits each client the listener accepts: a free slot, or the slot of the connection that has
// waited longest without a record arriving (marked evicted under the same lock that a record's
// start takes), or else it is closed at once. What is posted to the loops is posted after the
// lock is left.
void LoopServer::Accept() noexcept {
  Shared& shared = *shared_;
  for (;;) {
    base::AutoReleaseScope pool;
    Ref<io::IOXNamedPipe> channel;
    try {
      channel = listener_->Accept(0);
    } catch (const base::IOXException&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // out of descriptors, ...
      continue;
    }
    if (!channel) return;  // stopped
    LoopClient* client = nullptr;
    try {
      const io::Handle handle = TakeOverConnection(channel.get());
      const int32_t loop = shared.group->Join();
      LoopState& home = *shared.loops[static_cast<size_t>(loop)];
      try {
        client = new LoopClient(shared, home, shared.nextId++, handle);
      } catch (...) {
        shared.group->Leave(loop);
        CloseConnection(handle);
        throw;
      }
    } catch (...) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    Drop(channel);
    LoopState* victimLoop = nullptr;
    int32_t victim = 0;
    bool admitted = true;
    {
      std::lock_guard<std::mutex> hold(shared.slotLock);
      if (shared.slots.Taken() >= shared.limits.maxConnections) {
        SlotLink* oldest = shared.slots.LongestWaiting();
        if (oldest != nullptr) {
          LoopClient* evicted = static_cast<ClientSlot*>(oldest)->client;
          evicted->evicted = true;
          shared.slots.Remove(oldest);
          victim = evicted->id;
          victimLoop = &evicted->home;
        } else {
          admitted = false;
        }
      }
      if (admitted) {
        shared.slots.Enter(&client->slot, SlotPhase::kOpening, LoopClock::now());
        ++shared.active;
      }
    }
    if (!admitted) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      shared.group->Leave(client->home.index);
      CloseConnection(client->handle);
      delete client;
      continue;
    }
    served_.fetch_add(1, std::memory_order_relaxed);
    if (victimLoop != nullptr) {
      evicted_.fetch_add(1, std::memory_order_relaxed);
      {
        std::lock_guard<std::mutex> hold(victimLoop->lock);
        victimLoop->evictions.push_back(victim);
      }
      shared.Wake(*victimLoop);
    }
    {
      std::lock_guard<std::mutex> hold(client->home.lock);
      client->home.arrivals.push_back(client);
    }
    shared.Wake(client->home);
  }
}

void LoopServer::Stop() noexcept {
  Shared& shared = *shared_;
  if (!shared.group) return;
  if (listener_) listener_->Stop();
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& loop : shared.loops) {
    {
      std::lock_guard<std::mutex> hold(loop->lock);
      loop->stopping = true;
    }
    shared.Wake(*loop);
  }
  {
    std::unique_lock<std::mutex> hold(shared.slotLock);
    shared.idle.wait(hold, [&shared] { return shared.active == 0; });
  }
  shared.workers->Stop();
  shared.group->Stop();
  shared.group.reset();
  if (listener_) listener_->Close();
  Drop(listener_);
}

int32_t LoopServer::ActiveConnections() const noexcept {
  std::lock_guard<std::mutex> hold(shared_->slotLock);
  return shared_->active;
}

int32_t LoopCall::ConnectionId() const noexcept { return client_.id; }

void LoopCall::Answer(const IOXType* record) {
  std::vector<uint8_t> bytes;
  EncodeRecord(record, bytes);
  client_.answer.swap(bytes);
}

bool LoopCall::IsCancelled() const noexcept {
  return client_.cancelled.load(std::memory_order_acquire);
}

void LoopCall::Send(const IOXType* record) {
  LoopClient& client = client_;
  std::vector<uint8_t> bytes;
  EncodeRecord(record, bytes);
  {
    std::lock_guard<std::mutex> hold(client.sendLock);
    if (client.sendFailed) io::ThrowEndOfFile("<End Of File>");
    client.outbox.swap(bytes);
    client.sendDone = false;
  }
  client.Loop().Post(&client.sendTask);
  std::unique_lock<std::mutex> hold(client.sendLock);
  const double limit = client.shared.limits.readTimeout;
  auto done = [&client] { return client.sendDone || client.sendFailed; };
  if (limit > 0.0) {
    if (!client.sendChanged.wait_for(hold, std::chrono::duration<double>(limit), done))
      io::ThrowTimeOut("Pipe operation timed out");
  } else {
    client.sendChanged.wait(hold, done);
  }
  if (!client.sendDone) io::ThrowEndOfFile("<End Of File>");
}

}  // namespace oxcore::ncomm::detail
