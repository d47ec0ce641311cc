// The named pipe, client end against the pipe listener: opening, timeouts, end of stream, closed
// channels, data both ways, and stopping a listener.
#include "oxcore/io/named_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/mutable_string.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/pipe_internal.h"
#include "oxcore/io/pipe_listener.h"
#include "oxcore/system/sys_error.h"
#include "pipe_test_support.h"

namespace oxcore::io {
namespace {

using pipetest::Text;
using pipetest::UniquePipeName;

constexpr int32_t kReadWrite = WinNamedPipe::kModeRead | WinNamedPipe::kModeWrite;

// Reads until `count` bytes have arrived or the stream ends.
std::string ReadBytes(IOXChannel* channel, int32_t count) {
  std::string bytes(static_cast<std::size_t>(count), '\0');
  int32_t done = 0;
  while (done < count) {
    const int32_t got = channel->Read(&bytes[done], count - done);
    if (got == 0) break;
    done += got;
  }
  bytes.resize(static_cast<std::size_t>(done));
  return bytes;
}

void WriteBytes(IOXChannel* channel, const std::string& bytes) {
  EXPECT_EQ(channel->Write(bytes.data(), static_cast<int32_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()));
}

// Helper threads autorelease nothing, so they open no pool of their own (a thread's pool record
// outlives the thread).
class NamedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = UniquePipeName("pipe");
    listener_ = PipeListener::Create(name_.get());
  }

  // A client end and the server end of its connection.
  void Connect(Ref<WinNamedPipe>* client, Ref<IOXNamedPipe>* server) {
    *client = WinNamedPipe::Open(name_.get(), kReadWrite);
    *server = listener_->Accept(10.0);
    ASSERT_NE(server->get(), nullptr);
  }

  base::AutoReleaseScope pool_;
  Ref<data::IOXString> name_;
  Ref<PipeListener> listener_;
};

TEST_F(NamedPipeTest, OpenWithoutServerRaisesFileNotFound) {
  data::IOXString* missing = UniquePipeName("missing");
  try {
    WinNamedPipe::Open(missing, kReadWrite);
    FAIL() << "opened a pipe that nobody serves";
  } catch (const OXFileNotFound& error) {
    EXPECT_NE(Text(error.Message()).find(Text(missing)), std::string::npos)
        << Text(error.Message());
  }
  EXPECT_THROW(WinNamedPipe::Open(nullptr, kReadWrite), base::OXNullPtr);
}

TEST_F(NamedPipeTest, ClosedListenerNoLongerServesItsName) {
  listener_->Close();
  listener_->Close();
  EXPECT_THROW(WinNamedPipe::Open(name_.get(), kReadWrite), OXFileNotFound);
  EXPECT_EQ(listener_->Accept(0.0), nullptr);
}

TEST_F(NamedPipeTest, SecondListenerOnALiveNameIsRefused) {
  try {
    PipeListener::Create(name_.get());
    FAIL() << "a second listener took over a served name";
  } catch (const OXFileExists& error) {
    EXPECT_NE(Text(error.Message()).find("is already served"), std::string::npos)
        << Text(error.Message());
  }
  // The first listener still serves.
  Ref<WinNamedPipe> client;
  Ref<IOXNamedPipe> server;
  Connect(&client, &server);
}

