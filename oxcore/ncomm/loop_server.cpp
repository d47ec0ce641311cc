#include "oxcore/ncomm/loop_server.h"

#include <algorithm>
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
#include "oxcore/ncomm/loop_group.h"
#include "oxcore/ncomm/loop_handoff.h"
#include "oxcore/ncomm/loop_stream.h"
#include "oxcore/ncomm/record_codec.h"
#include "oxcore/ncomm/worker_pool.h"

namespace oxcore::ncomm::detail {

namespace {

const uint8_t kStreamTag[LoopStream::kTagBytes] = {'O', 'X', 'N', 'C', 0, 0, 1, 44};
constexpr int32_t kOutOfMemory = -2;  // LoopStream's code for a buffer it could not get

using TimePoint = LoopClock::time_point;
constexpr TimePoint kNever = TimePoint::max();

LoopClock::duration Span(double seconds) noexcept {
  return std::chrono::duration_cast<LoopClock::duration>(std::chrono::duration<double>(seconds));
}

TimePoint After(TimePoint from, double seconds) noexcept { return from + Span(seconds); }

// The server whose handler the calling thread runs, if any.
thread_local const LoopServer::Shared* tServing = nullptr;

// A task of one client for its loop, posted by a worker.
struct ClientTask final : LoopTask {
  LoopClient* client = nullptr;
  void (*run)(LoopClient* client) noexcept = nullptr;
  void RunOnLoop() noexcept override { run(client); }
};

enum class StopStep : uint8_t { kNone, kOutsideCalls, kAll };

// What the accepting and stopping threads ask of a loop; the loop looks its clients up by id, so
// a request for a client that has gone meanwhile does nothing.
struct LoopState;

// Leads one loop on a thread of the pool until that thread leaves it to another.
struct LeadTask final : WorkerTask {
  LoopState* loop = nullptr;
  void Run() noexcept override;
  void Drop() noexcept override {}  // the pool runs every lead it is given
};

struct LoopState final : LoopTask {
  LoopServer::Shared* shared = nullptr;
  int32_t index = 0;
  // Who leads the loop: twice a round count, plus 1 while its leader runs a handler and leaves
  // the loop unattended. The leader takes it back, or the watch takes it over, by raising it by
  // one; whoever does leads on.
  std::atomic<uint64_t> lead{0};
  std::atomic<uint64_t> handlers{0};  // handlers its leaders have run, for the watch
  std::atomic<bool> relief{false};    // a handler on the loop's leader needs the loop now
  uint64_t seenLead = 0;              // the watch's: what it found last
  uint64_t seenHandlers = 0;          // the watch's
  LeadTask leadTask;
  LoopClient* pendingHead = nullptr;  // the leader's: calls read this round, to run in order
  LoopClient* pendingTail = nullptr;
  RecordBufferPool buffers;                          // the loop's thread
  std::unordered_map<int32_t, LoopClient*> clients;  // the loop's thread
  std::mutex lock;
  std::vector<LoopClient*> arrivals;  // lock: made, not yet started
  std::vector<int32_t> evictions;     // lock
  std::vector<int32_t> grants;        // lock: waiters given a slot
  StopStep stop = StopStep::kNone;    // lock
  bool posted = false;                // lock: this task is on its way
  void RunOnLoop() noexcept override;
};

// Runs once on a loop and tells the thread that waits for it: everything posted before it ran.
struct Barrier final : LoopTask {
  std::mutex lock;
  std::condition_variable done;
  bool ran = false;
  void RunOnLoop() noexcept override {
    std::lock_guard<std::mutex> hold(lock);
    ran = true;
    done.notify_all();
  }
  void Await() {
    std::unique_lock<std::mutex> hold(lock);
    done.wait(hold, [this] { return ran; });
  }
};

}  // namespace

struct LoopServer::Shared {
  LoopServerHost& host;
  LoopServerLimits limits;
  std::unique_ptr<LoopGroup> group;
  std::unique_ptr<WorkerPool> workers;
  BufferShare wire;  // the records' bytes of every loop (before the loops: it outlives them)
  std::vector<std::unique_ptr<LoopState>> loops;
  // Admission: the slots and every client's phase, eviction mark and wait for a slot.
  std::mutex slotLock;
  SlotTable slots;                  // slotLock
  ConnectionLimits newcomers;       // slotLock: the limits of the next admitted
  LoopClient* waitHead = nullptr;   // slotLock: the clients waiting for a slot, oldest first
  LoopClient* waitTail = nullptr;   // slotLock
  int32_t waiting = 0;              // slotLock
  int32_t active = 0;               // slotLock: clients not yet released
  int32_t calls = 0;                // slotLock: records in the workers' hands
  bool stopping = false;            // slotLock
  std::condition_variable changed;  // active or calls fell while stopping
  int32_t nextId = 1;               // slotLock

