// The transport side of the client: stream tags, handshakes, the pipe factory and Connection,
// against a scripted server.
#include "oxcore/ncomm/connection.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/mutable_string.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/channel.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/serializer.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/service.h"
#include "tests/support/io_fake_channel.h"
#include "tests/support/ncomm_client_support.h"
#include "tests/support/ncomm_scripted_peer.h"
#include "tests/support/runtime_support.h"

namespace oxcore::nctest {
namespace {

using iotest::Bytes;
using iotest::Catch;
using iotest::Concat;
using iotest::Hex;
using iotest::Thrown;
using iotest::Word;

class ConnectionTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

std::string Text(const data::IOXString* string) { return rttest::TextOf(string); }

// What one Execute against `script` threw (nothing: a null type), with the service's open count.
struct CallOutcome {
  Thrown thrown;
  int32_t openCount = -1;
};

CallOutcome CallAgainst(ScriptedPeer& peer) {
  base::AutoReleaseScope pool;  // ends the client's objects, so the peer sees the end
  ncomm::NCService* service = ServiceOn(peer.PipeName());
  CallOutcome outcome;
  outcome.thrown = Catch([&] { service->Execute(RequestFor("Call")); });
  outcome.openCount = service->OpenCount();
  return outcome;
}

// ---------------------------------------------------------------------------------------------
// Stream tag
// ---------------------------------------------------------------------------------------------

TEST_F(ConnectionTest, ServerTagMustBeOXNCWithProtocol300) {
  const std::string missing = "Bad ncomm stream (missing 'OXNC' tag)";
  struct Case {
    std::string name;
    Bytes answer;
    std::string message;
  };
  std::vector<Case> cases = {
      {"protocol 301", StreamTag(301), "Connection handshake failed (protocol: 301)"},
      {"protocol 299", StreamTag(299), "Connection handshake failed (protocol: 299)"},
      {"protocol 0", StreamTag(0), "Connection handshake failed (protocol: 0)"},
      {"protocol 300 little-endian", Concat({iotest::Text("OXNC"), Bytes{0x2C, 0x01, 0, 0}}),
       "Connection handshake failed (protocol: 738263040)"},
      {"protocol with the top bit", StreamTag(0x8000012Cu),
       "Connection handshake failed (protocol: -2147483348)"},
      {"lower-case tag", Concat({iotest::Text("oxnc"), Word(300)}), missing},
  };
  // Any one differing tag byte, whatever the protocol bytes say.
  for (int position = 0; position < 4; ++position) {
    for (uint32_t protocol : {300u, 301u}) {
      Bytes answer = StreamTag(protocol);
      answer[position] ^= 0x20;
      cases.push_back(
          {"byte " + std::to_string(position) + " differs, protocol " + std::to_string(protocol),
           answer, missing});
    }
  }
  cases.push_back({"zero tag", Bytes(8, 0), missing});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(UniquePipeName("tag"));
    peer.Start({PeerScript().ExpectClientTag().Send(c.answer).WaitForEnd()});
    CallOutcome outcome = CallAgainst(peer);
    EXPECT_TRUE(outcome.thrown.Is<base::OXException>()) << outcome.thrown.TypeName();
    EXPECT_EQ(c.message, outcome.thrown.message);
    EXPECT_EQ(0, outcome.openCount);
    peer.Join();
    EXPECT_EQ("", peer.Problems());
    // Nothing follows the client's tag once the server's is refused.
    EXPECT_EQ(Hex(ClientTag()), Hex(peer.Connection(0).received));
  }
}

TEST_F(ConnectionTest, StreamEndingInsideTheTagIsEndOfFile) {
  const struct {
    const char* name;
    PeerScript script;
  } cases[] = {
      {"closed after reading the client's tag", PeerScript().ExpectClientTag().Close()},
      {"closed after half a tag",
       PeerScript().ExpectClientTag().Send(iotest::Text("OXNC")).Close()},
      {"closed after seven bytes",
       PeerScript().ExpectClientTag().Send(Concat({iotest::Text("OXNC"), Bytes{0, 0, 1}})).Close()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(UniquePipeName("tagend"));
    peer.Start({c.script});
    CallOutcome outcome = CallAgainst(peer);
    EXPECT_TRUE(outcome.thrown.Is<io::OXEndOfFile>())
        << outcome.thrown.TypeName() << ": " << outcome.thrown.message;
    EXPECT_EQ(0, outcome.openCount);
    peer.Join();
    EXPECT_EQ("", peer.Problems());
  }
}

TEST_F(ConnectionTest, ServerMaySendItsTagFirstOrAfterReadingTheClients) {
  for (bool serverFirst : {true, false}) {
    SCOPED_TRACE(serverFirst ? "server first" : "client first");
    ScriptedPeer peer(UniquePipeName("order"));
    PeerScript script;
    if (serverFirst) {
      script.SendTag(300).ExpectClientTag();
    } else {
      script.ExpectClientTag().SendTag(300);
    }
    script.ReadValue()
        .SendValue(DefaultHandshakeReply())
        .Answer(ResultRecord(data::NewMap(kAutoRelease, nullptr)));
    peer.Start({script.WaitForEnd()});
    CallOutcome outcome = CallAgainst(peer);
    EXPECT_EQ(nullptr, outcome.thrown.type)
        << outcome.thrown.TypeName() << ": " << outcome.thrown.message;
    EXPECT_EQ(1, outcome.openCount);
    peer.Join();
    EXPECT_EQ("", peer.Problems());
  }
}

// ---------------------------------------------------------------------------------------------
// Handshake
// ---------------------------------------------------------------------------------------------

TEST_F(ConnectionTest, HandshakeAnswerMustBeAMap) {
  const struct {
    const char* name;
    IOXType* reply;
  } cases[] = {
      {"list", data::NewList(kAutoRelease, 0, nullptr)},
      {"list of a map",
       [] {
         IOXType* element = data::NewMap(kAutoRelease, nullptr);
         return static_cast<IOXType*>(data::NewList(kAutoRelease, 1, &element));
       }()},
      {"string", data::Literal("server")},
      {"null", data::Nil::Instance()},
      {"number", data::NewInt(kAutoRelease, 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(UniquePipeName("handshake"));
    peer.Start({PeerScript().OpenStream(c.reply).WaitForEnd()});
    CallOutcome outcome = CallAgainst(peer);
    EXPECT_TRUE(outcome.thrown.Is<base::OXException>()) << outcome.thrown.TypeName();
    EXPECT_EQ(WithoutAddresses("Bad handshake: " + DescriptionOf(AsRead(c.reply))),
              WithoutAddresses(outcome.thrown.message));
    EXPECT_EQ(0, outcome.openCount);
    peer.Join();
    EXPECT_EQ("", peer.Problems());
    // The request is never sent.
    EXPECT_EQ(Hex(Concat({ClientTag(), OwnHandshake()})), Hex(peer.Connection(0).received));
  }
}

TEST_F(ConnectionTest, AnyMapIsAnAcceptedHandshakeAnswer) {
  IOXType* nested = data::NewMap(kAutoRelease, data::Literal("x"), data::Nil::Instance(), nullptr);
  for (IOXType* reply :
       {static_cast<IOXType*>(data::NewMap(kAutoRelease, nullptr)),
        static_cast<IOXType*>(data::NewMap(kAutoRelease, data::Literal("any"), nested, nullptr))}) {
    ScriptedPeer peer(UniquePipeName("emptymap"));
    peer.Start({PeerScript()
                    .OpenStream(reply)
                    .Answer(ResultRecord(data::NewMap(kAutoRelease, nullptr)))
                    .WaitForEnd()});
    CallOutcome outcome = CallAgainst(peer);
    EXPECT_EQ(nullptr, outcome.thrown.type)
        << outcome.thrown.TypeName() << ": " << outcome.thrown.message;
    peer.Join();
    EXPECT_EQ("", peer.Problems());
  }
}

TEST_F(ConnectionTest, HandshakeMapNamesThisProcess) {
  data::IOXMap* map = ncomm::MakeHandshakeMap();
  ASSERT_EQ(4, map->Count());
  const std::string clientId = ExecutableFileName() + "-" + std::to_string(CurrentProcessId());
  EXPECT_EQ(clientId, Text(Cast<data::IOXString>(map->Get(data::Literal("client-id")))));
  const struct {
    const char* key;
    int64_t value;
  } numbers[] = {
      {"version", 300}, {"protocol", 300}, {"pid", static_cast<int32_t>(CurrentProcessId())}};
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.key);
    IOXType* value = map->Get(NewText(n.key));
    ASSERT_NE(nullptr, dynamic_cast<data::Int*>(value));
    EXPECT_EQ(n.value, Cast<data::IOXNumber>(value)->Int64Value());
  }
}

// The whole wire image of one call on a fresh connection that is never disposed (the hook's
// case): the tag, the handshake map, the request, and nothing else.
TEST_F(ConnectionTest, WireImageOfOneCall) {
  ScriptedPeer peer(UniquePipeName("wire"));
  peer.Start({PeerScript()
                  .OpenStream()
                  .Answer(ResultRecord(data::NewMap(kAutoRelease, nullptr)))
                  .WaitForEnd()});
  {
    base::AutoReleaseScope pool;
    ServiceOn(peer.PipeName())->Execute(ncomm::NCRequest::Create(data::Literal("QuitServer")));
  }
  peer.Join();
  ASSERT_EQ("", peer.Problems());
  const Bytes& wire = peer.Connection(0).received;

  const Bytes tag = {0x4F, 0x58, 0x4E, 0x43, 0x00, 0x00, 0x01, 0x2C};
  const std::string clientId = ExecutableFileName() + "-" + std::to_string(CurrentProcessId());
  const size_t handshakeSize = 104 + (clientId.size() + 3) / 4 * 4;
  const Bytes request = {
      0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x02,                        // list of 2
      0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0A,                        // string of 10
      'Q',  'u',  'i',  't',  'S',  'e',  'r',  'v',  'e', 'r', 0x00, 0x00,  // padded to 12
      0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00,                        // empty map
  };
  ASSERT_EQ(36u, request.size());
  ASSERT_EQ(tag.size() + handshakeSize + request.size(), wire.size()) << Hex(wire);

  EXPECT_EQ(Hex(tag), Hex(Bytes(wire.begin(), wire.begin() + 8)));
  const Bytes handshake(wire.begin() + 8, wire.begin() + 8 + handshakeSize);
  EXPECT_EQ(Hex(Concat({Word(7), Word(4)})), Hex(Bytes(handshake.begin(), handshake.begin() + 8)));
  // The four pairs in the iteration order of the map made of them...
  EXPECT_EQ(Hex(OwnHandshake()), Hex(handshake));
  // ...and the same content read back, whatever that order.
  data::IOXMap* sent = Cast<data::IOXMap>(Deserialized(handshake));
  EXPECT_TRUE(sent->Equals(ncomm::MakeHandshakeMap())) << DescriptionOf(sent);
  EXPECT_EQ(Hex(request), Hex(Bytes(wire.end() - 36, wire.end())));
}

// ---------------------------------------------------------------------------------------------
// Pipe factory
// ---------------------------------------------------------------------------------------------

TEST_F(ConnectionTest, PipeFactoryOpensOnlyWhenAskedForAChannel) {
  EXPECT_TRUE(Catch([] { ncomm::PipeFactory::Create(nullptr); }).Is<base::OXNullPtr>());

  data::IOXString* name = UniquePipeName("factory");
  data::MutableString* changing = name->MutableCopy();
  ncomm::PipeFactory* factory = ncomm::PipeFactory::Create(changing);
  changing->AppendFormat("-other");  // the factory keeps its own copy
  EXPECT_TRUE(name->Equals(factory->GetPipeName()));

  Thrown thrown = Catch([&] { factory->CreateChannel(); });
  EXPECT_TRUE(thrown.Is<io::OXFileNotFound>()) << thrown.TypeName() << ": " << thrown.message;

  // The server user it accepts besides root and this process's own: none until one is named; it
  // keeps its own copy of the name.
  EXPECT_EQ(nullptr, factory->GetServerUser());
  data::MutableString* user = data::Literal("svc")->MutableCopy();
  EXPECT_EQ(factory, factory->SetServerUser(user));
  user->AppendFormat("-other");
  EXPECT_TRUE(data::Literal("svc")->Equals(factory->GetServerUser()));
  EXPECT_EQ(nullptr, factory->SetServerUser(nullptr)->GetServerUser());

  ScriptedPeer peer(name);
  ncomm::PipeFactory* second = ncomm::PipeFactory::Create(name);
  EXPECT_TRUE(peer.AcceptNone(0.1));  // creating a factory opens nothing
  peer.Start({PeerScript().Expect(iotest::Text("ping")).Send(iotest::Text("pong")).WaitForEnd()});
  {
    base::AutoReleaseScope pool;
    io::IOXTimeoutChannel* channel = second->CreateChannel();
    ASSERT_NE(nullptr, channel);
    EXPECT_EQ(4, channel->Write("ping", 4));
    char answer[4] = {};
    int32_t got = 0;
    while (got < 4) {
      const int32_t n = channel->Read(answer + got, 4 - got);
      ASSERT_GT(n, 0);
      got += n;
    }
    EXPECT_EQ("pong", std::string(answer, 4));
  }
  peer.Join();
  EXPECT_EQ("", peer.Problems());
}

// ---------------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------------

// Opens a connection by hand the way the service does, with `maxRequests` 0.
ncomm::Connection* OpenConnection(data::IOXString* pipeName) {
  io::IOXTimeoutChannel* channel = ncomm::PipeFactory::Create(pipeName)->CreateChannel();
  channel->SetTimeout(ncomm::kPipeTimeout);
  io::BufferedReader* reader = io::BufferedReader::Create(channel, 8192);
  io::BufferedWriter* writer = io::BufferedWriter::Create(channel, 8192);
  io::Serializer* serializer = ncomm::OpenStream(reader, writer);
  data::IOXMap* reply = ncomm::Handshake(serializer, ncomm::MakeHandshakeMap());
  return ncomm::Connection::Create(channel, serializer, reply, 0);
}

TEST_F(ConnectionTest, ClosingTwiceSendsOneClosingRecord) {
  ScriptedPeer peer(UniquePipeName("close"));
  IOXType* reply =
      data::NewMap(kAutoRelease, data::Literal("server-id"), data::Literal("S"), nullptr);
  peer.Start({PeerScript().OpenStream(reply).WaitForEnd().Signal("end")});
  {
    base::AutoReleaseScope pool;
    ncomm::Connection* connection = OpenConnection(peer.PipeName());
    EXPECT_TRUE(connection->IsOpen());
    EXPECT_TRUE(connection->IsReusable());
    EXPECT_EQ(0, connection->RequestCount());
    // The reply is kept as an immutable copy.
    EXPECT_TRUE(reply->Equals(connection->HandshakeReply()));
    EXPECT_EQ(nullptr, dynamic_cast<data::IOXMutableMap*>(connection->HandshakeReply()));

    connection->Close();
    EXPECT_FALSE(connection->IsOpen());
    EXPECT_EQ(nullptr, connection->Channel());
    connection->Close();
    // The pipe is closed by Close itself.
    EXPECT_TRUE(peer.WaitSignal("end", kPeerWait));
    connection->SetTimeout(1.0);  // harmless once closed
    Thrown thrown = Catch([&] { connection->Receive(); });
    EXPECT_TRUE(thrown.Is<base::OXIllegalState>()) << thrown.TypeName();
    thrown = Catch([&] { connection->Send(data::Nil::Instance()); });
    EXPECT_TRUE(thrown.Is<base::OXIllegalState>()) << thrown.TypeName();
  }
  peer.Join();
  EXPECT_EQ("", peer.Problems());
  EXPECT_EQ(Hex(Concat({ClientTag(), OwnHandshake(), ClosingRecord()})),
            Hex(peer.Connection(0).received));
}

TEST_F(ConnectionTest, BrokenPipeFailsReceiveAndClosesQuietly) {
  ScriptedPeer peer(UniquePipeName("broken"));
  peer.Start({PeerScript().OpenStream().Close()});
  base::AutoReleaseScope pool;
  ncomm::Connection* connection = OpenConnection(peer.PipeName());
  peer.Join();
  ASSERT_EQ("", peer.Problems());
  Thrown thrown = Catch([&] { connection->Receive(); });
  EXPECT_TRUE(thrown.Is<io::OXEndOfFile>()) << thrown.TypeName() << ": " << thrown.message;
  EXPECT_FALSE(connection->IsReusable());
  connection->Close();  // the closing record cannot go out; nothing is raised
  EXPECT_FALSE(connection->IsOpen());
}

TEST_F(ConnectionTest, SendReceiveAndTimeouts) {
  ScriptedPeer peer(UniquePipeName("send"));
  peer.Start({PeerScript()
                  .OpenStream()
                  .Expect(Concat({Word(io::kTypeInt32), Word(42)}))
                  .SendValue(data::Literal("answer"))
                  .WaitForEnd()});
  {
    base::AutoReleaseScope pool;
    ncomm::Connection* connection = OpenConnection(peer.PipeName());
    EXPECT_EQ(ncomm::kPipeTimeout, connection->Channel()->GetTimeout());
    connection->SetTimeout(5.0);
    EXPECT_EQ(5.0, connection->Channel()->GetTimeout());
    connection->SetTimeout(-1.0);  // refused by the channel: the earlier value stays
    EXPECT_EQ(5.0, connection->Channel()->GetTimeout());
    connection->SetTimeout(0.0);
    EXPECT_EQ(0.0, connection->Channel()->GetTimeout());

    connection->Send(data::NewInt(kAutoRelease, 42));
    EXPECT_EQ("answer", Text(Cast<data::IOXString>(connection->Receive())));
    EXPECT_TRUE(connection->IsReusable());
    EXPECT_EQ(1, connection->CountRequest());
    EXPECT_EQ(1, connection->RequestCount());
  }
  peer.Join();
  EXPECT_EQ("", peer.Problems());
}

TEST_F(ConnectionTest, NullArgumentsAreRefused) {
  ScriptedPeer peer(UniquePipeName("nulls"));
  peer.Start({PeerScript().OpenStream().WaitForEnd()});
  {
    base::AutoReleaseScope pool;
    io::IOXTimeoutChannel* channel = ncomm::PipeFactory::Create(peer.PipeName())->CreateChannel();
    io::BufferedReader* reader = io::BufferedReader::Create(channel, 64);
    io::BufferedWriter* writer = io::BufferedWriter::Create(channel, 64);
    EXPECT_TRUE(Catch([&] { ncomm::OpenStream(nullptr, writer); }).Is<base::OXNullPtr>());
    EXPECT_TRUE(Catch([&] { ncomm::OpenStream(reader, nullptr); }).Is<base::OXNullPtr>());
    io::Serializer* serializer = ncomm::OpenStream(reader, writer);
    data::IOXMap* map = ncomm::MakeHandshakeMap();
    EXPECT_TRUE(Catch([&] { ncomm::Handshake(nullptr, map); }).Is<base::OXNullPtr>());
    EXPECT_TRUE(Catch([&] { ncomm::Handshake(serializer, nullptr); }).Is<base::OXNullPtr>());
    data::IOXMap* reply = ncomm::Handshake(serializer, map);
    EXPECT_TRUE(Catch([&] {
                  ncomm::Connection::Create(nullptr, serializer, reply, 0);
                }).Is<base::OXNullPtr>());
    EXPECT_TRUE(Catch([&] {
                  ncomm::Connection::Create(channel, nullptr, reply, 0);
                }).Is<base::OXNullPtr>());
    EXPECT_TRUE(Catch([&] {
                  ncomm::Connection::Create(channel, serializer, nullptr, 0);
                }).Is<base::OXNullPtr>());
  }
  peer.Join();
  EXPECT_EQ("", peer.Problems());
}

}  // namespace
}  // namespace oxcore::nctest