TEST(PipeListenerTest, OfTwoListenersCreatedTogetherExactlyOneServes) {
  // Between looking at a name and listening on it, a second listener must never take the name
  // over: the first would go on as if it served while no client reached it. Each round starts two
  // listeners on one name at once; one must get it and be reachable, the other must be told the
  // name is served. The rounds reuse the name, so each also starts right after the last closed.
  constexpr int kRounds = 100;
  base::AutoReleaseScope pool;
  Ref<data::IOXString> name(UniquePipeName("race"));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    base::AutoReleaseScope roundPool;  // the round's pipe ends go with it (Win32: and the pipe)
    std::atomic<int> ready{0};
    Ref<PipeListener> listeners[2];
    std::string refusals[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        base::AutoReleaseScope threadPool;
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        try {
          listeners[i] = PipeListener::Create(name.get());
        } catch (const OXFileExists& error) {
          refusals[i] = Text(error.Message());
        } catch (const base::OXException& error) {
          refusals[i] = "unexpected: " + Text(error.Message());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_NE(listeners[0].get() != nullptr, listeners[1].get() != nullptr)
        << "refusals: '" << refusals[0] << "', '" << refusals[1] << "'";
    const int winner = listeners[0] ? 0 : 1;
    EXPECT_NE(refusals[1 - winner].find("is already served"), std::string::npos)
        << refusals[1 - winner];
    Ref<WinNamedPipe> client(WinNamedPipe::Open(name.get(), kReadWrite));
    Ref<IOXNamedPipe> server(listeners[winner]->Accept(10.0));
    ASSERT_NE(server.get(), nullptr);
    WriteBytes(server, "s");
    EXPECT_EQ(ReadBytes(client, 1), "s");
    listeners[winner]->Close();
  }
}

TEST_F(NamedPipeTest, NewChannelState) {
  // The channel keeps a copy of the name it was opened with.
  data::MutableString* mutableName = name_->MutableCopy();
  Ref<WinNamedPipe> client(WinNamedPipe::Open(mutableName, kReadWrite));
  Ref<IOXNamedPipe> server(listener_->Accept(10.0));
  ASSERT_NE(server.get(), nullptr);
  mutableName->AppendFormat("-changed");
  EXPECT_EQ(Text(client->GetName()), Text(name_.get()));
  EXPECT_NE(client->GetHandle(), kInvalidHandle);
  EXPECT_EQ(client->GetTimeout(), 0.0);
  EXPECT_EQ(server->GetTimeout(), 0.0);

  try {
    client->SetTimeout(-1.0);
    FAIL() << "negative timeout accepted";
  } catch (const base::OXIllegalArgument& error) {
    EXPECT_EQ(Text(error.Message()), "timeout < 0");
  }
  EXPECT_EQ(client->GetTimeout(), 0.0);
  EXPECT_EQ(client->SetTimeout(2.5), client.get());
  EXPECT_EQ(client->GetTimeout(), 2.5);

  const uint32_t send = client->GetSendBufferSize();
  const uint32_t receive = client->GetRecvBufferSize();
  EXPECT_GT(send, 0u);
  EXPECT_GT(receive, 0u);
  EXPECT_EQ(client->SetSendBufferSize(-5), client.get());
  EXPECT_EQ(client->SetRecvBufferSize(1 << 30), client.get());
  EXPECT_EQ(client->GetSendBufferSize(), send);
  EXPECT_EQ(client->GetRecvBufferSize(), receive);
}

TEST_F(NamedPipeTest, WaitTimeOfATimeout) {
  struct Case {
    double seconds;
    uint32_t milliseconds;
  };
  const Case kCases[] = {
      {0.0, system::kInfiniteWait},
      {2.5, 2500},
      {0.0015, 1},
      {0.0004, 0},
      {3000000.0, system::kInfiniteWait},
      {2147483.0, 2147483000u},
      {std::nan(""), system::kInfiniteWait},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(PipeWaitMilliseconds(c.seconds), c.milliseconds) << "seconds: " << c.seconds;
}

TEST_F(NamedPipeTest, ReadTimeoutClosesTheChannel) {
  const double kTimeouts[] = {0.05, 0.0001};  // a wait, and one below a millisecond (no wait)
  for (double timeout : kTimeouts) {
    Ref<WinNamedPipe> client;
    Ref<IOXNamedPipe> server;
    Connect(&client, &server);
    client->SetTimeout(timeout);
    char byte = 0;
    try {
      client->Read(&byte, 1);
      FAIL() << "read without data returned, timeout " << timeout;
    } catch (const OXTimeOut& error) {
      EXPECT_EQ(Text(error.Message()), "Pipe operation timed out") << "timeout " << timeout;
    }
    EXPECT_EQ(client->GetHandle(), kInvalidHandle) << "timeout " << timeout;
    EXPECT_THROW(client->Read(&byte, 1), system::OXSysError) << "timeout " << timeout;
    // The server sees the client gone.
    EXPECT_EQ(server->Read(&byte, 1), 0) << "timeout " << timeout;
  }
}

TEST_F(NamedPipeTest, EachReadWaitsItsOwnTimeout) {
  // A channel may keep what its last wait needed (a socket's receive timeout) for the next one:
  // a read after reads with another timeout must still wait all of its own, and no longer.
  struct Case {
    const char* name;
    std::vector<double> before;  // timeouts of reads that find their byte waiting
    double timeout;              // of the last read, which finds nothing
  };
  const Case kCases[] = {
      {"shorter after longer", {5.0, 0.3}, 0.05},
      {"longer after shorter", {0.02}, 0.25},
  };
  for (const Case& c : kCases) {
    Ref<WinNamedPipe> client;
    Ref<IOXNamedPipe> server;
    Connect(&client, &server);
    for (double timeout : c.before) {
      WriteBytes(server.get(), "x");
      client->SetTimeout(timeout);
      EXPECT_EQ(ReadBytes(client.get(), 1), "x") << c.name;
    }
    client->SetTimeout(c.timeout);
    char byte = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client->Read(&byte, 1), OXTimeOut) << c.name;
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, c.timeout - 0.002) << c.name;  // (the clock counts whole milliseconds)
    EXPECT_LT(waited, 2.5) << c.name;                // far below the longest timeout before
  }
}