  Shared(LoopServerHost& h, const LoopServerLimits& l) : host(h), limits(l), newcomers(l) {}
  void Lead(LoopState& loop) noexcept;
  struct Watch final : PoolWatch {
    Shared* shared = nullptr;
    WorkerTask* Look(bool* busy) noexcept override;
  } watch;
  void Wake(LoopState& loop) noexcept {
    bool post;
    {
      std::lock_guard<std::mutex> hold(loop.lock);
      post = !loop.posted;
      loop.posted = true;
    }
    if (post) group->Loop(loop.index).Post(&loop);
  }
  void WakeAll(StopStep step) noexcept {
    for (auto& loop : loops) {
      {
        std::lock_guard<std::mutex> hold(loop->lock);
        loop->stop = step;
      }
      Wake(*loop);
    }
  }
};

// One connection on its loop. Its stream's callbacks, its deadlines and its posted tasks run on
// the loop's thread; its call runs on a worker, which reaches it only through `sendLock` and the
// posted tasks, while `calling` keeps it alive.
struct ClientSlot : SlotLink {
  LoopClient* client = nullptr;
};

// Where a slot went when one changed hands, told to the host once the lock is left.
struct Eviction {
  LoopState* loop = nullptr;
  int32_t id = 0;
  SlotPhase phase = SlotPhase::kIdle;
  double seconds = 0.0;
};

struct LoopClient final : StreamHost, WorkerTask {
  LoopServer::Shared& shared;
  LoopState& home;
  int32_t id = 0;
  ConnectionLimits limits;
  io::Handle handle;  // until the loop starts the stream with it
  LoopStream stream;
  // shared.slotLock:
  ClientSlot slot;
  bool evicted = false;
  bool waitsForSlot = false;
  LoopClient* waitPrevious = nullptr;
  LoopClient* waitNext = nullptr;
  // The loop's:
  bool handshaken = false;
  bool receiving = false;  // a record has started and is not yet whole
  bool calling = false;
  bool parked = false;  // handshaken, waiting for a slot, reading nothing
  bool lingering = false;
  bool ending = false;  // ends once what was sent is out (endReason)
  bool ended = false;
  bool released = false;
  LoopClose::Reason endReason = LoopClose::kHost;
  bool reasonSet = false;
  LoopClose close;
  TimePoint openBy = kNever;  // the handshake's end
  TimePoint idleSince{};
  TimePoint recordBy = kNever;    // the record's end
  TimePoint writeBy = kNever;     // what is sent must be taken by then
  TimePoint giveUpAt = kNever;    // a parked client's last chance of a slot
  TimePoint nextChance = kNever;  // when a parked client looks for a slot again
  TimePoint lingerEnd{};
  std::atomic<bool> cancelled{false};
  Ref<IOXType> hostState;   // the worker's while calling
  Ref<IOXType> answerNote;  // the worker's while calling, then the loop's (NoteAnswer)
  // The record in the worker's hands (valid while calling: the stream holds it).
  const uint8_t* record = nullptr;
  std::size_t recordSize = 0;
  bool endAfter = false;
  bool linger = false;
  // A record within its first block is given back with the call's end, not by a post of its
  // own (the loop's, set before the call); decodedLate: the host said it is decoded (worker's).
  bool decodedOnDone = false;
  bool decodedLate = false;
  // Run by the loop's leader itself, not handed to a worker (the loop's, set before the call).
  bool inlineCall = false;
  LoopClient* nextPending = nullptr;  // the loop's leader's
  std::vector<uint8_t> answer;        // the worker's until it posts doneTask, then the loop's
  // A worker's send: the bytes, handed to the loop, and how it ended.
  std::mutex sendLock;
  std::condition_variable sendChanged;
  std::vector<uint8_t> outbox;  // sendLock
  bool sendDone = false;        // sendLock
  // The outbox went to the stream: only an OnSent after that tells that the record is out, not
  // one of what was sent before it.
  bool sendTaken = false;   // sendLock
  bool sendFailed = false;  // sendLock
  ClientTask sendTask;
  ClientTask decodedTask;
  ClientTask doneTask;

  LoopClient(LoopServer::Shared& s, LoopState& loop, io::Handle connection)
      : shared(s),
        home(loop),
        handle(connection),
        stream(s.group->Loop(loop.index), loop.buffers, *this) {
    slot.client = this;
    sendTask.client = doneTask.client = decodedTask.client = this;
    sendTask.run = &LoopClient::SendOnLoop;
    decodedTask.run = &LoopClient::DecodedOnLoop;
    doneTask.run = &LoopClient::CallDone;
  }

  EventLoop& Loop() noexcept { return stream.Loop(); }

  SlotPhase Where() const noexcept {
    if (calling) return handshaken ? SlotPhase::kCalling : SlotPhase::kOpening;
    if (!handshaken) return SlotPhase::kOpening;
    return receiving ? SlotPhase::kReceiving : SlotPhase::kIdle;
  }

