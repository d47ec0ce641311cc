// The event loop on its backend (epoll, or a completion port under Wine): many connections on one
// thread, reads and writes that never block it, shutdown and release, posts from other threads
// and deadlines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/string.h"
#include "oxcore/io/named_pipe.h"
#include "oxcore/io/pipe_listener.h"
#include "oxcore/ncomm/event_loop.h"
#include "oxcore/ncomm/loop_group.h"
#include "oxcore/ncomm/loop_handoff.h"
#include "tests/loop/loop_test_support.h"
#include "tests/support/ncomm_scripted_peer.h"

namespace oxcore::ncomm::detail {
namespace {

using looptest::ClientRead;
using looptest::ClientWrite;
using looptest::CloseClient;
using looptest::ConnectedPair;
using looptest::HandlePair;

// Runs `body` on the loop's thread (through Post) and waits for it.
template <class Body>
void OnLoop(EventLoop& loop, Body body) {
  struct Call final : LoopTask {
    Body* body;
    std::atomic<bool> done{false};
    void RunOnLoop() noexcept override {
      (*body)();
      done = true;
    }
  } call;
  call.body = &body;
  loop.Post(&call);
  while (!call.done) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// A connection that echoes what it reads until the end of the stream, then releases its port.
struct Echo final : IoTarget {
  EventLoop* loop = nullptr;
  LoopPort* port = nullptr;
  char buffer[64];
  std::atomic<int32_t> connected{0};
  std::atomic<int32_t> ended{-1};  // the error of the read that ended it
  std::atomic<bool> released{false};

  void Start(io::Handle handle) {
    port = loop->Attach(handle, this);
    loop->Connect(port);
  }
  void OnConnected(int32_t error) noexcept override {
    ++connected;
    if (error != 0) {
      ended = error;
      loop->Release(port);
      return;
    }
    loop->Read(port, buffer, sizeof buffer);
  }
  void OnRead(int32_t bytes, int32_t error) noexcept override {
    if (bytes == 0) {
      ended = error;
      loop->Release(port);
      return;
    }
    loop->Write(port, buffer, bytes);
  }
  void OnWritten(int32_t error) noexcept override {
    if (error != 0) {
      loop->Release(port);
      return;
    }
    loop->Read(port, buffer, sizeof buffer);
  }
  void OnReleased() noexcept override { released = true; }
};

struct RunningLoop {
  EventLoop loop;
  std::thread thread;
  RunningLoop() : thread([this] { loop.Run(); }) {}
  ~RunningLoop() {
    loop.Quit();
    thread.join();
  }
};

bool WaitFor(const std::function<bool()>& condition) {
  for (int32_t i = 0; i < 20000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// Many connections on one loop thread, each echoing in turn, and each released at its client's
// close: nothing of them is left.
TEST(EventLoopTest, ServesManyConnectionsOnOneThread) {
  constexpr int32_t kConnections = 100;
  RunningLoop running;
  std::vector<std::unique_ptr<Echo>> echoes;
  std::vector<io::Handle> clients;
  for (int32_t i = 0; i < kConnections; ++i) {
    const HandlePair pair = ConnectedPair();
    echoes.push_back(std::make_unique<Echo>());
    Echo* echo = echoes.back().get();
    echo->loop = &running.loop;
    OnLoop(running.loop, [echo, &pair] { echo->Start(pair.server); });
    clients.push_back(pair.client);
  }
  for (int32_t round = 0; round < 3; ++round) {
    for (int32_t i = 0; i < kConnections; ++i) {
      char sent[16];
      const int32_t length = std::snprintf(sent, sizeof sent, "c%d r%d", i, round);
      ASSERT_TRUE(ClientWrite(clients[i], sent, length));
      char back[16] = {};
      ASSERT_TRUE(ClientRead(clients[i], back, length));
      ASSERT_EQ(0, std::memcmp(sent, back, static_cast<size_t>(length))) << i;
    }
  }
  for (io::Handle client : clients) CloseClient(client);
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& echo : echoes)
      if (!echo->released) return false;
    return true;
  }));
  for (const auto& echo : echoes) {
    EXPECT_EQ(1, echo->connected.load());
    EXPECT_EQ(0, echo->ended.load()) << "a close is the end of the stream, not a failure";
  }
  OnLoop(running.loop, [&] { EXPECT_EQ(0, running.loop.Ports()); });
}

// A write to a client that does not read stays in progress without holding up the loop; it ends
// once the client reads. Shutdown then ends a read in progress.
TEST(EventLoopTest, AStalledWriteBlocksNothingAndShutdownEndsARead) {
  struct Writer final : IoTarget {
    EventLoop* loop = nullptr;
    LoopPort* port = nullptr;
    std::vector<char> bytes = std::vector<char>(1 << 20, 'x');
    char buffer[8];
    std::atomic<int32_t> written{-1};
    std::atomic<int32_t> readEnded{-1};
    std::atomic<bool> released{false};
    void OnRead(int32_t bytesRead, int32_t error) noexcept override {
      readEnded = bytesRead == 0 ? error : -2;
    }
    void OnWritten(int32_t error) noexcept override { written = error; }
    void OnReleased() noexcept override { released = true; }
  } writer;
  RunningLoop running;
  const HandlePair pair = ConnectedPair();
  writer.loop = &running.loop;
  OnLoop(running.loop, [&] {
    writer.port = running.loop.Attach(pair.server, &writer);
    running.loop.Write(writer.port, writer.bytes.data(), static_cast<int32_t>(writer.bytes.size()));
  });
  // The loop still runs posted work at once while the write waits for the client.
  std::atomic<int32_t> posted{0};
  for (int32_t i = 0; i < 10; ++i) OnLoop(running.loop, [&] { ++posted; });
  EXPECT_EQ(10, posted.load());
  EXPECT_EQ(-1, writer.written.load());
  std::vector<char> received(writer.bytes.size());
  ASSERT_TRUE(ClientRead(pair.client, received.data(), static_cast<int32_t>(received.size())));
  EXPECT_TRUE(received == writer.bytes);
  ASSERT_TRUE(WaitFor([&] { return writer.written >= 0; }));
  EXPECT_EQ(0, writer.written.load());

  OnLoop(running.loop,
         [&] { running.loop.Read(writer.port, writer.buffer, sizeof writer.buffer); });
  OnLoop(running.loop, [&] { running.loop.Shutdown(writer.port); });
  ASSERT_TRUE(WaitFor([&] { return writer.readEnded != -1; }));
  EXPECT_NE(-2, writer.readEnded.load()) << "a shut-down connection delivers no bytes";
  OnLoop(running.loop, [&] { running.loop.Release(writer.port); });
  ASSERT_TRUE(WaitFor([&] { return writer.released.load(); }));
  CloseClient(pair.client);
}

// Posts from several threads all run, on the loop's thread; Quit ends Run.
TEST(EventLoopTest, RunsWhatOtherThreadsPost) {
  struct Count final : LoopTask {
    std::atomic<int32_t>* runs;
    std::thread::id* loopThread;
    std::atomic<int32_t>* elsewhere;
    void RunOnLoop() noexcept override {
      if (std::this_thread::get_id() != *loopThread) ++*elsewhere;
      ++*runs;
    }
  };
  constexpr int32_t kThreads = 4;
  constexpr int32_t kPosts = 2000;
  EventLoop loop;
  std::atomic<int32_t> runs{0};
  std::atomic<int32_t> elsewhere{0};
  std::thread::id loopThread;
  std::vector<Count> tasks(kThreads * kPosts);
  std::atomic<bool> started{false};
  std::thread runner([&] {
    loopThread = std::this_thread::get_id();
    started = true;
    loop.Run();
  });
  while (!started) std::this_thread::yield();
  std::vector<std::thread> posters;
  for (int32_t t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int32_t i = 0; i < kPosts; ++i) {
        Count& task = tasks[static_cast<size_t>(t * kPosts + i)];
        task.runs = &runs;
        task.loopThread = &loopThread;
        task.elsewhere = &elsewhere;
        loop.Post(&task);
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  ASSERT_TRUE(WaitFor([&] { return runs == kThreads * kPosts; }));
  loop.Quit();
  runner.join();
  EXPECT_EQ(0, elsewhere.load());
}

// Timers fire in deadline order, none before its time, a disarmed one never; one may arm itself
// again from its handler.
TEST(EventLoopTest, FiresTimersInOrderAndNeverEarly) {
  struct Timer final : LoopTimer {
    std::vector<int32_t>* order;
    int32_t id = 0;
    int32_t again = 0;
    TimerHeap* heap;
    LoopClock::time_point set;
    std::atomic<bool>* early;
  };
  EventLoop loop;
  std::vector<int32_t> order;
  std::atomic<bool> early{false};
  std::vector<Timer> timers(4);
  const auto now = LoopClock::now();
  const int32_t delays[] = {30, 10, 20, 15};
  for (int32_t i = 0; i < 4; ++i) {
    Timer& timer = timers[static_cast<size_t>(i)];
    timer.order = &order;
    timer.id = i;
    timer.heap = &loop.Timers();
    timer.early = &early;
    timer.set = now + std::chrono::milliseconds(delays[i]);
    timer.fired = [](LoopTimer* fired) noexcept {
      auto* self = static_cast<Timer*>(fired);
      if (LoopClock::now() < self->set) *self->early = true;
      self->order->push_back(self->id);
      if (self->id == 1 && self->again++ == 0) {
        self->set = LoopClock::now() + std::chrono::milliseconds(25);
        self->heap->Arm(self, self->set);
      }
    };
    loop.Timers().Arm(&timer, timer.set);
  }
  loop.Timers().Disarm(&timers[3]);
  for (int32_t round = 0; round < 1000 && order.size() < 4; ++round) loop.RunOnce(1.0);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 0, 1}), order);
  EXPECT_FALSE(early.load());
}

