// The remote-call server against the library's own client (NCService over a PipeFactory) and
// against raw clients that send what that client never sends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oxcore/base/allocators.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/channel.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/serializer.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/server.h"
#include "oxcore/ncomm/service.h"
#include "oxcore/impl/builders.h"
#include "oxcore/system/environment.h"
#include "oxcore/util/encoding.h"
#include "oxcore/util/log.h"
#include "tests/support/io_fake_channel.h"
#include "tests/support/runtime_support.h"
#include "tests/support/ncomm_scripted_peer.h"
#include "tests/support/server_support.h"

namespace oxcore::ncomm {
namespace {

using srvtest::Bytes;
using srvtest::Concat;
using srvtest::kPatience;
using srvtest::RawClient;
using srvtest::WaitUntil;

std::string Text(const data::IOXString* string) {
  return string == nullptr ? std::string("<null>") : rttest::TextOf(string);
}

data::IOXString* Str(const char* text) {
  return data::Literal(text, static_cast<int32_t>(std::char_traits<char>::length(text)));
}

// A string of run-time text (Str is for literals only: the literal cache keeps the text itself).
data::IOXString* StringOf(const std::string& text) {
  return AutoRelease(
      data::StringFromBytes(text.data(), static_cast<int32_t>(text.size()), util::UTF8::Instance()));
}

data::IOXList* ListOf(std::initializer_list<IOXType*> values) {
  std::vector<IOXType*> elements(values);
  return data::NewList(kAutoRelease, static_cast<int32_t>(elements.size()), elements.data());
}

data::IOXList* RequestRecord(const char* call, data::IOXMap* params) {
  return ListOf({Str(call), params});
}

int64_t IntAt(const data::IOXMap* map, const char* key) {
  return Cast<data::IOXNumber>(map->Get(Str(key)))->Int64Value();
}

std::string StringAt(const data::IOXMap* map, const char* key) {
  return Text(Cast<data::IOXString>(map->Get(Str(key))));
}

// Released by the test, or by itself after kPatience so that a failing test cannot hang.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::duration<double>(kPatience), [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int Entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  // Waits until `count` threads are inside; true when they came.
  bool AwaitEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(kPatience),
                             [&] { return entered_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

struct ProgressSeen {
  std::string taskName;
  double progress;
};

class RecordingListener final : public INCListener {
 public:
  void OnProgress(INCRequest*, data::IOXString* taskName, double progress) override {
    seen.push_back({Text(taskName), progress});
  }
  std::vector<ProgressSeen> seen;
};

class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->Stop();
    // The server's threads, and Stop on a thread of the test's, always have a pool.
    EXPECT_EQ(log_.Text().find("autoreleased with no pool"), std::string::npos) << log_.Text();
  }

  // A server on a fresh pipe with the handlers every test may call; not started.
  NCServer* MakeServer(int32_t maxConnections = 8) {
    pipe_ = srvtest::UniqueServerPipe("ncomm");
    server_ = NCServer::Create(pipe_.get(), maxConnections);
    NCServer* server = server_.get();
    server->Register(Str("Echo"), [](NCCall& call) -> data::IOXMap* {
      return call.Request()->GetParams();
    });
    server->Register(Str("Null"), [](NCCall&) -> data::IOXMap* { return nullptr; });
    server->Register(Str("Add"), [](NCCall& call) -> data::IOXMap* {
      data::IOXMap* params = call.Request()->GetParams();
      return data::NewMap(kAutoRelease, Str("sum"),
                          data::NewInt(kAutoRelease, IntAt(params, "a") + IntAt(params, "b")),
                          nullptr);
    });
    server->Register(Str("Fail"), [](NCCall&) -> data::IOXMap* {
      throw NCException(Str("kMyReason"), Str("my message"));
    });
    server->Register(Str("Boom"), [](NCCall&) -> data::IOXMap* {
      base::ThrowIllegalState("boom %d", 7);
    });
    server->Register(Str("Std"), [](NCCall&) -> data::IOXMap* {
      throw std::runtime_error("std boom");
    });
    server->Register(Str("Weird"), [](NCCall&) -> data::IOXMap* { throw 42; });
    server->Register(Str("BadResults"), [](NCCall& call) -> data::IOXMap* {
      return data::NewMap(kAutoRelease, Str("request"), call.Request(), nullptr);
    });
    server->Register(Str("Progress"), [](NCCall& call) -> data::IOXMap* {
      call.ReportProgress(Str("copy"), 0.25);
      call.ReportProgress(nullptr, 0.5);
      call.ReportProgress(Str("done"), 1.0);
      return data::NewMap(kAutoRelease, Str("ok"), data::Bool::Instance(true), nullptr);
    });
    server->Register(Str("Abort"), [](NCCall&) -> data::IOXMap* {
      throw base::OXAbort(Str("give up"));
    });
    // How many objects the pool that the handler runs in holds so far.
    server->Register(Str("PoolSize"), [](NCCall&) -> data::IOXMap* {
      const int64_t total = base::AutoReleasePool::Current()->Total();
      return data::NewMap(kAutoRelease, Str("total"), data::NewInt(kAutoRelease, total), nullptr);
    });
    server->Register(Str("ClientId"), [](NCCall& call) -> data::IOXMap* {
      return data::NewMap(kAutoRelease, Str("client"), call.ClientId(), nullptr);
    });
    // Waits inside the call until the test opens hold_.
    server->Register(Str("Hold"), [this](NCCall&) -> data::IOXMap* {
      hold_.Enter();
      return data::NewMap(kAutoRelease, Str("held"), data::Bool::Instance(true), nullptr);
    });
    return server;
  }

  NCServer* StartServer(int32_t maxConnections = 8) {
    NCServer* server = MakeServer(maxConnections);
    server->Start();
    return server;
  }

