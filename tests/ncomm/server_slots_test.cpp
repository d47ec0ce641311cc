// NCServer's slots: many clients at once, idle and silent ones giving way to working ones, a pool
// larger than the limit, and newcomers waiting for a slot.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "oxcore/thread/monitor.h"
#include "tests/ncomm/server_test_fixture.h"

namespace oxcore::ncomm {
namespace {

using namespace servertest;

// Runs `call(i)` for i = 0 .. calls - 1 on each of `threads` threads, each call in a pool of its
// own (a false result ends that thread's calls), and `meanwhile` on this thread while they run.
template <class Body, class Meanwhile>
void CallOnThreads(int threads, int calls, Body call, Meanwhile meanwhile) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      base::AutoReleaseScope pool;
      for (int i = 0; i < calls; ++i) {
        base::AutoReleaseScope callPool;
        if (!call(i)) return;
      }
    });
  }
  meanwhile();
  for (std::thread& thread : running) thread.join();
}

// ---------------------------------------------------------------------------------------------
// Many clients

TEST_F(ServerTest, ServesConcurrentClientsEachWithItsOwnResults) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 10;
  NCServer* server = MakeServer(8);
  // Every thread's first call waits inside the server until all of them are inside: this only
  // succeeds when the server serves the connections at the same time.
  Gate meeting;
  server->Register(Str("Meet"), [&meeting](NCCall&) -> data::IOXMap* {
    meeting.Enter();
    return nullptr;
  });
  server->Start();
  NCService* client = NewClient(kThreads);

  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      base::AutoReleaseScope pool;
      try {
        Call(client, "Meet");
        for (int i = 0; i < kCalls; ++i) {
          base::AutoReleaseScope callPool;
          const int64_t a = t * 1000 + i;
          const int64_t b = i * 7;
          INCResult* result =
              Call(client, "Add",
                   data::NewMap(kAutoRelease, Str("a"), data::NewInt(kAutoRelease, a), Str("b"),
                                data::NewInt(kAutoRelease, b), nullptr));
          if (IntAt(result->GetResults(), "sum") != a + b) {
            std::lock_guard<std::mutex> lock(mutex);
            failures.push_back("thread " + std::to_string(t) + " call " + std::to_string(i) +
                               ": wrong sum");
          }
        }
      } catch (const base::IOXException& exception) {
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back("thread " + std::to_string(t) + ": " + Text(exception.Message()));
      }
    });
  }
  ASSERT_TRUE(meeting.AwaitEntered(kThreads)) << "the server did not serve the clients at once";
  meeting.Open();
  for (std::thread& thread : threads) thread.join();

  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(server->ConnectionsServed(), kThreads);
  EXPECT_EQ(server->CallsServed(), kThreads * (kCalls + 1));
  EXPECT_EQ(server->ActiveConnections(), kThreads);  // the pooled connections stay open
}

// A handler that does not return holds a worker, never a loop: the calls of another connection on
// the same loop are answered meanwhile.
TEST_F(ServerTest, AHandlerThatBlocksDelaysNoOtherConnectionsCalls) {
  NCServer* server = MakeServer(8);
  server->SetEventLoops(1);
  server->SetWorkers(2);
  server->Start();
  NCService* blocked = NewClient(1);
  std::atomic<bool> returned{false};
  std::thread holder([&] {
    base::AutoReleaseScope pool;
    try {
      Call(blocked, "Hold");
    } catch (const base::IOXException&) {
    }
    returned = true;
  });
  ASSERT_TRUE(hold_.AwaitEntered(1));
  NCService* client = NewClient(2);
  for (int64_t i = 0; i < 200; ++i) {
    base::AutoReleaseScope callPool;
    INCResult* result =
        Call(client, "Add",
             data::NewMap(kAutoRelease, Str("a"), data::NewInt(kAutoRelease, i), Str("b"),
                          data::NewInt(kAutoRelease, int64_t{1}), nullptr));
    ASSERT_EQ(IntAt(result->GetResults(), "sum"), i + 1);
  }
  EXPECT_FALSE(returned.load()) << "the blocking call ended before the others were answered";
  hold_.Open();
  holder.join();
  EXPECT_EQ(server->CallsServed(), 201);
}

