// The remote-call server against the library's own client (NCService over a PipeFactory) and
// against raw clients that send what that client never sends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/server.h"
#include "oxcore/ncomm/service.h"
#include "oxcore/impl/builders.h"
#include "oxcore/system/environment.h"
#include "oxcore/util/encoding.h"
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

TEST_F(ServerTest, RefusesClientsBeyondTheBound) {
  NCServer* server = StartServer(2);
  RawClient first(pipe_.get());
  first.Open();
  RawClient second(pipe_.get());
  second.Open();

  // The third client is accepted by the system but closed at once by the server.
  EXPECT_THROW(
      {
        RawClient third(pipe_.get());
        third.Open();
      },
      base::IOXException);
  EXPECT_TRUE(LogShows("Refusing connection: 2 clients already connected"));
  EXPECT_EQ(server->ConnectionsServed(), 2);

  // Once a client leaves, a new one gets in.
  first.Send(data::Nil::Instance());
  ASSERT_TRUE(WaitUntil([&] { return server->ActiveConnections() == 1; }));
  RawClient fourth(pipe_.get());
  EXPECT_EQ(StringAt(fourth.Open(), "server-id"), Text(server->ServerId()));
  EXPECT_EQ(server->ConnectionsServed(), 3);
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
       "(the client went away between calls)"},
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

TEST_F(ServerTest, SilentClientIsDroppedAfterTheHandshakeTimeout) {
  NCServer* server = MakeServer();
  server->SetHandshakeTimeout(0.2);
  server->Start();
  RawClient raw(pipe_.get());
  EXPECT_TRUE(raw.DrainToEnd());
  EXPECT_TRUE(WaitUntil([&] { return server->ActiveConnections() == 0; }));
  EXPECT_TRUE(LogShows("Pipe operation timed out"));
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
  Gate gate;
  server->Register(Str("Hold"), [&gate](NCCall&) -> data::IOXMap* {
    gate.Enter();
    return data::NewMap(kAutoRelease, Str("held"), data::Bool::Instance(true), nullptr);
  });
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
  ASSERT_TRUE(gate.AwaitEntered(1));
  std::thread stopper([&] { server->Stop(); });
  EXPECT_TRUE(WaitUntil([&] { return !server->IsRunning(); }));
  gate.Open();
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
  Ref<NCServer> rival = NCServer::Create(pipe_.get(), 1);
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

  Ref<NCServer> never = NCServer::Create(name, 1);
  never->Stop();  // before Start: fine
  EXPECT_THROW(never->Start(), base::OXIllegalState);
}

}  // namespace
}  // namespace oxcore::ncomm
