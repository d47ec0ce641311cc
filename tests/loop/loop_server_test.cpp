// The serving core on loops and workers, driven by plain clients over real pipes: a handler that
// blocks holds up no other connection, many connections are served by a few threads, and slots
// go to newcomers from the connections that wait longest, never from one whose record arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/io/named_pipe.h"
#include "oxcore/io/record_framer.h"
#include "oxcore/ncomm/loop_server.h"
#include "oxcore/ncomm/record_codec.h"
#include "tests/support/ncomm_scripted_peer.h"

namespace oxcore::ncomm::detail {
namespace {

const uint8_t kTag[8] = {'O', 'X', 'N', 'C', 0, 0, 1, 44};

// Answers "Echo" with {"n": n}, holds "Block" until the gate opens (or its connection ends).
struct Host final : LoopServerHost {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  std::atomic<int32_t> blocked{0};

  void OnHandshake(LoopCall& call, IOXType*) override {
    call.Answer(data::NewMap(kAutoRelease, data::Literal("version"),
                             data::NewInt(kAutoRelease, int32_t{300}), nullptr));
  }
  void OnRequest(LoopCall& call, IOXType* value) override {
    auto* request = Cast<data::IOXList>(value);
    auto* name = Cast<data::IOXString>(request->Get(0));
    if (name->Equals(data::Literal("Block"))) {
      ++blocked;
      std::unique_lock<std::mutex> hold(lock);
      while (!open && !call.IsCancelled()) changed.wait_for(hold, std::chrono::milliseconds(10));
    }
    if (name->Equals(data::Literal("Progress"))) {  // two progress records, sent and waited for
      for (int32_t step = 1; step <= 2; ++step) {
        IOXType* progress[] = {data::NewInt(kAutoRelease, int32_t{2}),
                               data::NewMap(kAutoRelease, data::Literal("n"),
                                            data::NewInt(kAutoRelease, -step), nullptr)};
        call.Send(data::NewList(kAutoRelease, 2, progress));
      }
    }
    auto* arguments = Cast<data::IOXMap>(request->Get(1));
    if (name->Equals(data::Literal("Big"))) {  // more than a socket's buffer takes at once
      const std::u16string big(kBigAnswer, u'b');
      arguments =
          data::NewMap(kAutoRelease, data::Literal("n"), arguments->Get(data::Literal("n")),
                       data::Literal("big"), data::NewString(kAutoRelease, big.c_str()), nullptr);
    }
    IOXType* elements[] = {data::NewInt(kAutoRelease, int32_t{0}), arguments};
    call.Answer(data::NewList(kAutoRelease, 2, elements));
  }
  static constexpr std::size_t kBigAnswer = 1u << 20;
  void OnBadRecord(LoopCall&, const base::IOXException&) override {}
  void Open() {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    changed.notify_all();
  }
};

// A client that speaks the protocol with raw bytes.
class Client {
 public:
  explicit Client(data::IOXString* name) {
    // Win32: a burst of clients may find every waiting instance taken for a moment.
    for (int32_t attempt = 0; !pipe_; ++attempt) {
      try {
        pipe_ = io::WinNamedPipe::Open(name,
                                       io::WinNamedPipe::kModeRead | io::WinNamedPipe::kModeWrite);
      } catch (const base::IOXException&) {
        if (attempt == 1000) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    pipe_->SetTimeout(20);
    Put(kTag, 8);
    std::vector<uint8_t> handshake;
    EncodeRecord(data::NewMap(kAutoRelease, nullptr), handshake);
    Put(handshake.data(), handshake.size());
  }
  // Reads the server's tag and handshake answer.
  void Opened() {
    uint8_t tag[8];
    Get(tag, 8);
    EXPECT_EQ(0, std::memcmp(tag, kTag, 8));
    Next();
  }
  void Send(const char* call, int32_t n) {
    IOXType* elements[] = {
        data::NewString(kAutoRelease, std::u16string(call, call + std::strlen(call)).c_str()),
        data::NewMap(kAutoRelease, data::Literal("n"), data::NewInt(kAutoRelease, n), nullptr)};
    std::vector<uint8_t> bytes;
    EncodeRecord(data::NewList(kAutoRelease, 2, elements), bytes);
    Put(bytes.data(), bytes.size());
  }
  void SendBytes(const std::vector<uint8_t>& bytes) { Put(bytes.data(), bytes.size()); }
  // The n of the next answer; raises at the end of the stream.
  int64_t Answer() {
    auto* record = Cast<data::IOXList>(Next());
    return Cast<data::IOXNumber>(Cast<data::IOXMap>(record->Get(1))->Get(data::Literal("n")))
        ->Int64Value();
  }
  // The size of the record Answer read last.
  std::size_t LastSize() const noexcept { return lastSize_; }
  int64_t Call(const char* call, int32_t n) {
    Send(call, n);
    return Answer();
  }

 private:
  void Put(const void* bytes, std::size_t count) {
    ASSERT_EQ(static_cast<int32_t>(count), pipe_->Write(bytes, static_cast<int32_t>(count)));
  }
  void Get(uint8_t* bytes, std::size_t count) {
    std::size_t at = 0;
    while (at < count) {
      const int32_t got = pipe_->Read(bytes + at, static_cast<int32_t>(count - at));
      if (got <= 0) base::ThrowException("end of stream");
      at += static_cast<std::size_t>(got);
    }
  }
  IOXType* Next() {
    io::RecordFramer framer;
    for (;;) {
      if (framer.Scan(in_.data(), in_.size()) == io::RecordFramer::kComplete) break;
      const std::size_t before = in_.size();
      in_.resize(before + framer.Needed());
      Get(in_.data() + before, framer.Needed());
    }
    lastSize_ = framer.RecordSize();
    IOXType* value = DecodeRecord(in_.data(), framer.RecordSize(), 0);
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(framer.RecordSize()));
    return value;
  }
  Ref<io::IOXNamedPipe> pipe_;
  std::vector<uint8_t> in_;
  std::size_t lastSize_ = 0;
};

LoopServerLimits Limits(int32_t maxConnections, int32_t loops, int32_t workers) {
  LoopServerLimits limits;
  limits.maxConnections = maxConnections;
  limits.loops = loops;
  limits.workers = workers;
  return limits;
}

// A core serving Host on a pipe of its own.
struct Running {
  Host host;
  LoopServer server;
  data::IOXString* name;
  Running(const LoopServerLimits& limits, const char* tag)
      : server(host, limits), name(nctest::UniquePipeName(tag)) {
    server.Start(name);
  }
};

TEST(LoopServerTest, ABlockingHandlerHoldsUpNoOtherConnection) {
  base::AutoReleaseScope pool;
  Running running(Limits(16, 1, 4), "loop-block");
  Host& host = running.host;
  LoopServer& server = running.server;
  data::IOXString* name = running.name;
  Client blocked(name);
  blocked.Opened();
  blocked.Send("Block", 7);
  while (host.blocked == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::thread> others;
  std::atomic<int32_t> answered{0};
  for (int32_t c = 0; c < 3; ++c) {
    others.emplace_back([&, c] {
      base::AutoReleaseScope threadPool;
      Client client(name);
      client.Opened();
      for (int32_t i = 0; i < 100; ++i)
        if (client.Call("Echo", c * 1000 + i) == c * 1000 + i) ++answered;
    });
  }
  for (std::thread& other : others) other.join();
  EXPECT_EQ(300, answered.load()) << "on the one loop, while a handler blocks";
  host.Open();
  EXPECT_EQ(7, blocked.Answer());
  // Progress goes out before the answer, in order.
  blocked.Send("Progress", 8);
  EXPECT_EQ(-1, blocked.Answer());
  EXPECT_EQ(-2, blocked.Answer());
  EXPECT_EQ(8, blocked.Answer());
  server.Stop();
  EXPECT_EQ(0, server.ActiveConnections());
}

// The loop's own thread runs a short call itself; one that blocks after the server has been quiet
// for a while (nothing watched) still loses the loop to another thread, and the other clients of
// that loop are served meanwhile.
TEST(LoopServerTest, AHandlerThatBlocksAfterAQuietSpellLosesItsLoop) {
  base::AutoReleaseScope pool;
  Running running(Limits(16, 1, 2), "loop-quiet");
  Client blocked(running.name);
  blocked.Opened();
  Client other(running.name);
  other.Opened();
  for (int32_t round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    blocked.Send("Block", round);
    while (running.host.blocked == round) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(round + 10, other.Call("Echo", round + 10)) << "round " << round;
    {
      std::lock_guard<std::mutex> hold(running.host.lock);
      running.host.open = true;
    }
    running.host.changed.notify_all();
    EXPECT_EQ(round, blocked.Answer());
    std::lock_guard<std::mutex> hold(running.host.lock);
    running.host.open = false;
  }
  running.server.Stop();
  EXPECT_EQ(0, running.server.ActiveConnections());
}

// Requests sent together, before any answer is read: answers too big for the system to take at
// once, progress records and short answers reach the client whole and in the order of the
// requests, whichever thread sends them.
TEST(LoopServerTest, AnswersOfRequestsSentTogetherArriveWholeAndInOrder) {
  base::AutoReleaseScope pool;
  Running running(Limits(16, 1, 4), "loop-order");
  Client client(running.name);
  client.Opened();
  const char* calls[] = {"Big",  "Echo",     "Progress", "Big", "Big",
                         "Echo", "Progress", "Echo",     "Big"};
  int32_t n = 0;
  // Read at once, and read once the big answers have filled the pipe.
  for (int32_t round = 0; round < 20; ++round) {
    const int32_t first = n;
    for (const char* call : calls) client.Send(call, ++n);
    if (round % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int32_t expected = first;
    for (const char* call : calls) {
      if (std::strcmp(call, "Progress") == 0) {
        EXPECT_EQ(-1, client.Answer());
        EXPECT_EQ(-2, client.Answer());
      }
      EXPECT_EQ(++expected, client.Answer()) << call;
      if (std::strcmp(call, "Big") == 0) {
        EXPECT_LT(Host::kBigAnswer, client.LastSize());
      }
    }
  }
  running.server.Stop();
  EXPECT_EQ(0, running.server.ActiveConnections());
}

TEST(LoopServerTest, ServesAThousandConnectionsEachAnsweredOnce) {
  base::AutoReleaseScope pool;
  Running running(Limits(1000, 2, 4), "loop-many");
  LoopServer& server = running.server;
  data::IOXString* name = running.name;
  std::vector<std::unique_ptr<Client>> clients;
  for (int32_t i = 0; i < 1000; ++i) clients.push_back(std::make_unique<Client>(name));
  for (auto& client : clients) client->Opened();
  for (int32_t i = 0; i < 1000; ++i) clients[static_cast<size_t>(i)]->Send("Echo", i);
  for (int32_t i = 0; i < 1000; ++i) ASSERT_EQ(i, clients[static_cast<size_t>(i)]->Answer());
  EXPECT_EQ(1000, server.ActiveConnections());
  EXPECT_EQ(0, server.Evicted());
  clients.clear();
  server.Stop();
  EXPECT_EQ(1000, server.ConnectionsServed());
}

TEST(LoopServerTest, SlotsGoFromTheLongestWaitingNeverFromARecordArriving) {
  base::AutoReleaseScope pool;
  Running running(Limits(2, 1, 2), "loop-slots");
  LoopServer& server = running.server;
  data::IOXString* name = running.name;
  Client first(name);
  first.Opened();
  Client second(name);
  second.Opened();
  EXPECT_EQ(1, second.Call("Echo", 1));  // the second has worked since: the first waited longest
  // The second begins a record and leaves it half sent.
  second.SendBytes({0, 0, 0, 6, 0, 0, 0, 2});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Client third(name);
  third.Opened();
  EXPECT_EQ(3, third.Call("Echo", 3));
  EXPECT_EQ(1, server.Evicted());
  bool gone = false;
  try {
    first.Call("Echo", 9);
  } catch (const base::IOXException&) {
    gone = true;
  }
  EXPECT_TRUE(gone) << "the first gave its slot";
  // The second's record completes and is answered: it kept its slot.
  std::vector<uint8_t> rest;
  IOXType* elements[] = {data::Literal("Echo"),
                         data::NewMap(kAutoRelease, data::Literal("n"),
                                      data::NewInt(kAutoRelease, int32_t{2}), nullptr)};
  EncodeRecord(data::NewList(kAutoRelease, 2, elements), rest);
  second.SendBytes(std::vector<uint8_t>(rest.begin() + 8, rest.end()));
  EXPECT_EQ(2, second.Answer());
  server.Stop();
}

// A connection that does not finish its handshake, or waits too long between calls, is closed at
// its deadline; one that keeps working is not.
TEST(LoopServerTest, ClosesConnectionsAtTheirDeadlines) {
  base::AutoReleaseScope pool;
  LoopServerLimits limits = Limits(16, 1, 2);
  limits.handshakeTimeout = 0.5;
  limits.idleTimeout = 0.5;
  Running running(limits, "loop-deadlines");
  // Opens a pipe and sends nothing: not even the tag.
  Ref<io::IOXNamedPipe> silent(io::WinNamedPipe::Open(
      running.name, io::WinNamedPipe::kModeRead | io::WinNamedPipe::kModeWrite));
  silent->SetTimeout(20);
  Client idle(running.name);
  idle.Opened();
  Client busy(running.name);
  busy.Opened();
  for (int32_t i = 0; i < 14; ++i) {  // 0.7 s of calls, each well within the idle timeout
    EXPECT_EQ(i, busy.Call("Echo", i));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  uint8_t tag[8];
  int32_t got = 0;
  while (got < 8) {
    const int32_t n = silent->Read(tag + got, 8 - got);
    if (n <= 0) break;
    got += n;
  }
  EXPECT_EQ(0, silent->Read(tag, 1)) << "the silent client's stream ended";
  bool ended = false;
  try {
    idle.Call("Echo", 1);
  } catch (const base::IOXException&) {
    ended = true;
  }
  EXPECT_TRUE(ended) << "the idle client's connection was closed";
  EXPECT_EQ(99, busy.Call("Echo", 99));
  running.server.Stop();
}

}  // namespace
}  // namespace oxcore::ncomm::detail