TEST_F(NamedPipeTest, DataAlreadyThereNeedsNoWait) {
  Ref<WinNamedPipe> client;
  Ref<IOXNamedPipe> server;
  Connect(&client, &server);
  WriteBytes(server, "ready");
  client->SetTimeout(0.0001);
  EXPECT_EQ(ReadBytes(client, 5), "ready");
  EXPECT_NE(client->GetHandle(), kInvalidHandle);
}

TEST_F(NamedPipeTest, EndOfStreamAfterThePeerCloses) {
  struct Case {
    const char* name;
    bool serverCloses;
  };
  const Case kCases[] = {{"server closes", true}, {"client closes", false}};
  for (const Case& c : kCases) {
    Ref<WinNamedPipe> client;
    Ref<IOXNamedPipe> server;
    Connect(&client, &server);
    IOXChannel* closing = c.serverCloses ? static_cast<IOXChannel*>(server.get()) : client.get();
    IOXChannel* reading = c.serverCloses ? static_cast<IOXChannel*>(client.get()) : server.get();
    WriteBytes(closing, "last words");
    closing->Close();
    // What was sent before the close still arrives, then the stream ends.
    EXPECT_EQ(ReadBytes(reading, 10), "last words") << c.name;
    char byte = 0;
    EXPECT_EQ(reading->Read(&byte, 1), 0) << c.name;
    EXPECT_EQ(reading->Read(&byte, 1), 0) << c.name;
  }
}

TEST_F(NamedPipeTest, WriteToAGonePeerRaisesSysError) {
  Ref<WinNamedPipe> client;
  Ref<IOXNamedPipe> server;
  Connect(&client, &server);
  server->Close();
  const std::string bytes(1024, 'x');
  bool raised = false;
  // A write may still be taken in before the close is seen; a later one must fail.
  for (int i = 0; i < 64 && !raised; ++i) {
    try {
      client->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    } catch (const system::OXSysError& error) {
      raised = true;
      EXPECT_NE(Text(error.Message()).find("failed"), std::string::npos) << Text(error.Message());
    }
  }
  EXPECT_TRUE(raised);
}

TEST_F(NamedPipeTest, ClosedChannelRefusesTransfers) {
  Ref<WinNamedPipe> client;
  Ref<IOXNamedPipe> server;
  Connect(&client, &server);
  client->Close();
  client->Close();
  EXPECT_EQ(client->GetHandle(), kInvalidHandle);
  char byte = 'x';
  EXPECT_THROW(client->Read(&byte, 1), system::OXSysError);
  EXPECT_THROW(client->Write(&byte, 1), system::OXSysError);
  EXPECT_THROW(client->GetSendBufferSize(), system::OXSysError);
  // The closed channel keeps its name and timeout.
  EXPECT_EQ(Text(client->GetName()), Text(name_.get()));
  client->SetTimeout(1.0);
  EXPECT_EQ(client->GetTimeout(), 1.0);
}

// What a transfer on another thread ended with: "read", "written", "end" (a read saw the end of
// the stream), "sys error" (OXSysError) or the message of another exception.
struct TransferRun {
  std::thread thread;
  std::string outcome;
};

void StartTransfer(TransferRun* run, PipeChannel* channel, bool writing, const std::string* block) {
  run->thread = std::thread([run, channel, writing, block] {
    char byte = 0;
    try {
      if (writing) {
        channel->Write(block->data(), static_cast<int32_t>(block->size()));
        run->outcome = "written";
      } else {
        run->outcome = channel->Read(&byte, 1) == 0 ? "end" : "read";
      }
    } catch (const system::OXSysError&) {
      run->outcome = "sys error";
    } catch (const base::OXException& error) {
      run->outcome = Text(error.Message());
    }
  });
}