// A connection accepted by the pipe listener moves to a loop of a group: the channel goes, the
// connection stays, and the library's own client talks to the loop through it.
TEST(EventLoopTest, TakesOverAConnectionTheListenerAccepted) {
  base::AutoReleaseScope pool;
  LoopGroup group(3);
  ASSERT_EQ(3, group.Size());
  EXPECT_EQ(0, group.Join());
  EXPECT_EQ(1, group.Join());
  EXPECT_EQ(2, group.Join());
  group.Leave(1);
  EXPECT_EQ(1, group.Join()) << "the loop with the fewest connections";
  data::IOXString* name = nctest::UniquePipeName("handoff");
  Ref<io::PipeListener> listener(io::PipeListener::Create(name));
  Ref<io::IOXNamedPipe> client;
  std::thread opening([&] {
    base::AutoReleaseScope threadPool;
    client =
        io::WinNamedPipe::Open(name, io::WinNamedPipe::kModeRead | io::WinNamedPipe::kModeWrite);
  });
  Ref<io::IOXNamedPipe> accepted(listener->Accept(10));
  opening.join();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(client);
  const io::Handle handle = TakeOverConnection(accepted.get());
  accepted.Clear();  // released, never closed
  Echo echo;
  echo.loop = &group.Loop(1);
  OnLoop(group.Loop(1), [&] { echo.Start(handle); });
  client->SetTimeout(10);
  const char sent[] = "ping over a loop";
  EXPECT_EQ(static_cast<int32_t>(sizeof sent), client->Write(sent, sizeof sent));
  char back[sizeof sent] = {};
  int32_t got = 0;
  while (got < static_cast<int32_t>(sizeof sent)) {
    const int32_t n = client->Read(back + got, static_cast<int32_t>(sizeof sent) - got);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_STREQ(sent, back);
  client->Close();
  ASSERT_TRUE(WaitFor([&] { return echo.released.load(); }));
  EXPECT_EQ(0, echo.ended.load());
  listener->Close();
  group.Stop();
}

}  // namespace
}  // namespace oxcore::ncomm::detail
