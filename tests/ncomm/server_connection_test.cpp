// NCServer's protocol on one connection: every outcome of a call, the handshake, what reaches
// the log and what texts clients see, and bad requests and hostile clients.
#include "tests/ncomm/server_test_fixture.h"

namespace oxcore::ncomm {
namespace {

using namespace servertest;

// ---------------------------------------------------------------------------------------------
// Answers

TEST_F(ServerTest, AnswersEveryOutcomeOnOneConnection) {
  NCServer* server = StartServer();
  NCService* client = NewClient();

  // The same map serves as params and as expected results, so Echo must bring back both a number
  // and a string unchanged.
  data::IOXMap* echoed = data::NewMap(kAutoRelease, Str("x"), data::NewInt(kAutoRelease, 1),
                                      Str("s"), Str("text"), nullptr);
  struct Case {
    const char* call;
    data::IOXMap* params;
    data::IOXMap* results;  // null: an error is expected
    const char* reason;
    const char* message;  // the message, or its beginning when it ends in "..."
  };
  // The three kServerError rows after Fail differ in what the client is told: a message is passed
  // on where there is one, and Weird gets a fixed text. Only Fail's answer keeps a reason of its
  // own.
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
      // Equals compares contents, because the results were rebuilt from the stream and are
      // different objects from the expected ones.
      EXPECT_TRUE(result->GetResults()->Equals(c.results));
      continue;
    }
    try {
      Call(client, c.call, c.params);
      // The service turns an error record into an NCException, so the reason and message checked
      // here have travelled through the stream.
      ADD_FAILURE() << "no error record";
    } catch (const NCException& exception) {
      EXPECT_EQ(Text(exception.GetReason()), c.reason);
      std::string expected = c.message;
      std::string message = Text(exception.Message());
      // An expected text ending in "..." is matched as a beginning: the three dots are dropped and
      // the message is cut to the same length. A message shorter than that stays whole and so
      // fails the comparison.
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
  // All eight calls count as served, including the ones that failed and the one with an unknown
  // name.
  EXPECT_EQ(server->CallsServed(), static_cast<int64_t>(sizeof cases / sizeof cases[0]));
  EXPECT_TRUE(LogShows("Connection 1: Fail -> error kMyReason: my message"));
  EXPECT_TRUE(LogShows("Connection 1: Echo -> result"));
}

TEST_F(ServerTest, ProgressRecordsReachTheListenerBeforeTheResult) {
  StartServer();
  NCService* client = NewClient();
  RecordingListener listener;
  INCResult* result = client->Execute(NCRequest::Create(Str("Progress")), &listener);
  // This compares pointers, so a true value read from the stream must be the shared Bool instance
  // and not a new object.
  EXPECT_EQ(result->GetResults()->Get(Str("ok")), data::Bool::Instance(true));
  // A wrong count stops the test here, before the loop below indexes three records.
  ASSERT_EQ(listener.seen.size(), 3u);
  const ProgressSeen expected[] = {{"copy", 0.25}, {"<null>", 0.5}, {"done", 1.0}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(listener.seen[i].taskName, expected[i].taskName) << "record " << i;
    EXPECT_EQ(listener.seen[i].progress, expected[i].progress) << "record " << i;
  }
}

TEST_F(ServerTest, HandshakeAnswerNamesTheServer) {
  NCServer* server = StartServer();
  // The raw client exposes the handshake answer as a map, which lets the test read its individual
  // entries.
  RawClient raw(pipe_.get());
  data::IOXMap* answer = raw.Open();
  EXPECT_EQ(IntAt(answer, "version"), 300);
  EXPECT_EQ(IntAt(answer, "protocol"), 300);
  EXPECT_EQ(StringAt(answer, "server-id"), Text(server->ServerId()));

  system::WinEnvironment* environment = system::WinEnvironment::Instance();
  // The expected id is the executable's file name, a dash and the process id. This works because
  // the server runs inside the test process.
  const std::string expectedId =
      Text(system::WinEnvironment::FileNameOf(environment->GetExecutablePath())) + "-" +
      std::to_string(environment->GetProcessId());
  EXPECT_EQ(Text(server->ServerId()), expectedId);

  // The handler sees the client-id of the connection's handshake.
  data::IOXString* clientId = Cast<data::IOXString>(MakeHandshakeMap()->Get(Str("client-id")));
  raw.Send(RequestRecord("ClientId", data::NewMap(kAutoRelease, nullptr)));
  data::IOXList* response = Cast<data::IOXList>(raw.Receive());
  // A response is a list of two: the kind of response at index 0 and its payload map at index 1.
  EXPECT_EQ(Cast<data::IOXNumber>(response->Get(0))->IntValue(), kResponseResult);
  EXPECT_EQ(StringAt(Cast<data::IOXMap>(response->Get(1)), "client"), Text(clientId));
  EXPECT_TRUE(LogShows("Connection 1 opened (client " + Text(clientId) + ")"));
}

TEST_F(ServerTest, EachRequestDrainsItsOwnPool) {
  StartServer();
  NCService* client = NewClient();
  std::vector<int64_t> totals;
  for (int i = 0; i < 50; ++i) {
    // The client side drains its own objects after each call too. The numbers compared come from
    // the handler's answer, not from this pool.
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
  // The text starts with the log's own line prefix, so if the line break before it reached the
  // log, the rest would look like a genuine entry.
  const std::string forgedLine = std::string(rttest::LogCapture::kLinePrefix) + "INFO  forged";
  struct Case {
    std::string call;
    std::string message;
  };
  // In the first case the carriage return and the line feed each become one space, hence the two
  // spaces after "Evil". In the second, 1000 characters are cut to the first 240 and "..." is
  // added.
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
  // The client can have its answer before the server has counted the call, so the test waits for
  // both calls to be counted before it reads the log.
  ASSERT_TRUE(WaitUntil([&] { return server_->CallsServed() == 2; }));
  for (const std::string& line : log_.Lines()) {
    // With a start position of 0, rfind can match only at the beginning of the line. The same text
    // further along a line is allowed, as it cannot pass for an entry there.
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
  io::Serializer* serializer =
      io::Serializer::Create(io::BufferedReader::Create(input.get(), 8192),
                             io::BufferedWriter::Create(output.get(), 8192));
  // The count is taken after the channels, reader, writer and serializer have been created, so the
  // difference covers the Deserialize call alone.
  const uint64_t before = base::HeapAllocationBytes();
  serializer->Deserialize();
  return base::HeapAllocationBytes() - before;
}

TEST_F(ServerTest, BigRequestCostsTheServerItsOwnBytesAtEveryLogLevel) {
  // What the server's one worker has allocated for a request by the time its handler runs (the
  // worker's count since the call before): the request's decoding and the lines logged about it.
  // Lines about a request cost what their shortened texts cost, never a description of the whole
  // request (the DEBUG line names the call and its params, whatever the level; the error lines
  // describe what the client sent): at every level the request costs the server its decoding and a
  // connection's worth besides.
  constexpr int32_t kTextBytes = 16 << 20;
  // The allowance is 262144 bytes against a text of 16777216, so even one extra copy of the text
  // breaks the limit.
  constexpr uint64_t kConnectionAndLines = 256 << 10;
  MakeServer();
  server_->SetRecordBudget(0);
  server_->SetWorkers(1);  // every request on the same worker, whose count goes on
  // The handler returns the running total of the thread it runs on, not the cost of one request.
  // The loop below gets the cost by subtracting the previous total.
  server_->Register(Str("Cost"), [](NCCall&) -> data::IOXMap* {
    return data::NewMap(kAutoRelease, Str("bytes"),
                        data::NewUint(kAutoRelease, base::HeapAllocationBytes()), nullptr);
  });
  server_->Start();
  data::IOXString* text = StringOf(std::string(kTextBytes, 'x'));
  data::IOXMap* params = data::NewMap(kAutoRelease, Str("text"), text, nullptr);
  // The same record is decoded here on the test's thread, which gives a measured baseline in place
  // of a fixed number.
  const uint64_t decoding = DecodingCost(nctest::Serialized(RequestRecord("Cost", params)));
  // Decoding has to allocate at least the text itself. A smaller figure would mean that the
  // baseline missed the work it is meant to measure.
  EXPECT_GE(decoding, static_cast<uint64_t>(kTextBytes));
  util::StdStreamLog* log = util::StdStreamLog::Instance();
  uint64_t before = 0;  // the worker's count at the call before
  for (const int32_t level : {util::kLogOff, util::kLogInfo, util::kLogDebug, util::kLogAll}) {
    SCOPED_TRACE(util::LevelName(level));
    // Each level has its own pool, so the client and the answer of one level are released before
    // the next begins.
    base::AutoReleaseScope levelPool;
    log->SetLevel(level);
    NCService* client = NewClient(1);  // a connection of its own
    const auto count =
        static_cast<uint64_t>(IntAt(Call(client, "Cost", params)->GetResults(), "bytes"));
    client->Dispose(false);
    // The span runs from one handler to the next, so it also takes in answering the previous call.
    // The first span starts at zero and includes whatever the worker allocated earlier.
    const uint64_t cost = count - before;
    before = count;
    EXPECT_LT(cost, decoding + kConnectionAndLines) << "decoding alone: " << decoding;
  }
  // The log is a shared instance and the loop leaves it at kLogAll, so the level is set back to
  // INFO.
  log->SetLevel(util::kLogInfo);
  // The DEBUG line is there, shortened.
  EXPECT_NE(log_.Text().find(": request <oxcore::ncomm::NCRequest"), std::string::npos);
  for (const std::string& line : log_.Lines()) EXPECT_LT(line.size(), 800u) << line;
}

// Whether a text sent to a client holds a default description with an address ("<Class 0x...>").
bool HoldsAnAddress(const std::string& text) {
  for (size_t open = text.find('<'); open != std::string::npos; open = text.find('<', open + 1)) {
    const size_t blank = text.find(' ', open);
    const size_t close = text.find('>', open);
    // The blank must come before the closing bracket. In "<Class 0x1f>" it does, and "0x1f" is
    // examined; "<Class>" has none inside and is passed over.
    if (blank == std::string::npos || close == std::string::npos || blank > close) continue;
    const std::string after = text.substr(blank + 1, close - blank - 1);
    if (!after.empty() &&
        after.find_first_not_of("0123456789abcdefABCDEFxX()nul") == std::string::npos)
      return true;
  }
  return false;
}

TEST_F(ServerTest, ErrorTextsNameNoAddresses) {
  NCServer* server = MakeServer();
  server->Register(Str("Describe"), [](NCCall& call) -> data::IOXMap* {
    // The request is formatted with %@, which puts its description into the message. The call
    // throws, so the lambda needs no return statement.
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
      // The class name must still be present. Without this check, a message that dropped the
      // description altogether would pass.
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
      {ListOf({ListOf({}), empty}),
       "Bad request: the call name is a list of 0 elements, not a string"},
      {ListOf({Str("Echo"), data::Bool::Instance(true)}),
       "Bad request: the params are a boolean, not a map"},
  };
  // All the records go over one raw connection, so each answer also shows that the record before
  // it did not end the connection.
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
  // A raw client is needed because the records sent here are not the name and params pair that a
  // service builds from a request.
  RawClient raw(pipe_.get());
  raw.Open();

  data::IOXMap* empty = data::NewMap(kAutoRelease, nullptr);
  const uint8_t bytes[3] = {1, 2, 3};
  struct Case {
    const char* name;
    IOXType* value;
  };
  // Each row breaks one part of the rule that a request is a list of exactly two elements, a
  // string and then a map: the type of the record, the number of elements, or the type of one
  // element.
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
    // The length is asserted first because the lines below read elements 0 and 1.
    ASSERT_EQ(response->Count(), 2);
    EXPECT_EQ(Cast<data::IOXNumber>(response->Get(0))->IntValue(), kResponseError);
    data::IOXMap* payload = Cast<data::IOXMap>(response->Get(1));
    EXPECT_EQ(StringAt(payload, "errReason"), "kBadRequest");
    // Only the beginning of the text is checked here, since the rest depends on what was sent.
    EXPECT_EQ(StringAt(payload, "errWhy").rfind("Bad request: ", 0), 0u)
        << StringAt(payload, "errWhy");
  }
  // The same connection still answers a proper request.
  data::IOXMap* params = data::NewMap(kAutoRelease, Str("k"), Str("v"), nullptr);
  raw.Send(RequestRecord("Echo", params));
  data::IOXList* response = Cast<data::IOXList>(raw.Receive());
  EXPECT_EQ(Cast<data::IOXNumber>(response->Get(0))->IntValue(), kResponseResult);
  EXPECT_TRUE(response->Get(1)->Equals(params));
  // The ten malformed records are not counted as calls. Only the final Echo is, unlike a
  // well-formed request with an unknown name, which does count.
  EXPECT_EQ(server->CallsServed(), 1);
  EXPECT_EQ(server->ConnectionsServed(), 1);
}

TEST_F(ServerTest, HostileClientsEndOnlyTheirOwnConnection) {
  StartServer();
  NCService* client = NewClient();
  // This first call opens the service's connection, so it already exists when the first
  // misbehaving client arrives.
  Call(client, "Echo");  // a connection that must survive every hostile one

  // The tag and the handshake are prepared as plain bytes, so that a case can send a valid opening
  // and the bad part after it in a single write.
  const Bytes tag = nctest::StreamTag(kNcommProtocol);
  const Bytes hello = nctest::Serialized(MakeHandshakeMap());
  Bytes deep;
  // The 8-byte unit is repeated 2000 times, giving 16000 bytes, enough to run into the nesting
  // limit expected in the log.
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
  // The expected log texts are fragments, and they tell apart a refused opening, a bad record
  // after a good opening, and a client that left halfway.
  const Case cases[] = {
      {"bad tag",
       kNothing,
       {'O', 'X', 'N', 'X', 0, 0, 1, 0x2C},
       false,
       "refused: Bad ncomm stream (missing 'OXNC' tag)"},
      {"protocol 301", kNothing, nctest::StreamTag(301), false,
       "refused: Connection handshake failed (protocol: 301)"},
      {"handshake not a map", kNothing,
       Concat({tag, nctest::Serialized(data::NewInt(kAutoRelease, 5))}), false,
       "refused: Bad handshake: 5"},
      {"garbage after the handshake", kNothing, Concat({tag, hello, {0xFF, 0xFF, 0xFF, 0xFF}}),
       false, "Unknown type id: -1"},
      {"absurd length", kNothing, Concat({tag, hello, {0, 0, 0, 4, 0x7F, 0xFF, 0xFF, 0xF0}}), false,
       "exceeds the limit"},
      {"deep nesting", kNothing, Concat({tag, hello, deep}), false, "nesting deeper than"},
      {"gone mid-handshake", kReadTag, Concat({tag, {0, 0, 0, 7, 0, 0, 0, 4}}), true,
       "(the client went away during the handshake)"},
      {"gone mid-record",
       kWholeOpening,
       {0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 10, 'Q', 'u', 'i'},
       true,
       "(the client went away during a request)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawClient raw(pipe_.get());
      if (c.opening == kReadTag) {
        // The client has sent nothing yet, so the server must send its tag without waiting for the
        // client's. The tag is the same in both directions.
        EXPECT_EQ(raw.ReadBytes(kStreamTagSize), tag);
      }
      if (c.opening == kWholeOpening) raw.Open();
      raw.SendBytes(c.bytes);
      if (c.clientLeaves) {
        // Closing in the middle of a value leaves the server waiting for bytes that will not come,
        // and it must take that as the client's departure.
        raw.Close();
      } else {
        // The client keeps its end open here, so reaching the end of the stream proves that the
        // server was the one to close.
        EXPECT_TRUE(raw.DrainToEnd()) << "the server kept the connection open";
      }
    }
    EXPECT_TRUE(LogShows(c.logged)) << log_.Text();
    // The server goes on serving the others.
    INCResult* result =
        Call(client, "Echo", data::NewMap(kAutoRelease, Str("case"), Str(c.name), nullptr));
    EXPECT_EQ(StringAt(result->GetResults(), "case"), c.name);
  }
  // The count is still one after all the cases, so the service's connection was kept throughout.
  EXPECT_EQ(client->OpenCount(), 1);
}

}  // namespace
}  // namespace oxcore::ncomm