TEST_F(NamedPipeTest, CloseFromAnotherThreadEndsATransferInProgress) {
  // NCService::Dispose(abort) and a stopping server close a channel while another thread waits in
  // a read or a write on it. The transfer must end at once as on a peer's close: a read with the
  // end of the stream, a write with OXSysError; and its handle must stay its own until it has
  // left: a handle closed under it may be reused by the process, and the transfer would then
  // read, write or wait on a stranger's pipe. Blocked rounds close once the transfer waits for
  // the system; racing rounds close at once, while the transfer may be starting.
  constexpr int kRounds = 25;
  // A write of more than the pipe holds waits, as the server reads nothing.
  const std::string block(1 << 20, 'x');
  for (const bool writing : {false, true}) {
    for (const bool racing : {false, true}) {
      for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(std::string(writing ? "write" : "read") + (racing ? ", racing" : ", blocked") +
                     ", round " + std::to_string(round));
        base::AutoReleaseScope pool;
        Ref<WinNamedPipe> client;
        Ref<IOXNamedPipe> server;
        Connect(&client, &server);
        client->SetTimeout(30.0);  // far above what an ended transfer takes
        TransferRun run;
        StartTransfer(&run, client.get(), writing, &block);
        if (!racing) {
          while (client->WaitingTransfers() == 0) std::this_thread::yield();
        }
        const auto closed = std::chrono::steady_clock::now();
        client->Close();
        EXPECT_EQ(client->GetHandle(), kInvalidHandle);
        run.thread.join();
        EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(10));
        EXPECT_EQ(client->WaitingTransfers(), 0);
        if (!racing) {
          EXPECT_EQ(run.outcome, writing ? "sys error" : "end");
        } else if (writing) {
          EXPECT_EQ(run.outcome, "sys error");
        } else {
          // Closed before the read took the handle: the read of a closed channel.
          EXPECT_TRUE(run.outcome == "end" || run.outcome == "sys error") << run.outcome;
        }
        // The channel is closed for good, and the server end sees the client go after what the
        // write had sent.
        EXPECT_THROW(client->Read(nullptr, 0), system::OXSysError);
        EXPECT_LT(ReadBytes(server.get(), static_cast<int32_t>(block.size())).size(), block.size());
      }
    }
  }
}

TEST_F(NamedPipeTest, BadBuffersAreRefused) {
  Ref<WinNamedPipe> client;
  Ref<IOXNamedPipe> server;
  Connect(&client, &server);
  char byte = 0;
  EXPECT_THROW(client->Read(&byte, -1), base::OXIllegalArgument);
  EXPECT_THROW(client->Write(&byte, -1), base::OXIllegalArgument);
  EXPECT_THROW(client->Read(nullptr, 1), base::OXNullPtr);
  EXPECT_THROW(client->Write(nullptr, 1), base::OXNullPtr);
  EXPECT_EQ(client->Read(&byte, 0), 0);
  EXPECT_EQ(client->Write(&byte, 0), 0);
  EXPECT_NE(client->GetHandle(), kInvalidHandle);
}

TEST_F(NamedPipeTest, ExchangesDataBothWays) {
  Ref<WinNamedPipe> client;
  Ref<IOXNamedPipe> server;
  Connect(&client, &server);
  std::string request;
  for (int i = 0; i < 6000; ++i) request += static_cast<char>('a' + i % 26);
  const std::string reply = request + request;  // larger than one pipe buffer
  std::string received;
  std::thread serving([&] {
    received = ReadBytes(server, static_cast<int32_t>(request.size()));
    WriteBytes(server, reply);
    server->Close();
  });
  client->SetTimeout(30.0);
  WriteBytes(client, request);
  const std::string answer = ReadBytes(client, static_cast<int32_t>(reply.size()) + 1);
  serving.join();
  EXPECT_EQ(received, request);
  EXPECT_EQ(answer.size(), reply.size());
  EXPECT_TRUE(answer == reply);
}

TEST_F(NamedPipeTest, ServesClientsWhileOthersAreConnected) {
  std::vector<Ref<WinNamedPipe>> clients;
  std::vector<Ref<IOXNamedPipe>> servers;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(WinNamedPipe::Open(name_.get(), kReadWrite));
    servers.emplace_back(listener_->Accept(10.0));
    ASSERT_NE(servers.back().get(), nullptr) << "client " << i;
  }
  for (int i = 0; i < 3; ++i) WriteBytes(servers[i], std::string(1, static_cast<char>('0' + i)));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(ReadBytes(clients[i], 1), std::string(1, static_cast<char>('0' + i)));
}