// A thousand clients on a server of two loops and four workers: each is handshaken, and each
// request is answered once, with its own results, while all of them stay connected.
TEST_F(ServerTest, ServesAThousandConnectionsEachHandshakenAndAnsweredOnce) {
  constexpr int32_t kClients = 1000;
  NCServer* server = MakeServer(kClients);
  server->SetEventLoops(2);
  server->SetWorkers(4);
  server->Start();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int32_t i = 0; i < kClients; ++i) {
    clients.emplace_back(new RawClient(pipe_.get()));
    ASSERT_NE(clients.back()->Open(), nullptr) << i;
  }
  for (int32_t i = 0; i < kClients; ++i) {
    base::AutoReleaseScope sendPool;
    clients[static_cast<size_t>(i)]->Send(RequestRecord(
        "Echo", data::NewMap(kAutoRelease, Str("i"), data::NewInt(kAutoRelease, i), nullptr)));
  }
  for (int32_t i = 0; i < kClients; ++i) {
    base::AutoReleaseScope receivePool;
    auto* answer = Cast<data::IOXList>(clients[static_cast<size_t>(i)]->Receive());
    ASSERT_EQ(Cast<data::IOXNumber>(answer->Get(0))->Int64Value(), 0) << i;
    ASSERT_EQ(IntAt(Cast<data::IOXMap>(answer->Get(1)), "i"), i);
  }
  EXPECT_EQ(server->ActiveConnections(), kClients);
  EXPECT_EQ(server->ConnectionsServed(), kClients);
  EXPECT_EQ(server->CallsServed(), kClients);
  EXPECT_EQ(log_.Text().find("gives its slot"), std::string::npos);
  clients.clear();
  EXPECT_TRUE(WaitUntil([&] { return server->ActiveConnections() == 0; }));
}

// ---------------------------------------------------------------------------------------------
// Slots: idle and silent clients give way to working ones

TEST_F(ServerTest, IdleAndSilentClientsGiveTheirSlotsToWorkingClients) {
  NCServer* server = StartServer(3);
  // Every slot held by a client that does no work: two idle after their handshake, one silent.
  RawClient idleFirst(pipe_.get());
  idleFirst.Open();
  RawClient silent(pipe_.get());
  ASSERT_TRUE(WaitUntil([&] { return server->ActiveConnections() == 2; }));
  RawClient idleLast(pipe_.get());
  idleLast.Open();
  ASSERT_EQ(server->ActiveConnections(), 3);

  // Real clients get in, each taking the slot of the connection that waited longest (the first
  // idle one and the silent one came within moments of each other, so either goes first), and
  // keep working; the connection idle for the shortest time keeps its slot.
  NCService* client = NewClient();
  EXPECT_TRUE(Call(client, "Null")->GetResults()->Equals(data::NewMap(kAutoRelease, nullptr)));
  NCService* other = NewClient();
  Call(other, "Null");
  EXPECT_TRUE(idleFirst.DrainToEnd());
  EXPECT_TRUE(silent.DrainToEnd());
  const std::string text = log_.Text();
  for (const char* given : {"Connection 1 gives its slot to connection ",
                            "Connection 2 gives its slot to connection "}) {
    EXPECT_NE(text.find(given), std::string::npos) << given << "\n" << text;
  }
  EXPECT_EQ(text.find("Connection 3 gives its slot"), std::string::npos) << text;
  EXPECT_TRUE(LogShows("Connection 1 closed (its slot went to a newer client)"));
  EXPECT_TRUE(LogShows("Connection 2 closed (its slot went to a newer client)"));
  EXPECT_EQ(StringAt(Call(client, "Echo", data::NewMap(kAutoRelease, Str("k"), Str("v"), nullptr))
                         ->GetResults(),
                     "k"),
            "v");
  Call(other, "Null");
  EXPECT_EQ(client->OpenCount(), 1);
  EXPECT_EQ(other->OpenCount(), 1);
  EXPECT_EQ(server->ConnectionsServed(), 5);
}