  void EndWith(LoopClose::Reason reason) noexcept {
    if (ended) return;
    if (!reasonSet) {
      endReason = reason;
      reasonSet = true;
      close.phase = Where();
    }
    ended = true;
    cancelled.store(true, std::memory_order_release);
    stream.End();
  }

  // The stream's one deadline: the earliest wait that binds in the client's state.
  void Rearm() noexcept {
    if (ended) return;
    TimePoint when = kNever;
    const ConnectionLimits& l = limits;
    if (lingering) {
      when = std::min(lingerEnd, After(stream.LastArrival(), LoopCall::kLingerQuiet));
    } else {
      if (stream.Unsent() > 0 && l.readTimeout > 0.0) when = writeBy;
      if (!handshaken) {
        when = std::min(when, openBy);
      } else if (calling) {
      } else if (receiving) {
        if (l.recordTimeout > 0.0) when = std::min(when, recordBy);
        if (l.readTimeout > 0.0 && !stream.WaitsForRoom())
          when = std::min(when, After(stream.LastArrival(), l.readTimeout));
      } else if (parked) {
        when = std::min({when, giveUpAt, nextChance});
      } else if (stream.Unsent() == 0 && l.idleTimeout > 0.0) {
        when = std::min(when, After(idleSince, l.idleTimeout));
      }
    }
    try {
      if (when == kNever)
        stream.ClearDeadline();
      else
        stream.SetDeadline(when);
    } catch (...) {
      EndWith(LoopClose::kOutOfMemory);
    }
  }

  void NoteSend() noexcept {
    if (stream.Unsent() > 0 && limits.readTimeout > 0.0)
      writeBy = After(LoopClock::now(), limits.readTimeout);
  }

  // The end the client is headed for, once what it sent is out.
  void EndOnceSent(LoopClose::Reason reason) noexcept {
    if (!reasonSet) {
      endReason = reason;
      reasonSet = true;
      close.phase = Where();
    }
    ending = true;
    if (stream.Unsent() == 0) Finish();
  }