// Polls `condition` for at most ten seconds.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(NamedPipeTest, PeekInputTellsWhatWaitsWithoutTakingIt) {
  Ref<WinNamedPipe> client;
  Ref<IOXNamedPipe> server;
  Connect(&client, &server);
  EXPECT_EQ(client->PeekInput(), PipeInput::kNothing);
  EXPECT_EQ(server->PeekInput(), PipeInput::kNothing);
  WriteBytes(server, "x");
  EXPECT_TRUE(Eventually([&] { return client->PeekInput() == PipeInput::kBytes; }));
  EXPECT_EQ(ReadBytes(client, 1), "x");  // the peek took nothing
  EXPECT_EQ(client->PeekInput(), PipeInput::kNothing);
  server->Close();
  EXPECT_TRUE(Eventually([&] { return client->PeekInput() == PipeInput::kEnded; }));
  client->Close();
  EXPECT_EQ(client->PeekInput(), PipeInput::kEnded);

  // Bytes left behind by a peer that then went: never nothing.
  Connect(&client, &server);
  WriteBytes(server, "left");
  server->Close();
  EXPECT_TRUE(Eventually([&] { return client->PeekInput() != PipeInput::kNothing; }));
}

TEST(PipeListenerTest, ClientsFindInstancesReadyBeforeAnyAccept) {
  base::AutoReleaseScope pool;
  struct Case {
    int32_t asked;
    int32_t ready;  // at least this many clients may open at once
  };
  const Case cases[] = {{0, PipeListener::kMinPendingInstances},
                        {PipeListener::kMinPendingInstances, PipeListener::kMinPendingInstances},
                        {5, 5},
                        {1000, PipeListener::kMaxPendingInstances}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    data::IOXString* name = UniquePipeName("ready");
    Ref<PipeListener> listener(PipeListener::Create(name, c.asked));
    std::vector<Ref<WinNamedPipe>> clients;
    for (int32_t i = 0; i < c.ready; ++i) {
      ASSERT_NO_THROW(clients.emplace_back(WinNamedPipe::Open(name, kReadWrite))) << "client " << i;
    }
    for (int32_t i = 0; i < c.ready; ++i) {
      Ref<IOXNamedPipe> server(listener->Accept(10.0));
      ASSERT_NE(server.get(), nullptr) << "client " << i;
      WriteBytes(server, "s");
    }
    for (int32_t i = 0; i < c.ready; ++i) EXPECT_EQ(ReadBytes(clients[i], 1), "s") << i;
    listener->Close();
  }
}

TEST_F(NamedPipeTest, AcceptReturnsNullWhenTheTimePasses) {
  EXPECT_EQ(listener_->Accept(0.02), nullptr);
  EXPECT_EQ(listener_->Accept(0.0001), nullptr);
  EXPECT_THROW(listener_->Accept(-1.0), base::OXIllegalArgument);
  // A client that comes later is still served.
  Ref<WinNamedPipe> client;
  Ref<IOXNamedPipe> server;
  Connect(&client, &server);
}

TEST_F(NamedPipeTest, CloseWhileTheAcceptingThreadLivesReturns) {
  // After serving a client, Accept leaves the wait for the next one pending, started on the
  // accepting thread. Close on another thread, while that thread still lives, must end that wait
  // itself rather than wait for a client that never comes.
  std::atomic<bool> accepted{false};
  std::atomic<bool> finish{false};
  std::thread acceptor([&] {
    base::AutoReleaseScope pool;
    Ref<IOXNamedPipe> server(listener_->Accept(10.0));
    accepted = true;
    while (!finish) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  Ref<WinNamedPipe> client(WinNamedPipe::Open(name_.get(), kReadWrite));
  while (!accepted) std::this_thread::yield();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    listener_->Close();
    closed = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!closed && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool returned = closed;
  // A Close still waiting is released by a client taking the pending instance.
  for (int i = 0; i < 100 && !closed; ++i) {
    try {
      WinNamedPipe::Open(name_.get(), kReadWrite);
    } catch (const base::OXException&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  closer.join();
  finish = true;
  acceptor.join();
  EXPECT_TRUE(returned) << "Close waited for a client";
  EXPECT_THROW(WinNamedPipe::Open(name_.get(), kReadWrite), OXFileNotFound);
}

TEST_F(NamedPipeTest, StopFromAnotherThreadWakesAccept) {
  std::atomic<bool> accepting{false};
  bool gotNull = false;
  std::thread acceptor([&] {
    accepting = true;
    gotNull = listener_->Accept(0.0) == nullptr;  // without limit
  });
  while (!accepting || listener_->WaitingAccepts() == 0) std::this_thread::yield();
  listener_->Stop();
  acceptor.join();
  EXPECT_TRUE(gotNull);
  // Stopped for good.
  EXPECT_EQ(listener_->Accept(0.0), nullptr);
  EXPECT_EQ(Text(listener_->GetName()), Text(name_.get()));
}

}  // namespace
}  // namespace oxcore::io