TEST_F(ServerTest, ReceivingClientNeverGivesWay) {
  NCServer* server = MakeServer(2);
  server->SetIdleTimeout(0.5);  // how long a newcomer waits for a slot
  server->Start();
  // Connection 1 has begun a request it never finishes (sent with its opening, so the server has
  // it once it has answered the handshake); connection 2 is idle, though newer.
  RawClient receiving(pipe_.get());
  receiving.SendBytes(Concat({nctest::StreamTag(kNcommProtocol),
                              nctest::Serialized(MakeHandshakeMap()),
                              {0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0, 4}}));
  EXPECT_EQ(receiving.ReadBytes(kStreamTagSize), nctest::StreamTag(kNcommProtocol));
  ASSERT_NE(dynamic_cast<data::IOXMap*>(receiving.Receive()), nullptr);
  NCService* holder = NewClient();
  Call(holder, "Null");
  // The client may have its answer a moment before the server's thread has left the call; the
  // call's line is logged after that.
  EXPECT_TRUE(LogShows("Connection 2: Null -> result"));

  // The newcomer takes the idle slot (once it has waited out the eviction grace), not the
  // receiving one, and then holds it inside a call.
  std::thread caller([&] {
    base::AutoReleaseScope pool;
    Call(NewClient(), "Hold");
  });
  ASSERT_TRUE(hold_.AwaitEntered(1));
  EXPECT_TRUE(LogShows("Connection 2 gives its slot to connection 3 (idle for "));
  // Now only the receiving connection is outside a call: its request has begun to arrive, so it
  // keeps its slot, and the newcomer, admitted to wait for one, is closed when none frees.
  RawClient newcomer(pipe_.get());
  newcomer.Open();
  EXPECT_TRUE(newcomer.DrainToEnd());
  EXPECT_TRUE(LogShows("Connection 4 closed (no slot freed within 0.5 s)"));
  EXPECT_EQ(log_.Text().find("Connection 1 gives its slot"), std::string::npos) << log_.Text();
  EXPECT_EQ(server->CallsServed(), 1);
  hold_.Open();
  caller.join();
}

TEST_F(ServerTest, ClientsWaitForASlotAndAreRefusedOnlyWhenTheWaitIsFull) {
  NCServer* server = StartServer(2);
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      base::AutoReleaseScope pool;
      Call(NewClient(), "Hold");
    });
  }
  ASSERT_TRUE(hold_.AwaitEntered(2));

  // Every slot is in a call: the next two clients are admitted to wait (their handshakes are
  // answered, their requests wait unread), the one after them is refused.
  std::atomic<int> waited{0};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      base::AutoReleaseScope pool;
      Call(NewClient(), "Null");
      ++waited;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return server->ConnectionsServed() == 4; }));
  EXPECT_THROW(
      {
        RawClient fifth(pipe_.get());
        fifth.Open();
      },
      base::IOXException);
  EXPECT_TRUE(
      LogShows("Refusing connection: 2 clients already connected and 2 waiting for a slot"));
  EXPECT_EQ(server->ConnectionsServed(), 4);
  EXPECT_EQ(server->CallsServed(), 0);

  // Once the calls are over, the waiting clients take the slots (freed, or given up after the
  // eviction grace) and their requests are served.
  hold_.Open();
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(waited.load(), 2);
  EXPECT_EQ(server->CallsServed(), 4);
}