  NCService* NewClient(int32_t maxConnections = 4) {
    return NCService::Create(PipeFactory::Create(pipe_.get()), maxConnections, 0);
  }

  INCResult* Call(NCService* client, const char* call, data::IOXMap* params = nullptr) {
    NCRequest* request = NCRequest::Create(Str(call));
    if (params != nullptr) {
      for (data::MapIterator* entries = params->Iterator(); entries->HasNext();) {
        data::IOXMap::Pair pair;
        entries->Next(pair);
        request->GetParams()->Put(pair.key, pair.value);
      }
    }
    return client->Execute(request);
  }

  // Waits until the log holds `text`; true when it came.
  bool LogShows(const std::string& text) {
    return WaitUntil([&] { return log_.Text().find(text) != std::string::npos; });
  }

  base::AutoReleaseScope pool_;
  rttest::LogCapture log_;  // outlives the server, which logs until it has stopped
  Gate hold_;               // outlives the server, whose "Hold" calls wait at it
  Ref<data::IOXString> pipe_;
  Ref<NCServer> server_;
};

// ---------------------------------------------------------------------------------------------
// Answers

TEST_F(ServerTest, AnswersEveryOutcomeOnOneConnection) {
  NCServer* server = StartServer();
  NCService* client = NewClient();

  data::IOXMap* echoed = data::NewMap(kAutoRelease, Str("x"), data::NewInt(kAutoRelease, 1),
                                      Str("s"), Str("text"), nullptr);
  struct Case {
    const char* call;
    data::IOXMap* params;
    data::IOXMap* results;  // null: an error is expected
    const char* reason;
    const char* message;  // the message, or its beginning when it ends in "..."
  };
  const Case cases[] = {
      {"Echo", echoed, echoed, nullptr, nullptr},
      {"Null", nullptr, data::NewMap(kAutoRelease, nullptr), nullptr, nullptr},
      {"Fail", nullptr, nullptr, "kMyReason", "my message"},
      {"Boom", nullptr, nullptr, "kServerError", "boom 7"},
      {"Std", nullptr, nullptr, "kServerError", "std boom"},
      {"Weird", nullptr, nullptr, "kServerError", "Unknown exception"},
      {"NoSuchCall", nullptr, nullptr, "kUnknownCall", "Unknown call: NoSuchCall"},
      {"BadResults", nullptr, nullptr, "kServerError",
       "Bad results of BadResults: OXSerialize unknown Type: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    if (c.results != nullptr) {
      INCResult* result = Call(client, c.call, c.params);
      EXPECT_EQ(Text(result->GetCall()), c.call);
      EXPECT_TRUE(result->GetResults()->Equals(c.results));
      continue;
    }
    try {
      Call(client, c.call, c.params);
      ADD_FAILURE() << "no error record";
    } catch (const NCException& exception) {
      EXPECT_EQ(Text(exception.GetReason()), c.reason);
      std::string expected = c.message;
      std::string message = Text(exception.Message());
      if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0) {
        expected.resize(expected.size() - 3);
        message.resize(std::min(message.size(), expected.size()));
      }
      EXPECT_EQ(message, expected);
    }
  }
  // Every answer left the stream at a record boundary: one connection carried all of them.
  EXPECT_EQ(client->OpenCount(), 1);
  EXPECT_EQ(server->ConnectionsServed(), 1);
  EXPECT_EQ(server->CallsServed(), static_cast<int64_t>(sizeof cases / sizeof cases[0]));
  EXPECT_TRUE(LogShows("Connection 1: Fail -> error kMyReason: my message"));
  EXPECT_TRUE(LogShows("Connection 1: Echo -> result"));
}

TEST_F(ServerTest, ProgressRecordsReachTheListenerBeforeTheResult) {
  StartServer();
  NCService* client = NewClient();
  RecordingListener listener;
  INCResult* result = client->Execute(NCRequest::Create(Str("Progress")), &listener);
  EXPECT_EQ(result->GetResults()->Get(Str("ok")), data::Bool::Instance(true));
  ASSERT_EQ(listener.seen.size(), 3u);
  const ProgressSeen expected[] = {{"copy", 0.25}, {"<null>", 0.5}, {"done", 1.0}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(listener.seen[i].taskName, expected[i].taskName) << "record " << i;
    EXPECT_EQ(listener.seen[i].progress, expected[i].progress) << "record " << i;
  }
}

TEST_F(ServerTest, HandshakeAnswerNamesTheServer) {
  NCServer* server = StartServer();
  RawClient raw(pipe_.get());
  data::IOXMap* answer = raw.Open();
  EXPECT_EQ(IntAt(answer, "version"), 300);
  EXPECT_EQ(IntAt(answer, "protocol"), 300);
  EXPECT_EQ(StringAt(answer, "server-id"), Text(server->ServerId()));

  system::WinEnvironment* environment = system::WinEnvironment::Instance();
  const std::string expectedId =
      Text(system::WinEnvironment::FileNameOf(environment->GetExecutablePath())) + "-" +
      std::to_string(environment->GetProcessId());
  EXPECT_EQ(Text(server->ServerId()), expectedId);

  // The handler sees the client-id of the connection's handshake.
  data::IOXString* clientId =
      Cast<data::IOXString>(MakeHandshakeMap()->Get(Str("client-id")));
  raw.Send(RequestRecord("ClientId", data::NewMap(kAutoRelease, nullptr)));
  data::IOXList* response = Cast<data::IOXList>(raw.Receive());
  EXPECT_EQ(Cast<data::IOXNumber>(response->Get(0))->IntValue(), kResponseResult);
  EXPECT_EQ(StringAt(Cast<data::IOXMap>(response->Get(1)), "client"), Text(clientId));
  EXPECT_TRUE(LogShows("Connection 1 opened (client " + Text(clientId) + ")"));
}