  void Finish() noexcept {
    if (!linger) {
      EndWith(endReason);
      return;
    }
    lingering = true;
    lingerEnd = After(LoopClock::now(), LoopCall::kLingerMost);
    stream.Drain();
    Rearm();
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
        EndWith(LoopClose::kEvicted);
        return;
      }
    }
    receiving = true;
    if (limits.recordTimeout > 0.0) recordBy = After(LoopClock::now(), limits.recordTimeout);
    Rearm();
  }

  void OnRecord(LoopStream&, const uint8_t* bytes, std::size_t size, uint64_t) noexcept override {
    bool gone;
    {
      std::lock_guard<std::mutex> hold(shared.slotLock);
      gone = evicted;
      if (!gone) {
        if (handshaken) shared.slots.Enter(&slot, SlotPhase::kCalling, LoopClock::now());
        ++shared.calls;
      }
    }
    if (gone) {
      EndWith(LoopClose::kEvicted);
      return;
    }
    receiving = false;
    record = bytes;
    recordSize = size;
    endAfter = linger = false;
    decodedOnDone = !stream.HoldsBeyondBlock();
    decodedLate = false;
    calling = true;
    Rearm();
    if (decodedOnDone) {  // a record within one block: the leader runs it once the round ends
      inlineCall = true;
      (home.pendingTail != nullptr ? home.pendingTail->nextPending : home.pendingHead) = this;
      home.pendingTail = this;
      return;
    }
    Submit();
  }

  void Submit() noexcept {
    inlineCall = false;
    Loop().ExpectPosts(1);
    shared.workers->Submit(this);
  }

  void OnRefused(LoopStream&, io::RecordFramer::Status, const uint8_t* bytes,
                 std::size_t size) noexcept override {
    // The decoder says what is wrong with the bytes: the worker decodes them and reports it.
    OnRecord(stream, bytes, size, 0);
  }

  void OnSent(LoopStream&) noexcept override {
    if (ending) {
      Finish();
      return;
    }
    if (calling) {
      std::lock_guard<std::mutex> hold(sendLock);
      if (sendTaken) {
        sendDone = true;
        sendChanged.notify_all();
      }
    }
    // The answer is out: an idle client waits for its next record from now.
    if (!calling && !receiving) idleSince = LoopClock::now();
    Rearm();
  }

  void OnDeadline(LoopStream&) noexcept override {
    const TimePoint now = LoopClock::now();
    const ConnectionLimits& l = limits;
    if (lingering) {
      EndWith(LoopClose::kHost);
      return;
    }
    if (stream.Unsent() > 0 && l.readTimeout > 0.0 && writeBy <= now) {
      EndWith(LoopClose::kWriteTime);
      return;
    }
    if (!handshaken) {
      if (openBy <= now) {
        EndWith(LoopClose::kHandshakeTime);
        return;
      }
    } else if (calling) {
    } else if (receiving) {
      if (l.recordTimeout > 0.0 && recordBy <= now) {
        EndWith(LoopClose::kRecordTime);
        return;
      }
      if (l.readTimeout > 0.0 && !stream.WaitsForRoom() &&
          After(stream.LastArrival(), l.readTimeout) <= now) {
        EndWith(LoopClose::kStalled);
        return;
      }
    } else if (parked) {
      if (nextChance <= now && TryTakeSlot(now)) return;
      if (giveUpAt <= now) {
        EndWith(LoopClose::kNoSlot);
        return;
      }
    } else if (stream.Unsent() == 0 && l.idleTimeout > 0.0 &&
               After(idleSince, l.idleTimeout) <= now) {
      EndWith(LoopClose::kIdleTime);
      return;
    }
    Rearm();
  }

  void OnEnded(LoopStream&, int32_t error) noexcept override {
    if (!reasonSet) {
      reasonSet = true;
      close.phase = Where();
      close.error = error;
      if (error == 0)
        endReason = LoopClose::kPeerEnd;
      else if (error == LoopStream::kBadTag)
        endReason = LoopClose::kBadTag;
      else if (error == kOutOfMemory)
        endReason = LoopClose::kOutOfMemory;
      else
        endReason = LoopClose::kSystemError;
    }
    ended = true;
    Cancel();
  }

  void OnReleased(LoopStream&) noexcept override {
    Cancel();
    ended = true;
    released = true;
    LoopState* grantLoop = nullptr;
    int32_t granted = 0;
    bool wake;
    {
      std::lock_guard<std::mutex> hold(shared.slotLock);
      shared.slots.Remove(&slot);
      if (waitsForSlot) Unwait();
      // The slot freed goes to the client that has waited longest for one.
      if (shared.waitHead != nullptr && !shared.stopping &&
          shared.slots.Taken() < shared.limits.maxConnections) {
        LoopClient* next = shared.waitHead;
        next->Unwait();
        shared.slots.Enter(&next->slot, SlotPhase::kIdle, LoopClock::now());
        grantLoop = &next->home;
        granted = next->id;
      }
      wake = --shared.active == 0 || shared.stopping;
    }
    if (wake) shared.changed.notify_all();
    if (grantLoop != nullptr) {
      try {
        std::lock_guard<std::mutex> hold(grantLoop->lock);
        grantLoop->grants.push_back(granted);
      } catch (...) {
        // No room to tell it: the waiter finds its slot when it next looks (nextChance).
      }
      shared.Wake(*grantLoop);
    }
    if (endReason != LoopClose::kHost && !lingering) {
      close.reason = endReason;
      close.limits = &limits;
      close.peerTag = stream.PeerTag(&close.peerTagSize);
      shared.host.OnClosed(id, close);
    }
    shared.group->Leave(home.index);
    if (!calling) Destroy();
  }

  // Under shared.slotLock: off the list of clients waiting for a slot.
  void Unwait() noexcept {
    (waitPrevious != nullptr ? waitPrevious->waitNext : shared.waitHead) = waitNext;
    (waitNext != nullptr ? waitNext->waitPrevious : shared.waitTail) = waitPrevious;
    waitPrevious = waitNext = nullptr;
    waitsForSlot = false;
    --shared.waiting;
  }

  // Under shared.slotLock: onto the end of that list.
  void Wait() noexcept {
    waitsForSlot = true;
    waitPrevious = shared.waitTail;
    waitNext = nullptr;
    (shared.waitTail != nullptr ? shared.waitTail->waitNext : shared.waitHead) = this;
    shared.waitTail = this;
    ++shared.waiting;
  }

  // A parked client looks for a slot: true when it has one now (and reads on).
  bool TryTakeSlot(TimePoint now) noexcept;

  // A parked client given a slot: reads its next record.
  void Unpark() noexcept {
    if (!parked || ended) return;
    parked = false;
    idleSince = LoopClock::now();
    stream.Resume();
    Rearm();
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
  void RunHandler() noexcept {
    LoopCall call(*this);
    tServing = &shared;
    try {
      shared.host.OnRecord(call, record, recordSize, !handshaken);
    } catch (...) {
      call.EndAfterAnswer();
    }
    tServing = nullptr;
    endAfter = call.endAfter_;
    linger = call.linger_;
  }

  void Run() noexcept override {
    RunHandler();
    Loop().Post(&doneTask);
  }

  // On the loop's leader, the loop left unattended meanwhile.
  void RunInline() noexcept {
    try {
      base::AutoReleaseScope pool;  // may find no memory for itself: the connection ends then
      RunHandler();
    } catch (...) {
      endAfter = true;
    }
  }

  void Drop() noexcept override {
    endAfter = true;
    Loop().Post(&doneTask);
  }

  static void CallDone(LoopClient* client) noexcept { client->AfterCall(); }

  // Runs before the call's end (posted before it), so the client is alive.
  static void DecodedOnLoop(LoopClient* client) noexcept { client->stream.Decoded(); }

  void AfterCall() noexcept {
    calling = false;
    if (!inlineCall) Loop().ExpectPosts(-1);
    if (decodedLate) stream.Decoded();
    const bool leaving = endAfter || cancelled.load(std::memory_order_acquire);
    bool stop;
    bool park = false;
    {
      std::lock_guard<std::mutex> hold(shared.slotLock);
      --shared.calls;
      stop = shared.stopping;
      // Out of the call before its answer leaves, so that a newcomer the client sends once it
      // has the answer finds this connection between calls.
      if (!leaving && !stop && !released) {
        if (waitsForSlot)
          park = true;
        else if (slot.phase != SlotPhase::kFree)
          shared.slots.Enter(&slot, SlotPhase::kIdle, LoopClock::now());
      }
    }
    if (stop) shared.changed.notify_all();
    if (released) {
      TellAnswered();
      Destroy();
      return;
    }
    if (!answer.empty()) {
      // Written behind whatever the call sent; the next record is read meanwhile.
      try {
        stream.Send(answer.data(), answer.size());
      } catch (...) {
        TellAnswered();
        EndWith(LoopClose::kOutOfMemory);
        return;
      }
      NoteSend();
      answer.clear();
      if (answer.capacity() > 64 * 1024) std::vector<uint8_t>().swap(answer);
    }
    TellAnswered();
    if (leaving || stop) {
      EndOnceSent(endAfter ? LoopClose::kHost : LoopClose::kStopping);
      return;
    }
    handshaken = true;
    idleSince = LoopClock::now();
    if (park) {
      parked = true;
      const TimePoint now = LoopClock::now();
      giveUpAt = limits.idleTimeout > 0.0 ? After(now, limits.idleTimeout) : kNever;
      if (!TryTakeSlot(now)) Rearm();
      return;
    }
    stream.Resume();
    Rearm();
  }

  void TellAnswered() noexcept {
    if (!answerNote) return;
    Ref<IOXType> note;
    std::swap(note, answerNote);
    shared.host.OnAnswered(id, note.get());
  }

  static void SendOnLoop(LoopClient* client) noexcept {
    std::vector<uint8_t> bytes;
    {
      std::lock_guard<std::mutex> hold(client->sendLock);
      bytes.swap(client->outbox);
      client->sendTaken = true;  // on the stream before this thread reports an OnSent
    }
    bool failed = client->released || client->ended;
    if (!failed) {
      try {
        client->stream.Send(bytes.data(), bytes.size());
        client->NoteSend();
        client->Rearm();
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

// Under shared.slotLock, for a newcomer when every slot is taken: the slot of the connection that
// has waited longest, if it has waited out `grace`; else sets `*nextChance` to when it will have.
bool EvictFor(LoopServer::Shared& shared, double grace, TimePoint now, Eviction* eviction,
              TimePoint* nextChance) noexcept {
  SlotLink* oldest = shared.slots.LongestWaiting();
  const TimePoint polled = After(now, std::max(grace, 0.01));
  if (oldest == nullptr) {
    *nextChance = polled;  // every slot works: a call's end or a close frees one
    return false;
  }
  const TimePoint free = After(oldest->since, grace);
  if (free > now) {
    *nextChance = std::min(free, polled);
    return false;
  }
  LoopClient* victim = static_cast<ClientSlot*>(oldest)->client;
  victim->evicted = true;
  eviction->loop = &victim->home;
  eviction->id = victim->id;
  eviction->phase = oldest->phase;
  eviction->seconds = std::chrono::duration<double>(now - oldest->since).count();
  shared.slots.Remove(oldest);
  return true;
}

void TellEviction(LoopServer::Shared& shared, const Eviction& eviction, int32_t taker) noexcept {
  if (eviction.loop == nullptr) return;
  try {
    std::lock_guard<std::mutex> hold(eviction.loop->lock);
    eviction.loop->evictions.push_back(eviction.id);
  } catch (...) {
    // No room to tell its loop: it is closed when its next record starts (the mark holds).
  }
  shared.Wake(*eviction.loop);
  shared.host.OnEvicted(eviction.id, taker, eviction.phase, eviction.seconds);
}

}  // namespace

bool LoopClient::TryTakeSlot(TimePoint now) noexcept {
  Eviction eviction;
  bool got = false;
  {
    std::lock_guard<std::mutex> hold(shared.slotLock);
    if (!waitsForSlot) {
      got = true;
    } else if (shared.slots.Taken() < shared.limits.maxConnections ||
               EvictFor(shared, limits.evictionGrace, now, &eviction, &nextChance)) {
      Unwait();
      shared.slots.Enter(&slot, SlotPhase::kIdle, now);
      got = true;
    }
  }
  if (eviction.loop != nullptr) TellEviction(shared, eviction, id);
  if (got) Unpark();
  return got;
}

namespace {

void LeadTask::Run() noexcept { loop->shared->Lead(*loop); }

}  // namespace

// Leads `state`'s loop round by round; the calls a round read run here, in order, each within a
// permit of the pool (without one, a call waits in the pool's queue). While a handler runs the
// loop is left unattended: should the watch take it over meanwhile, the call ends on the loop
// like a worker's, and this thread goes back to the pool.
void LoopServer::Shared::Lead(LoopState& state) noexcept {
  EventLoop& loop = group->Loop(state.index);
  for (;;) {
    if (!loop.RunRound()) return;
    while (LoopClient* client = state.pendingHead) {
      state.pendingHead = client->nextPending;
      if (state.pendingHead == nullptr) state.pendingTail = nullptr;
      client->nextPending = nullptr;
      if (!workers->TryTakePermit()) {
        client->Submit();
        continue;
      }
      const uint64_t away = state.lead.load(std::memory_order_relaxed) + 1;
      state.handlers.fetch_add(1, std::memory_order_relaxed);
      state.lead.store(away, std::memory_order_seq_cst);
      workers->NoteHandler();
      client->RunInline();
      // The permit goes back once the call's end is with the loop, as a worker's does: Stop
      // waits for the permits before it waits for the loops' posts.
      uint64_t expected = away;
      if (!state.lead.compare_exchange_strong(expected, away + 1, std::memory_order_acq_rel)) {
        loop.Post(&client->doneTask);
        workers->ReturnPermit();
        return;
      }
      client->AfterCall();
      workers->ReturnPermit();
    }
  }
}

// A loop whose leader has run one handler since the last look (the same count, still away)
// goes to the watching thread; so does one whose handler needs the loop for a send.
WorkerTask* LoopServer::Shared::Watch::Look(bool* busy) noexcept {
  bool active = false;
  for (auto& state : shared->loops) {
    const uint64_t lead = state->lead.load(std::memory_order_seq_cst);
    const uint64_t handlers = state->handlers.load(std::memory_order_seq_cst);
    if (handlers != state->seenHandlers) {
      active = true;
      state->seenHandlers = handlers;
    }
    if ((lead & 1u) != 0) {
      active = true;
      if (lead == state->seenLead || state->relief.load(std::memory_order_acquire)) {
        uint64_t expected = lead;
        if (state->lead.compare_exchange_strong(expected, lead + 1, std::memory_order_acq_rel)) {
          state->relief.store(false, std::memory_order_relaxed);
          state->seenLead = 0;
          *busy = true;
          return &state->leadTask;
        }
      }
    }
    state->seenLead = lead;
  }
  *busy = active;
  return nullptr;
}

namespace {

void LoopState::RunOnLoop() noexcept {
  std::vector<LoopClient*> arrived;
  std::vector<int32_t> evicted;
  std::vector<int32_t> granted;
  StopStep step;
  {
    std::lock_guard<std::mutex> hold(lock);
    arrived.swap(arrivals);
    evicted.swap(evictions);
    granted.swap(grants);
    step = stop;
    posted = false;
  }
  for (LoopClient* client : arrived) {
    try {
      clients.emplace(client->id, client);
      client->stream.Start(client->handle, kStreamTag);
      client->Rearm();
    } catch (...) {
      if (clients.count(client->id) == 0) CloseConnection(client->handle);  // no room for it
      client->EndWith(LoopClose::kOutOfMemory);  // a handle Start could not attach is closed
    }
  }
  for (int32_t id : evicted) {
    auto found = clients.find(id);
    if (found == clients.end()) continue;
    LoopClient* client = found->second;
    // Closed after what it has sent: an answer its client has not read yet still reaches it.
    if (client->calling)
      client->EndWith(LoopClose::kEvicted);
    else
      client->EndOnceSent(LoopClose::kEvicted);
  }
  for (int32_t id : granted) {
    auto found = clients.find(id);
    if (found != clients.end()) found->second->Unpark();
  }
  if (step != StopStep::kNone) {
    // Ending a started stream releases it later, so the map stays as it is meanwhile.
    for (auto& entry : clients) {
      LoopClient* client = entry.second;
      if (step == StopStep::kAll || !client->calling) client->EndWith(LoopClose::kStopping);
    }
  }
}

}  // namespace

void LoopServerHost::OnRecord(LoopCall& call, const uint8_t* bytes, std::size_t size,
                              bool handshake) {
  IOXType* value = nullptr;
  try {
    value = DecodeRecord(bytes, size, call.Limits().recordBudget);
  } catch (const base::IOXException& failure) {
    call.RecordDecoded();
    OnBadRecord(call, failure);
    call.EndAfterAnswer();
    return;
  }
  call.RecordDecoded();
  if (handshake)
    OnHandshake(call, value);
  else if (value->Kind() == base::ValueKind::kNull)
    call.EndAfterAnswer();
  else
    OnRequest(call, value);
}

LoopServer::LoopServer(LoopServerHost& host, const LoopServerLimits& limits)
    : shared_(std::make_unique<Shared>(host, limits)) {}

LoopServer::~LoopServer() { Stop(); }

void LoopServer::Start(data::IOXString* pipeName) {
  Shared& shared = *shared_;
  const LoopServerLimits& limits = shared.limits;
  try {
    shared.group = std::make_unique<LoopGroup>(
        limits.loops > 0 ? limits.loops : LoopGroup::DefaultLoops(), false);
    shared.wire.cap = static_cast<std::size_t>(limits.wireBudget);
    for (int32_t i = 0; i < shared.group->Size(); ++i) {
      shared.loops.push_back(std::make_unique<LoopState>());
      shared.loops.back()->shared = &shared;
      shared.loops.back()->index = i;
      shared.loops.back()->leadTask.loop = shared.loops.back().get();
      shared.loops.back()->buffers.SetShare(&shared.wire, &shared.group->Loop(i));
      shared.wire.pools.push_back(&shared.loops.back()->buffers);
    }
    shared.watch.shared = &shared;
    shared.workers = std::make_unique<WorkerPool>(
        limits.workers > 0 ? limits.workers : WorkerPool::DefaultWorkers(), shared.group->Size(),
        &shared.watch);
    for (auto& loop : shared.loops) shared.workers->Lead(&loop->leadTask);
    listener_ = io::PipeListener::Create(pipeName, limits.pendingInstances > 0
                                                       ? limits.pendingInstances
                                                       : io::PipeListener::kMaxPendingInstances);
    acceptThread_ = std::thread([this] { Accept(); });
  } catch (...) {
    if (listener_) listener_->Close();
    listener_.Clear();
    if (shared.group) shared.group->Stop();  // the leaders leave their loops
    if (shared.workers) shared.workers->Stop();
    shared.workers.reset();
    shared.group.reset();
    shared.loops.clear();
    shared.wire.pools.clear();
    throw;
  }
}

void LoopServer::SetConnectionLimits(const ConnectionLimits& limits) noexcept {
  std::lock_guard<std::mutex> hold(shared_->slotLock);
  shared_->newcomers = limits;
}

bool LoopServer::OnOwnThread() const noexcept {
  return tServing == shared_.get() || std::this_thread::get_id() == acceptThread_.get_id();
}

// Admits each client the listener accepts: a free slot, or the slot of the connection that has
// waited longest without a record arriving (marked evicted under the same lock that a record's
// start takes), or a place among those waiting for one, or else it is closed at once. What is
// posted to the loops, and told to the host, is posted and told after the lock is left.
// Takes one newcomer off the backlog with the reserved descriptor and closes it at once: its
// client sees the end of the stream instead of waiting for a descriptor that may not come.
void LoopServer::Shed(DescriptorReserve& reserve) noexcept {
  reserve.Release();
  try {
    base::AutoReleaseScope pool;
    Ref<io::IOXNamedPipe> newcomer(listener_->Accept(kShedWait));
    if (newcomer) refused_.fetch_add(1, std::memory_order_relaxed);
    newcomer.Clear();  // closes it
  } catch (...) {
    // Nobody to take (a client that went), or not even the reserve helped: the next round tells.
  }
  reserve.Retake();
  NoteShed();
}

void LoopServer::NoteShed() noexcept {
  ++shed_;
  const LoopClock::time_point now = LoopClock::now();
  if (now - lastShedReport_ >= Span(kShedReportSeconds)) {
    lastShedReport_ = now;
    shared_->host.OnShed(shed_);
    shed_ = 0;
  }
}

void LoopServer::Accept() noexcept {
  DescriptorReserve reserve;
  for (;;) {
    try {
      base::AutoReleaseScope pool;
      if (!AcceptOne()) return;  // stopped
    } catch (const base::IOXException& failure) {
      if (OutOfDescriptors(failure)) {
        Shed(reserve);
      } else {  // out of memory, ...: a pause, so that a lasting failure does not spin
        shared_->host.OnAcceptFailed(failure);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    } catch (...) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

bool LoopServer::AcceptOne() {
  Shared& shared = *shared_;
  {
    Ref<io::IOXNamedPipe> channel(listener_->Accept(0));
    if (!channel) return false;
    LoopClient* client = nullptr;
    try {
      const io::Handle handle = TakeOverConnection(channel.get());
      const int32_t loop = shared.group->Join();
      LoopState& home = *shared.loops[static_cast<size_t>(loop)];
      try {
        client = new LoopClient(shared, home, handle);
      } catch (...) {
        shared.group->Leave(loop);
        CloseConnection(handle);
        throw;
      }
    } catch (const base::IOXException& failure) {  // the newcomer is closed with its channel
      refused_.fetch_add(1, std::memory_order_relaxed);
      if (OutOfDescriptors(failure)) NoteShed();
      return true;
    } catch (...) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    channel.Clear();
    Eviction eviction;
    bool admitted = true;
    bool waits = false;
    int32_t taken = 0;
    int32_t waiting = 0;
    {
      std::lock_guard<std::mutex> hold(shared.slotLock);
      const TimePoint now = LoopClock::now();
      client->limits = shared.newcomers;
      if (shared.slots.Taken() >= shared.limits.maxConnections) {
        TimePoint unused;
        if (!EvictFor(shared, client->limits.evictionGrace, now, &eviction, &unused)) {
          waits = shared.waiting < shared.limits.maxWaiting;
          admitted = waits;
        }
      }
      if (admitted) {
        client->id = shared.nextId++;
        if (waits)
          client->Wait();
        else
          shared.slots.Enter(&client->slot, SlotPhase::kOpening, now);
        ++shared.active;
        if (client->limits.handshakeTimeout > 0.0)
          client->openBy = After(now, client->limits.handshakeTimeout);
      } else {
        taken = shared.slots.Taken();
        waiting = shared.waiting;
      }
    }
    if (!admitted) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      shared.group->Leave(client->home.index);
      CloseConnection(client->handle);
      delete client;
      shared.host.OnTurnedAway(taken, waiting);
      return true;
    }
    client->stream.SetRecordBudget(client->limits.recordBudget);
    served_.fetch_add(1, std::memory_order_relaxed);
    const int32_t id = client->id;
    LoopState& home = client->home;
    if (eviction.loop != nullptr) evicted_.fetch_add(1, std::memory_order_relaxed);
    shared.host.OnAdmitted(id, waits);
    TellEviction(shared, eviction, id);
    bool queued = true;
    try {
      std::lock_guard<std::mutex> hold(home.lock);
      home.arrivals.push_back(client);
    } catch (...) {
      queued = false;
    }
    if (!queued) {  // no memory to hand it to its loop: it goes as if its client had closed
      bool none;
      {
        std::lock_guard<std::mutex> hold(shared.slotLock);
        shared.slots.Remove(&client->slot);
        if (client->waitsForSlot) client->Unwait();
        none = --shared.active == 0;
      }
      if (none) shared.changed.notify_all();
      shared.group->Leave(home.index);
      CloseConnection(client->handle);
      delete client;
      return true;
    }
    shared.Wake(home);
  }
  return true;
}

void LoopServer::Stop(double grace) noexcept {
  Shared& shared = *shared_;
  if (!shared.group) return;
  if (listener_) listener_->Stop();
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard<std::mutex> hold(shared.slotLock);
    shared.stopping = true;
  }
  shared.WakeAll(StopStep::kOutsideCalls);
  int32_t running = 0;
  {
    std::unique_lock<std::mutex> hold(shared.slotLock);
    shared.changed.wait_for(hold, std::chrono::duration<double>(grace),
                            [&shared] { return shared.calls == 0; });
    running = shared.calls;
  }
  if (running > 0) shared.host.OnCutting(running, grace);
  shared.WakeAll(StopStep::kAll);
  {
    std::unique_lock<std::mutex> hold(shared.slotLock);
    shared.changed.wait(hold, [&shared] { return shared.active == 0; });
  }
  shared.workers->StopTasks();  // every handler has returned; their ends are posted to the loops
  for (int32_t i = 0; i < shared.group->Size(); ++i) {
    Barrier barrier;
    shared.group->Loop(i).Post(&barrier);
    barrier.Await();
  }
  shared.group->Stop();    // the leaders leave their loops
  shared.workers->Stop();  // and the threads end
  shared.group.reset();
  if (listener_) listener_->Close();
  listener_.Clear();
}

int32_t LoopServer::ActiveConnections() const noexcept {
  std::lock_guard<std::mutex> hold(shared_->slotLock);
  return shared_->active;
}

int32_t LoopCall::ConnectionId() const noexcept { return client_.id; }

const ConnectionLimits& LoopCall::Limits() const noexcept { return client_.limits; }

bool LoopCall::Handshaken() const noexcept { return client_.handshaken; }

void LoopCall::RecordDecoded() noexcept {
  if (decoded_) return;
  decoded_ = true;
  // A first block held to the call's end costs no more than the post that would give it back
  // sooner, and counts in no budget.
  if (client_.decodedOnDone)
    client_.decodedLate = true;
  else
    client_.Loop().Post(&client_.decodedTask);
}

void LoopCall::Answer(const IOXType* record) {
  std::vector<uint8_t> bytes;
  EncodeRecord(record, bytes);
  client_.answer.swap(bytes);
}

void LoopCall::NoteAnswer(IOXType* note) noexcept {
  Ref<IOXType> kept(note);
  std::swap(kept, client_.answerNote);
}

IOXType* LoopCall::HostState() const noexcept { return client_.hostState.get(); }

void LoopCall::SetHostState(IOXType* state) noexcept {
  Ref<IOXType> kept(state);
  std::swap(kept, client_.hostState);  // the one before goes with a plain release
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
    client.sendDone = client.sendTaken = false;
  }
  client.Loop().Post(&client.sendTask);
  if (client.inlineCall) {  // this thread left the loop to run the call: another leads it now
    client.home.relief.store(true, std::memory_order_release);
    client.shared.workers->WakeWatch();
  }
  std::unique_lock<std::mutex> hold(client.sendLock);
  const double limit = client.limits.readTimeout;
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