// A pool larger than the server's limit under load: connections keep giving their slots to each
// other, and every call the server runs reaches its client (a call run on a connection whose slot
// has gone would be answered into a closed stream).
TEST_F(ServerTest, EveryCallRunIsAnsweredWhenAPoolOutgrowsTheLimit) {
  constexpr int kThreads = 12;
  constexpr int kCalls = 150;
  constexpr int kRounds = 4;
  NCServer* server = MakeServer(3);
  std::atomic<int64_t> runs{0};
  server->Register(Str("Count"), [&runs](NCCall&) -> data::IOXMap* {
    runs.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  });
  server->SetEvictionGrace(0.0);  // the slot of any connection between calls may go at once
  server->Start();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    NCService* client = NewClient(6);
    const int64_t servedBefore = server->CallsServed();
    const int64_t runsBefore = runs.load();
    std::atomic<int64_t> successes{0};
    CallOnThreads(
        kThreads, kCalls,
        [&](int) {
          try {
            Call(client, "Count");
            successes.fetch_add(1, std::memory_order_relaxed);
          } catch (const base::IOXException&) {
            // A connection refused or closed before its request was read: nothing ran.
          }
          return true;
        },
        [] {});
    client->Dispose(false);
    EXPECT_GT(successes.load(), 0);
    EXPECT_EQ(runs.load() - runsBefore, successes.load());
    EXPECT_EQ(server->CallsServed() - servedBefore, successes.load());
  }
}

// Threads taking turns on fewer connections than there are threads: every call is answered on
// one of the pool's connections (none is opened twice or dropped), and a Dispose that runs while
// the threads still call closes every connection the threads hand back.
TEST_F(ServerTest, ThreadsTakingTurnsOnFewConnectionsShareThemAndDisposeClosesThem) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  constexpr int32_t kConnections = 2;
  NCServer* server = MakeServer(8);
  server->Start();
  for (const bool disposeDuring : {false, true}) {
    SCOPED_TRACE(disposeDuring ? "disposed while calling" : "disposed after the calls");
    NCService* client = NewClient(kConnections);
    const int64_t openedBefore = server->ConnectionsServed();
    const int64_t servedBefore = server->CallsServed();
    std::atomic<int64_t> answered{0};
    std::atomic<int32_t> mostOpen{0};
    std::atomic<bool> unexpected{false};
    CallOnThreads(
        kThreads, kCalls,
        [&](int i) {
          try {
            Call(client, "Add",
                 data::NewMap(kAutoRelease, Str("a"), data::NewInt(kAutoRelease, i), Str("b"),
                              data::NewInt(kAutoRelease, 1), nullptr));
            answered.fetch_add(1);
          } catch (const base::OXIllegalState&) {
            return false;  // disposed: no call starts any more
          } catch (const base::IOXException&) {
            unexpected.store(true);
          }
          const int32_t open = client->OpenCount();
          int32_t most = mostOpen.load();
          while (open > most && !mostOpen.compare_exchange_weak(most, open)) {
          }
          return true;
        },
        [&] {
          if (!disposeDuring) return;
          while (answered.load() < kCalls) std::this_thread::yield();
          client->Dispose(false);
          EXPECT_EQ(0, client->OpenCount());
        });
    client->Dispose(false);
    EXPECT_FALSE(unexpected.load());
    EXPECT_EQ(0, client->OpenCount());
    EXPECT_LE(mostOpen.load(), kConnections);
    EXPECT_LE(server->ConnectionsServed() - openedBefore, kConnections);
    EXPECT_EQ(server->CallsServed() - servedBefore, answered.load());
    if (!disposeDuring) {
      EXPECT_EQ(kThreads * kCalls, answered.load());
    }
    EXPECT_TRUE(WaitUntil([&] { return server->ActiveConnections() == 0; }));
  }
}