TEST_F(ServerTest, EachRequestDrainsItsOwnPool) {
  StartServer();
  NCService* client = NewClient();
  std::vector<int64_t> totals;
  for (int i = 0; i < 50; ++i) {
    base::AutoReleaseScope callPool;
    totals.push_back(IntAt(Call(client, "PoolSize")->GetResults(), "total"));
  }
  // A connection that kept one pool for all its requests would see it grow call after call.
  EXPECT_EQ(totals.front(), totals.back());
  EXPECT_EQ(client->OpenCount(), 1);
}

TEST_F(ServerTest, ClientTextReachesTheLogAsOneShortLine) {
  StartServer();
  NCService* client = NewClient();
  const std::string forgedLine = std::string(rttest::LogCapture::kLinePrefix) + "INFO  forged";
  struct Case {
    std::string call;
    std::string message;
  };
  const Case cases[] = {
      {"Evil\r\n" + forgedLine, "Unknown call: Evil  " + forgedLine},
      {std::string(1000, 'x'), "Unknown call: " + std::string(240, 'x') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.substr(0, 10));
    try {
      client->Execute(NCRequest::Create(StringOf(c.call)));
      ADD_FAILURE() << "no error record";
    } catch (const NCException& exception) {
      EXPECT_EQ(Text(exception.GetReason()), "kUnknownCall");
      EXPECT_EQ(Text(exception.Message()), c.message);
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->CallsServed() == 2; }));
  for (const std::string& line : log_.Lines()) {
    EXPECT_NE(line.rfind(forgedLine, 0), 0u) << "a client forged a log line: " << line;
    EXPECT_LT(line.size(), 800u) << line;
  }
}

// The bytes the calling thread allocates to decode `bytes` as one value, as a connection does.
uint64_t DecodingCost(const Bytes& bytes) {
  base::AutoReleaseScope pool;
  Ref<iotest::FakeChannel> input = Ref<iotest::FakeChannel>::Adopt(iotest::FakeChannel::New());
  Ref<iotest::FakeChannel> output = Ref<iotest::FakeChannel>::Adopt(iotest::FakeChannel::New());
  input->AddInput(bytes);
  io::Serializer* serializer = io::Serializer::Create(io::BufferedReader::Create(input.get(), 8192),
                                                      io::BufferedWriter::Create(output.get(), 8192));
  const uint64_t before = base::HeapAllocationBytes();
  serializer->Deserialize();
  return base::HeapAllocationBytes() - before;
}

