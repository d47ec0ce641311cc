// NCServer's deadlines, the record budget and the shared memory budget, and its settings.
#include "tests/ncomm/server_test_fixture.h"

namespace oxcore::ncomm {
namespace {

using namespace servertest;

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
      {"request that stops arriving",
       true,
       {0, 0, 0, 6, 0, 0, 0, 2, 0, 0},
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
  const Bytes opening =
      Concat({nctest::StreamTag(kNcommProtocol), nctest::Serialized(MakeHandshakeMap())});
  ASSERT_TRUE(WaitUntil([&] { return server->ActiveConnections() == 1; }));
  EXPECT_LT(Trickle(server, raw, opening, 20), opening.size())
      << "the server waited for the whole trickling handshake";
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
  const Bytes request =
      nctest::Serialized(RequestRecord("Null", data::NewMap(kAutoRelease, nullptr)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_LT(Trickle(server, raw, request, 40), request.size())
      << "the server waited for the whole trickling request";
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
  EXPECT_EQ(
      StringAt(Call(client, "Echo", data::NewMap(kAutoRelease, Str("s"), StringOf(fits), nullptr))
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
  data::IOXMap* params = data::NewMap(
      kAutoRelease, Str("n"), data::NewList(kAutoRelease, kNumbers, numbers.data()), nullptr);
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

}  // namespace
}  // namespace oxcore::ncomm