// A connection handed back while another is still in use, by a thread that calls no more, reaches
// a thread waiting for one at once (within a waiter's short round), not when the other call ends.
TEST_F(ServerTest, ConnectionHandedBackWhileAnotherIsInUseReachesAWaiter) {
  NCServer* server = MakeServer(8);
  Gate pause;
  server->Register(Str("Pause"), [&pause](NCCall&) -> data::IOXMap* {
    pause.Enter();
    return nullptr;
  });
  server->Start();
  NCService* client = NewClient(2);
  auto call = [&](const char* name) {
    return std::thread([this, client, name] {
      base::AutoReleaseScope pool;
      Call(client, name);
    });
  };
  std::thread held = call("Hold");  // in use until the end of the test
  ASSERT_TRUE(hold_.AwaitEntered(1));
  std::thread paused = call("Pause");
  ASSERT_TRUE(pause.AwaitEntered(1));
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point answered;
  std::thread waiting([&] {
    base::AutoReleaseScope pool;
    Call(client, "Add",
         data::NewMap(kAutoRelease, Str("a"), data::NewInt(kAutoRelease, 1), Str("b"),
                      data::NewInt(kAutoRelease, 2), nullptr));
    answered = std::chrono::steady_clock::now();
    done.store(true);
  });
  // The third call finds both connections in use and waits on the service.
  ASSERT_TRUE(WaitUntil([&] {
    thread::OXSynchronized sync(client);
    return sync.Record()->WaiterCount() == 1;
  }));
  const auto released = std::chrono::steady_clock::now();
  pause.Open();
  paused.join();
  waiting.join();
  EXPECT_TRUE(done.load());
  EXPECT_LT(std::chrono::duration<double>(answered - released).count(), 0.9);
  EXPECT_EQ(2, client->OpenCount());
  hold_.Open();
  held.join();
  client->Dispose(false);
}

// The answer of a connection whose client has not read it yet when a newcomer takes the slot
// still reaches the client: the stream ends after what the server wrote, nothing written is lost.
TEST_F(ServerTest, AnAnswerNotYetReadOutlivesTheEvictionOfItsConnection) {
  NCServer* server = MakeServer(1);
  server->SetEvictionGrace(0.0);
  server->Start();
  RawClient first(pipe_.get());
  first.Open();
  first.Send(RequestRecord("Echo", data::NewMap(kAutoRelease, Str("k"), Str("v"), nullptr)));
  // Logged once the connection is out of the call, its answer unread in the pipe.
  ASSERT_TRUE(LogShows("Connection 1: Echo -> result"));
  RawClient newcomer(pipe_.get());
  newcomer.Open();
  ASSERT_TRUE(LogShows("Connection 1 gives its slot to connection 2 (idle for "));
  ASSERT_TRUE(LogShows("Connection 1 closed (its slot went to a newer client)"));
  data::IOXList* answer = Cast<data::IOXList>(first.Receive());
  EXPECT_EQ(Cast<data::IOXNumber>(answer->Get(0))->IntValue(), kResponseResult);
  EXPECT_EQ(StringAt(Cast<data::IOXMap>(answer->Get(1)), "k"), "v");
  EXPECT_TRUE(first.DrainToEnd());
  EXPECT_EQ(server->CallsServed(), 1);
}

TEST_F(ServerTest, ConnectChurnBelowTheLimitNeverFindsThePipeBusy) {
  NCServer* server = StartServer(16);
  constexpr int kCycles = 2000;
  constexpr int kThreads = 8;
  std::mutex mutex;
  std::vector<std::string> failures;
  // One cycle: open the pipe, trade tags and handshakes as the hook does, close.
  auto cycles = [&](int count) {
    base::AutoReleaseScope pool;
    for (int i = 0; i < count; ++i) {
      base::AutoReleaseScope cyclePool;
      try {
        RawClient raw(pipe_.get());
        raw.Open();
        raw.Send(data::Nil::Instance());
      } catch (const base::IOXException& exception) {
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back(Text(exception.Message()));
      }
    }
  };
  cycles(kCycles);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(cycles, kCycles / kThreads);
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  EXPECT_EQ(server->ConnectionsServed(), 2 * kCycles);
}

}  // namespace
}  // namespace oxcore::ncomm
