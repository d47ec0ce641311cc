// The ends of NCServer's connections and of the server: the closing record, an abort, the stop
// grace, stop requests from handlers, a failing log and misuse of the lifecycle.
#include "tests/ncomm/server_test_fixture.h"

namespace oxcore::ncomm {
namespace {

using namespace servertest;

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
                                 "dropped: " +
                                 std::to_string(dropped) + ")"),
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