TEST_F(ServerTest, BigRequestCostsTheServerItsOwnBytesAtEveryLogLevel) {
  // What a connection's thread has allocated by the time its handler runs: the connection, the
  // request's decoding and the lines logged about it. Lines about a request cost what their
  // shortened texts cost, never a description of the whole request (the DEBUG line names the
  // call and its params, whatever the level; the error lines describe what the client sent): at
  // every level the request costs the server its decoding and a connection's worth besides.
  constexpr int32_t kTextBytes = 16 << 20;
  constexpr uint64_t kConnectionAndLines = 256 << 10;
  MakeServer();
  server_->SetRecordBudget(0);
  server_->Register(Str("Cost"), [](NCCall&) -> data::IOXMap* {
    return data::NewMap(kAutoRelease, Str("bytes"),
                        data::NewUint(kAutoRelease, base::HeapAllocationBytes()), nullptr);
  });
  server_->Start();
  data::IOXString* text = StringOf(std::string(kTextBytes, 'x'));
  data::IOXMap* params = data::NewMap(kAutoRelease, Str("text"), text, nullptr);
  const uint64_t decoding = DecodingCost(nctest::Serialized(RequestRecord("Cost", params)));
  EXPECT_GE(decoding, static_cast<uint64_t>(kTextBytes));
  util::StdStreamLog* log = util::StdStreamLog::Instance();
  for (const int32_t level : {util::kLogOff, util::kLogInfo, util::kLogDebug, util::kLogAll}) {
    SCOPED_TRACE(util::LevelName(level));
    base::AutoReleaseScope levelPool;
    log->SetLevel(level);
    NCService* client = NewClient(1);  // a connection, and so a server thread, of its own
    const auto cost =
        static_cast<uint64_t>(IntAt(Call(client, "Cost", params)->GetResults(), "bytes"));
    client->Dispose(false);
    EXPECT_LT(cost, decoding + kConnectionAndLines) << "decoding alone: " << decoding;
  }
  log->SetLevel(util::kLogInfo);
  // The DEBUG line is there, shortened.
  EXPECT_NE(log_.Text().find(": request <oxcore::ncomm::NCRequest"), std::string::npos);
  for (const std::string& line : log_.Lines()) EXPECT_LT(line.size(), 800u) << line;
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
  EXPECT_TRUE(LogShows("Refusing connection: 2 clients already connected and 2 waiting for a slot"));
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
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        base::AutoReleaseScope pool;
        for (int i = 0; i < kCalls; ++i) {
          base::AutoReleaseScope callPool;
          try {
            Call(client, "Count");
            successes.fetch_add(1, std::memory_order_relaxed);
          } catch (const base::IOXException&) {
            // A connection refused or closed before its request was read: nothing ran.
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    client->Dispose(false);
    EXPECT_GT(successes.load(), 0);
    EXPECT_EQ(runs.load() - runsBefore, successes.load());
    EXPECT_EQ(server->CallsServed() - servedBefore, successes.load());
  }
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

// ---------------------------------------------------------------------------------------------
// Deadlines and the record budget

TEST_F(ServerTest, WaitsOfEachPhaseAreBounded) {
  NCServer* server = MakeServer();
  server->SetIdleTimeout(0.2);
  server->SetReadTimeout(0.2);
  server->Start();
  struct Case {
    const char* name;
    bool open;
    Bytes bytes;
    const char* logged;
  };
  const Case cases[] = {
      {"idle between calls", true, {}, "closed (idle for 0.2 s)"},
      {"request that stops arriving", true, {0, 0, 0, 6, 0, 0, 0, 2, 0, 0},
       "closed (its request stalled for 0.2 s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(pipe_.get());
    if (c.open) raw.Open();
    if (!c.bytes.empty()) raw.SendBytes(c.bytes);
    EXPECT_TRUE(raw.DrainToEnd());
    EXPECT_TRUE(LogShows(c.logged)) << log_.Text();
  }
  EXPECT_TRUE(WaitUntil([&] { return server->ActiveConnections() == 0; }));
}

// Sends `bytes` one at a time, `pauseMs` apart, while the server has its one connection open;
// returns how many were sent.
size_t Trickle(NCServer* server, RawClient& raw, const Bytes& bytes, int pauseMs) {
  size_t sent = 0;
  while (sent < bytes.size() && server->ActiveConnections() == 1) {
    try {
      raw.SendBytes({bytes[sent]});
    } catch (const base::IOXException&) {
      break;  // closed under the client's feet
    }
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  return sent;
}

TEST_F(ServerTest, HandshakeMustEndWithinItsDeadlineHoweverTheBytesTrickle) {
  NCServer* server = MakeServer();
  server->SetHandshakeTimeout(0.3);
  server->Start();
  RawClient raw(pipe_.get());
  // Each byte of the handshake comes well within the time one wait may take, but the whole does
  // not: the deadline counts from the admission.
  const Bytes opening = Concat({nctest::StreamTag(kNcommProtocol),
                                nctest::Serialized(MakeHandshakeMap())});
  ASSERT_TRUE(WaitUntil([&] { return server->ActiveConnections() == 1; }));
  EXPECT_LT(Trickle(server, raw, opening, 20), opening.size()) << "the server waited for the whole trickling handshake";
  EXPECT_TRUE(LogShows("Connection 1 closed (no handshake within 0.3 s)"));
}

TEST_F(ServerTest, RequestMustArriveWholeWithinTheRecordTimeoutHoweverTheBytesTrickle) {
  NCServer* server = MakeServer();
  server->SetReadTimeout(1.0);
  server->SetRecordTimeout(0.4);
  server->Start();
  RawClient raw(pipe_.get());
  raw.Open();
  // Each byte well within the read timeout; the whole request not within the record timeout.
  const Bytes request = nctest::Serialized(RequestRecord("Null", data::NewMap(kAutoRelease, nullptr)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_LT(Trickle(server, raw, request, 40), request.size()) << "the server waited for the whole trickling request";
  EXPECT_TRUE(raw.DrainToEnd());
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.35);
  EXPECT_TRUE(LogShows("Connection 1 closed (its request did not arrive whole within 0.4 s)"));
  EXPECT_EQ(server->CallsServed(), 0);
}

TEST_F(ServerTest, RecentlyUsedConnectionKeepsItsSlotForTheEvictionGrace) {
  NCServer* server = MakeServer(1);
  server->SetEvictionGrace(0.5);
  server->Start();
  NCService* first = NewClient();
  Call(first, "Null");
  const auto used = std::chrono::steady_clock::now();
  // The newcomer waits until the first connection has waited out the grace, then takes its slot.
  Call(NewClient(), "Null");
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - used).count(), 0.45);
  EXPECT_TRUE(LogShows("Connection 1 gives its slot to connection 2 (idle for 0."));
  EXPECT_TRUE(LogShows("Connection 1 closed (its slot went to a newer client)"));
  // The first client finds its pooled connection closed and opens another, which waits in turn.
  Call(first, "Null");
  EXPECT_EQ(server->ConnectionsServed(), 3);
  EXPECT_EQ(server->CallsServed(), 3);
}

TEST_F(ServerTest, SilentClientIsDroppedAfterTheHandshakeTimeout) {
  NCServer* server = MakeServer();
  server->SetHandshakeTimeout(0.2);
  server->Start();
  RawClient raw(pipe_.get());
  EXPECT_TRUE(raw.DrainToEnd());
  EXPECT_TRUE(WaitUntil([&] { return server->ActiveConnections() == 0; }));
  EXPECT_TRUE(LogShows("Connection 1 closed (no handshake within 0.2 s)"));
}

TEST_F(ServerTest, PooledClientIdlingPastTheIdleTimeoutStillCalls) {
  NCServer* server = MakeServer();
  server->SetIdleTimeout(0.2);
  server->Start();
  NCService* client = NewClient();
  Call(client, "Null");
  // The server closes the idle connection; the client finds out before its next call.
  ASSERT_TRUE(WaitUntil([&] { return server->ActiveConnections() == 0; }));
  ASSERT_TRUE(LogShows("Connection 1 closed (idle for 0.2 s)"));
  INCResult* result =
      Call(client, "Echo", data::NewMap(kAutoRelease, Str("again"), Str("yes"), nullptr));
  EXPECT_EQ(StringAt(result->GetResults(), "again"), "yes");
  EXPECT_EQ(server->ConnectionsServed(), 2);
  EXPECT_EQ(server->CallsServed(), 2);  // the request went out once, on the new connection
  EXPECT_EQ(client->OpenCount(), 1);
}

TEST_F(ServerTest, RecordBeyondTheBudgetIsRefusedAndEndsTheConnection) {
  NCServer* server = MakeServer();
  server->SetRecordBudget(1024);
  server->Start();
  NCService* client = NewClient();
  // Within the budget: answered.
  const std::string fits(900, 'f');
  EXPECT_EQ(StringAt(Call(client, "Echo", data::NewMap(kAutoRelease, Str("s"), StringOf(fits),
                                                       nullptr))
                         ->GetResults(),
                     "s"),
            fits);

  // A string declared beyond the budget: refused before its bytes are read, however few came.
  RawClient raw(pipe_.get());
  raw.Open();
  raw.SendBytes({0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0x10, 0, 'E', 'c', 'h', 'o'});
  data::IOXList* response = Cast<data::IOXList>(raw.Receive());
  EXPECT_EQ(Cast<data::IOXNumber>(response->Get(0))->IntValue(), kResponseError);
  data::IOXMap* payload = Cast<data::IOXMap>(response->Get(1));
  EXPECT_EQ(StringAt(payload, "errReason"), "kBadRequest");
  EXPECT_NE(StringAt(payload, "errWhy").find("record exceeds the budget of 1024 bytes"),
            std::string::npos)
      << StringAt(payload, "errWhy");
  EXPECT_TRUE(raw.DrainToEnd());
  EXPECT_TRUE(LogShows("bad record, closing: "));
  // The others go on.
  Call(client, "Null");
  EXPECT_EQ(server->GetRecordBudget(), 1024u);
}

// The decoded records of all connections share the server's memory budget: a record that needs
// more than is free waits until memory is given back (here: a call whose big request holds it
// ends), and is refused with kServerBusy (the connection then ends) when none comes within its
// record timeout.
TEST_F(ServerTest, RecordsShareTheMemoryBudgetAndWaitForIt) {
  constexpr int kNumbers = 40000;  // some 2.5 MiB of objects from 320 KiB of bytes
  NCServer* server = MakeServer();
  server->SetMemoryBudget(uint64_t{3} << 20);
  server->SetRecordTimeout(0.3);
  server->Start();
  std::vector<IOXType*> numbers;
  for (int i = 0; i < kNumbers; ++i) numbers.push_back(data::NewInt(kAutoRelease, 1000000 + i));
  data::IOXMap* params = data::NewMap(kAutoRelease, Str("n"),
                                      data::NewList(kAutoRelease, kNumbers, numbers.data()), nullptr);
  const auto resultOf = [](IOXType* answer) {
    auto* record = dynamic_cast<data::IOXList*>(answer);
    return record != nullptr ? Cast<data::IOXNumber>(record->Get(0))->IntValue() : -1;
  };

  // A call holds most of the budget with its request.
  RawClient holder(pipe_.get());
  holder.Open();
  holder.Send(RequestRecord("Hold", params));
  ASSERT_TRUE(hold_.AwaitEntered(1));
  EXPECT_GT(server->MemoryInUse(), uint64_t{1} << 20);

  // No memory comes back within the record timeout: refused (the server reads the rest of the
  // request first, so that the client's write goes through and it reads its answer).
  RawClient refused(pipe_.get());
  refused.Open();
  refused.Send(RequestRecord("Null", params));
  auto* answer = Cast<data::IOXList>(refused.Receive());
  ASSERT_EQ(resultOf(answer), kResponseError);
  data::IOXMap* payload = Cast<data::IOXMap>(answer->Get(1));
  EXPECT_EQ(StringAt(payload, "errReason"), "kServerBusy");
  EXPECT_NE(StringAt(payload, "errWhy").find("needs more memory than the server's 3 MiB"),
            std::string::npos)
      << StringAt(payload, "errWhy");
  EXPECT_TRUE(refused.DrainToEnd());
  EXPECT_TRUE(LogShows("request refused, closing: Server busy"));

  // Within a longer record timeout the call ends and gives its memory back: served.
  server->SetRecordTimeout(10.0);
  RawClient waiter(pipe_.get());
  waiter.Open();
  std::thread opener([&] {
    // The waiter's request is larger than the pipe holds: its write ends once the server reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    hold_.Open();
  });
  waiter.Send(RequestRecord("Null", params));
  opener.join();
  EXPECT_EQ(resultOf(holder.Receive()), kResponseResult);
  EXPECT_EQ(resultOf(waiter.Receive()), kResponseResult);
  EXPECT_EQ(server->CallsServed(), 2);
  EXPECT_TRUE(WaitUntil([&] { return server->MemoryInUse() == 0; }));
}

TEST_F(ServerTest, SettingsHaveTheirDefaultsAndRefuseNegativeTimes) {
  NCServer* server = MakeServer();
  EXPECT_EQ(server->GetHandshakeTimeout(), 10.0);
  EXPECT_EQ(server->GetIdleTimeout(), 60.0);
  EXPECT_EQ(server->GetReadTimeout(), 10.0);
  EXPECT_EQ(server->GetRecordBudget(), 16u * 1024u * 1024u);
  EXPECT_EQ(server->GetStopGrace(), 5.0);
  EXPECT_EQ(server->GetRecordTimeout(), 30.0);
  EXPECT_EQ(server->GetEvictionGrace(), 0.1);
  EXPECT_EQ(server->GetMemoryBudget(), uint64_t{256} * 1024u * 1024u);
  server->SetMemoryBudget(uint64_t{5} << 32);
  EXPECT_EQ(server->GetMemoryBudget(), uint64_t{5} << 32);
  const std::function<void(double)> setters[] = {
      [server](double s) { server->SetHandshakeTimeout(s); },
      [server](double s) { server->SetIdleTimeout(s); },
      [server](double s) { server->SetReadTimeout(s); },
      [server](double s) { server->SetStopGrace(s); },
      [server](double s) { server->SetRecordTimeout(s); },
      [server](double s) { server->SetEvictionGrace(s); },
  };
  for (const auto& set : setters) {
    EXPECT_THROW(set(-1.0), base::OXIllegalArgument);
    EXPECT_THROW(set(std::nan("")), base::OXIllegalArgument);
  }
  EXPECT_EQ(server->GetIdleTimeout(), 60.0);
}

// Whether a text sent to a client holds a default description with an address ("<Class 0x...>").
bool HoldsAnAddress(const std::string& text) {
  for (size_t open = text.find('<'); open != std::string::npos; open = text.find('<', open + 1)) {
    const size_t blank = text.find(' ', open);
    const size_t close = text.find('>', open);
    if (blank == std::string::npos || close == std::string::npos || blank > close) continue;
    const std::string after = text.substr(blank + 1, close - blank - 1);
    if (!after.empty() && after.find_first_not_of("0123456789abcdefABCDEFxX()nul") == std::string::npos)
      return true;
  }
  return false;
}

TEST_F(ServerTest, ErrorTextsNameNoAddresses) {
  NCServer* server = MakeServer();
  server->Register(Str("Describe"), [](NCCall& call) -> data::IOXMap* {
    base::ThrowIllegalState("cannot use %@", static_cast<const void*>(call.Request()));
  });
  server->Start();
  NCService* client = NewClient();
  for (const char* call : {"BadResults", "Describe"}) {
    SCOPED_TRACE(call);
    try {
      Call(client, call);
      ADD_FAILURE() << "no error record";
    } catch (const NCException& exception) {
      const std::string message = Text(exception.Message());
      EXPECT_FALSE(HoldsAnAddress(message)) << message;
      EXPECT_NE(message.find("<oxcore::ncomm::NCRequest>"), std::string::npos) << message;
    }
  }
  // What a record that is no request was, in words.
  RawClient raw(pipe_.get());
  raw.Open();
  data::IOXMap* empty = data::NewMap(kAutoRelease, nullptr);
  const uint8_t bytes[2] = {1, 2};
  const struct {
    IOXType* record;
    const char* why;
  } cases[] = {
      {data::NewInt(kAutoRelease, 5),
       "Bad request: a number instead of a list of a call name and a params map"},
      {data::NewData(kAutoRelease, bytes, 2),
       "Bad request: data instead of a list of a call name and a params map"},
      {ListOf({Str("Echo"), empty, empty}),
       "Bad request: a list of 3 elements instead of a list of a call name and a params map"},
      {data::NewMap(kAutoRelease, Str("call"), Str("Echo"), nullptr),
       "Bad request: a map of 1 entries instead of a list of a call name and a params map"},
      {ListOf({ListOf({}), empty}), "Bad request: the call name is a list of 0 elements, not a string"},
      {ListOf({Str("Echo"), data::Bool::Instance(true)}),
       "Bad request: the params are a boolean, not a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    raw.Send(c.record);
    data::IOXMap* payload = Cast<data::IOXMap>(Cast<data::IOXList>(raw.Receive())->Get(1));
    EXPECT_EQ(StringAt(payload, "errReason"), "kBadRequest");
    EXPECT_EQ(StringAt(payload, "errWhy"), c.why);
  }
}

// ---------------------------------------------------------------------------------------------
// Bad requests and bad clients

TEST_F(ServerTest, MalformedRequestsGetBadRequestAndTheConnectionGoesOn) {
  NCServer* server = StartServer();
  RawClient raw(pipe_.get());
  raw.Open();

  data::IOXMap* empty = data::NewMap(kAutoRelease, nullptr);
  const uint8_t bytes[3] = {1, 2, 3};
  struct Case {
    const char* name;
    IOXType* value;
  };
  const Case cases[] = {
      {"number", data::NewInt(kAutoRelease, 5)},
      {"string", Str("Echo")},
      {"boolean", data::Bool::Instance(true)},
      {"data", data::NewData(kAutoRelease, bytes, 3)},
      {"map", data::NewMap(kAutoRelease, Str("call"), Str("Echo"), nullptr)},
      {"empty list", ListOf({})},
      {"name only", ListOf({Str("Echo")})},
      {"three elements", ListOf({Str("Echo"), empty, data::NewInt(kAutoRelease, 1)})},
      {"number as name", ListOf({data::NewInt(kAutoRelease, 1), empty})},
      {"string as params", ListOf({Str("Echo"), Str("params")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw.Send(c.value);
    data::IOXList* response = Cast<data::IOXList>(raw.Receive());
    ASSERT_EQ(response->Count(), 2);
    EXPECT_EQ(Cast<data::IOXNumber>(response->Get(0))->IntValue(), kResponseError);
    data::IOXMap* payload = Cast<data::IOXMap>(response->Get(1));
    EXPECT_EQ(StringAt(payload, "errReason"), "kBadRequest");
    EXPECT_EQ(StringAt(payload, "errWhy").rfind("Bad request: ", 0), 0u)
        << StringAt(payload, "errWhy");
  }
  // The same connection still answers a proper request.
  data::IOXMap* params = data::NewMap(kAutoRelease, Str("k"), Str("v"), nullptr);
  raw.Send(RequestRecord("Echo", params));
  data::IOXList* response = Cast<data::IOXList>(raw.Receive());
  EXPECT_EQ(Cast<data::IOXNumber>(response->Get(0))->IntValue(), kResponseResult);
  EXPECT_TRUE(response->Get(1)->Equals(params));
  EXPECT_EQ(server->CallsServed(), 1);
  EXPECT_EQ(server->ConnectionsServed(), 1);
}

TEST_F(ServerTest, HostileClientsEndOnlyTheirOwnConnection) {
  StartServer();
  NCService* client = NewClient();
  Call(client, "Echo");  // a connection that must survive every hostile one

  const Bytes tag = nctest::StreamTag(kNcommProtocol);
  const Bytes hello = nctest::Serialized(MakeHandshakeMap());
  Bytes deep;
  for (int i = 0; i < 2000; ++i) deep.insert(deep.end(), {0, 0, 0, 6, 0, 0, 0, 1});
  // How far the client goes by the rules before it misbehaves.
  enum Opening { kNothing, kReadTag, kWholeOpening };
  struct Case {
    const char* name;
    Opening opening;
    Bytes bytes;
    bool clientLeaves;  // the client closes after sending (else the server must close)
    const char* logged;
  };
  const Case cases[] = {
      {"bad tag", kNothing, {'O', 'X', 'N', 'X', 0, 0, 1, 0x2C}, false,
       "refused: Bad ncomm stream (missing 'OXNC' tag)"},
      {"protocol 301", kNothing, nctest::StreamTag(301), false,
       "refused: Connection handshake failed (protocol: 301)"},
      {"handshake not a map", kNothing,
       Concat({tag, nctest::Serialized(data::NewInt(kAutoRelease, 5))}), false,
       "refused: Bad handshake: 5"},
      {"garbage after the handshake", kNothing, Concat({tag, hello, {0xFF, 0xFF, 0xFF, 0xFF}}),
       false, "Unknown type id: -1"},
      {"absurd length", kNothing, Concat({tag, hello, {0, 0, 0, 4, 0x7F, 0xFF, 0xFF, 0xF0}}),
       false, "exceeds the limit"},
      {"deep nesting", kNothing, Concat({tag, hello, deep}), false, "nesting deeper than"},
      {"gone mid-handshake", kReadTag, Concat({tag, {0, 0, 0, 7, 0, 0, 0, 4}}), true,
       "(the client went away during the handshake)"},
      {"gone mid-record", kWholeOpening,
       {0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 10, 'Q', 'u', 'i'}, true,
       "(the client went away during a request)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawClient raw(pipe_.get());
      if (c.opening == kReadTag) {
        EXPECT_EQ(raw.ReadBytes(kStreamTagSize), tag);
      }
      if (c.opening == kWholeOpening) raw.Open();
      raw.SendBytes(c.bytes);
      if (c.clientLeaves) {
        raw.Close();
      } else {
        EXPECT_TRUE(raw.DrainToEnd()) << "the server kept the connection open";
      }
    }
    EXPECT_TRUE(LogShows(c.logged)) << log_.Text();
    // The server goes on serving the others.
    INCResult* result =
        Call(client, "Echo", data::NewMap(kAutoRelease, Str("case"), Str(c.name), nullptr));
    EXPECT_EQ(StringAt(result->GetResults(), "case"), c.name);
  }
  EXPECT_EQ(client->OpenCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// Ends of connections and of the server

TEST_F(ServerTest, ClosingRecordEndsTheConnection) {
  NCServer* server = StartServer();
  NCService* client = NewClient();
  Call(client, "Echo");
  EXPECT_EQ(server->ActiveConnections(), 1);
  client->Dispose(false);  // sends the closing record
  EXPECT_TRUE(WaitUntil([&] { return server->ActiveConnections() == 0; }));
  EXPECT_TRUE(LogShows("Connection 1 closed by the client"));

  // A client that goes without the closing record ends its connection as well.
  {
    RawClient raw(pipe_.get());
    raw.Open();
  }
  EXPECT_TRUE(WaitUntil([&] { return server->ActiveConnections() == 0; }));
  EXPECT_TRUE(LogShows("Connection 2 closed (the client went away between calls)"));
}

TEST_F(ServerTest, AbortFromAHandlerClosesTheConnectionWithoutAnAnswer) {
  NCServer* server = StartServer();
  NCService* client = NewClient();
  EXPECT_THROW(Call(client, "Abort"), base::IOXException);
  EXPECT_TRUE(LogShows("Connection 1: Abort abandoned: give up"));
  // The service dropped the broken connection; the next call opens a new one.
  EXPECT_TRUE(Call(client, "Null")->GetResults()->Equals(data::NewMap(kAutoRelease, nullptr)));
  EXPECT_EQ(server->ConnectionsServed(), 2);
}

TEST_F(ServerTest, StopLetsARunningCallFinishAndAnswer) {
  NCServer* server = MakeServer();
  server->SetStopGrace(kPatience);
  server->Start();
  NCService* client = NewClient();
  NCService* idle = NewClient();
  Call(idle, "Null");  // an idle connection: Stop must wake its blocked reader

  std::string outcome;
  std::thread caller([&] {
    base::AutoReleaseScope pool;
    try {
      INCResult* result = Call(client, "Hold");
      outcome = result->GetResults()->Get(Str("held")) == data::Bool::Instance(true)
                    ? "result"
                    : "wrong result";
    } catch (const base::IOXException& exception) {
      outcome = "failed: " + Text(exception.Message());
    }
  });
  ASSERT_TRUE(hold_.AwaitEntered(1));
  std::thread stopper([&] { server->Stop(); });
  EXPECT_TRUE(WaitUntil([&] { return !server->IsRunning(); }));
  hold_.Open();
  caller.join();
  stopper.join();

  EXPECT_EQ(outcome, "result");
  const std::string text = log_.Text();
  const size_t answered = text.find("Hold -> result");
  const size_t stopped = text.find("stopped (");
  ASSERT_NE(answered, std::string::npos) << text;
  ASSERT_NE(stopped, std::string::npos) << text;
  EXPECT_LT(answered, stopped);
  // The pipe is gone.
  EXPECT_THROW(PipeFactory::Create(pipe_.get())->CreateChannel(), io::OXFileNotFound);
}

TEST_F(ServerTest, StopCutsACallThatOutlivesTheGrace) {
  NCServer* server = MakeServer();
  Gate started;
  std::atomic<bool> sawCancel{false};
  server->Register(Str("Stubborn"), [&](NCCall& call) -> data::IOXMap* {
    started.Open();
    started.Enter();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
    while (!call.IsCancelled() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sawCancel = call.IsCancelled();
    return data::NewMap(kAutoRelease, Str("late"), data::Bool::Instance(true), nullptr);
  });
  server->SetStopGrace(0.1);
  server->Start();
  NCService* client = NewClient();

  std::string outcome;
  std::thread caller([&] {
    base::AutoReleaseScope pool;
    try {
      Call(client, "Stubborn");
      outcome = "result";
    } catch (const base::IOXException&) {
      outcome = "failed";
    }
  });
  ASSERT_TRUE(started.AwaitEntered(1));
  server->Stop();  // returns once the handler has returned
  caller.join();

  EXPECT_TRUE(sawCancel.load());
  EXPECT_EQ(outcome, "failed");
  EXPECT_TRUE(LogShows("1 calls still running after 0.1 s; cutting them"));
  EXPECT_TRUE(LogShows("Connection 1: Stubborn cut (server stopping)"));
}

TEST_F(ServerTest, HandlersRequestTheStopInsteadOfStopping) {
  NCServer* server = MakeServer();
  server->Register(Str("StopHere"), [server](NCCall&) -> data::IOXMap* {
    server->Stop();
    return nullptr;
  });
  server->Register(Str("Quit"), [server](NCCall&) -> data::IOXMap* {
    server->RequestStop();
    return nullptr;
  });
  server->Start();
  NCService* client = NewClient();
  try {
    Call(client, "StopHere");
    ADD_FAILURE() << "Stop inside a handler did not raise";
  } catch (const NCException& exception) {
    EXPECT_EQ(Text(exception.GetReason()), "kServerError");
    EXPECT_NE(Text(exception.Message()).find("use RequestStop"), std::string::npos);
  }
  EXPECT_FALSE(server->WaitForStopRequest(0.01));
  EXPECT_TRUE(server->IsRunning());

  Call(client, "Quit");
  EXPECT_TRUE(server->WaitForStopRequest(kPatience));
  EXPECT_TRUE(server->IsStopRequested());
  EXPECT_TRUE(server->IsRunning());  // only the owner stops it
  server->Stop();
  EXPECT_FALSE(server->IsRunning());
}

// Fails every write while `broken`, and records the lines otherwise.
class BreakingChannel final : public io::IOXChannel {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    if (broken) base::ThrowIllegalState("log channel broken");
    std::lock_guard<std::mutex> lock(mutex);
    text.append(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    return count;
  }
  void Flush() override {}
  void Close() override {}
  io::Handle GetHandle() const override { return io::kInvalidHandle; }

  std::atomic<bool> broken{true};
  std::mutex mutex;
  std::string text;
};

TEST_F(ServerTest, ServesWhileItsLogFailsAndCountsTheLostLinesWhenItStops) {
  util::StdStreamLog* log = util::StdStreamLog::Instance();
  auto* channel = new BreakingChannel;
  log->SetChannel(channel);
  NCServer* server = StartServer();
  NCService* client = NewClient();
  for (int i = 0; i < 5; ++i) Call(client, "Null");
  channel->broken = false;
  server->Stop();
  // The lines lost while the log was broken (the listening line, and one per connection and call
  // at least) are counted in the stop line.
  const uint64_t dropped = log->DroppedLines();
  EXPECT_GE(dropped, 6u);
  log->SetChannel(nullptr);
  {
    std::lock_guard<std::mutex> lock(channel->mutex);
    EXPECT_NE(channel->text.find("stopped (connections served: 1, calls served: 5, log lines "
                                 "dropped: " + std::to_string(dropped) + ")"),
              std::string::npos)
        << channel->text;
  }
  Release(channel);
}

TEST_F(ServerTest, LifecycleMisuseRaises) {
  data::IOXString* name = srvtest::UniqueServerPipe("life");
  EXPECT_THROW(NCServer::Create(nullptr, 1), base::OXNullPtr);
  for (int32_t bound : {0, -1}) {
    try {
      NCServer::Create(name, bound);
      ADD_FAILURE() << bound;
    } catch (const base::OXIllegalArgument& exception) {
      EXPECT_EQ(Text(exception.Message()), "maxConnections <= 0");
    }
  }

  NCServer* server = MakeServer();
  EXPECT_THROW(server->Register(nullptr, [](NCCall&) -> data::IOXMap* { return nullptr; }),
               base::OXNullPtr);
  EXPECT_THROW(server->Register(Str("Empty"), NCHandler()), base::OXNullPtr);
  try {
    server->Register(Str("Echo"), [](NCCall&) -> data::IOXMap* { return nullptr; });
    ADD_FAILURE() << "a second handler for Echo";
  } catch (const base::OXIllegalArgument& exception) {
    EXPECT_EQ(Text(exception.Message()), "Call 'Echo' already registered");
  }
  EXPECT_THROW(server->SetStopGrace(-1), base::OXIllegalArgument);
  EXPECT_THROW(server->SetHandshakeTimeout(-1), base::OXIllegalArgument);
  EXPECT_THROW(server->WaitForStopRequest(-1), base::OXIllegalArgument);

  server->Start();
  try {
    server->Start();
    ADD_FAILURE() << "started twice";
  } catch (const base::OXIllegalState& exception) {
    EXPECT_EQ(Text(exception.Message()), "NCServer already started");
  }
  // A live server keeps its pipe; a second one on the name cannot start.
  Ref<NCServer> rival(NCServer::Create(pipe_.get(), 1));
  EXPECT_THROW(rival->Start(), io::OXFileExists);
  EXPECT_FALSE(rival->IsRunning());
  Call(NewClient(), "Null");

  server->Stop();
  server->Stop();  // again: nothing happens
  try {
    server->Start();
    ADD_FAILURE() << "started after Stop";
  } catch (const base::OXIllegalState& exception) {
    EXPECT_EQ(Text(exception.Message()), "NCServer already stopped");
  }
  // The pipe went with the server; the name is free for the next one.
  EXPECT_THROW(PipeFactory::Create(pipe_.get())->CreateChannel(), io::OXFileNotFound);
  rival->Start();
  EXPECT_TRUE(rival->IsRunning());
  rival->Stop();

  Ref<NCServer> never(NCServer::Create(name, 1));
  never->Stop();  // before Start: fine
  EXPECT_THROW(never->Start(), base::OXIllegalState);
}

}  // namespace
}  // namespace oxcore::ncomm
