// The built nccall against a scripted server (results of every kind, every parameter form,
// progress, error records, protocol violations, transport failures) and against fileop-server.
// Standard error is a file here, so progress shows as plain lines; the bar on a terminal is
// nccall_terminal_test_posix.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/io/named_pipe.h"
#include "oxcore/util/date.h"
#include "tests/support/ncomm_client_support.h"
#include "tests/support/ncomm_scripted_peer.h"
#include "tests/support/process.h"
#include "tests/support/server_support.h"
#include "tools/common/json_form.h"
#include "tools/common/scalar_forms.h"
#include "tools/common/text_form.h"

#ifndef OXCORE_NCCALL_EXE
#error "OXCORE_NCCALL_EXE must name the built nccall program"
#endif

namespace oxcore {
namespace {

using nctest::PeerScript;
using nctest::ScriptedPeer;
using oxtools::Json;
using proctest::ProcessResult;

// Runs the built nccall as a child process and checks its exit status, standard output and
// standard error. In most tests a ScriptedPeer plays the server: it gets one script for each
// expected connection, nccall is run against its pipe, and Join and Problems then tell whether the
// peer's side went as planned. The bad command lines run without a server, and the last test
// starts the real one and ends it with QuitServer. This limit, in seconds, bounds how long a child
// may take.
constexpr double kLimit = 60.0;
// Must match nccall's usage text character for character, line break and indentation included: it
// is searched for after each refused command line and has to open the --help output.
constexpr char kUsageLine[] =
    "usage: nccall [--pipe NAME] [--server-user USER] [--timeout S] [--json[=pretty|short]]\n"
    "              [--quiet] CALL [-d JSON|@FILE|-] [key=value ...]\n";

// Drops carriage returns so that one expected text fits platforms that end lines with \r\n and
// those that use \n. As a result, no test here can notice a stray carriage return.
std::string Clean(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (c != '\r') result += c;
  }
  return result;
}

// Searching backwards from position 0 can only match at the very start, so the rest of a long text
// is not scanned. An empty prefix matches any text.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

IOXType* Str(const char* text) { return oxtools::StringOfUtf8(text); }

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// A run over the time limit is recorded as a failure but does not stop the test, so the caller's
// own checks still run on whatever the child left.
ToolRun Nccall(const std::vector<std::string>& arguments) {
  const ProcessResult result = proctest::RunProcess(OXCORE_NCCALL_EXE, arguments, kLimit);
  EXPECT_TRUE(result.finished) << "nccall did not end";
  return {result.exitCode, Clean(result.out), Clean(result.err)};
}

std::string PipeOf(const ScriptedPeer& peer) { return oxtools::Utf8Of(peer.PipeName()); }

// {"items": [one value of every kind]}: one entry, so the printed order is the list's.
data::IOXMap* EveryKindResult() {
  const uint8_t bytes[] = {0, 1, 2};
  IOXType* one[] = {data::NewInt(kAutoRelease, int32_t{1})};
  // The order matters: the JSON test picks the bytes by index 7 and the date by index 8, and the
  // text test expects the items in this sequence. A new kind belongs at the end.
  IOXType* items[] = {
      data::NewInt(kAutoRelease, int32_t{-42}),
      data::NewInt(kAutoRelease, int64_t{5000000000}),
      data::NewDouble(kAutoRelease, 2.5),
      data::NewDouble(kAutoRelease, 3.0),
      data::Bool::Instance(true),
      data::Nil::Instance(),
      Str("h\u00e9 \"x\""),
      data::NewData(kAutoRelease, bytes, 3),
      util::NewDate(kAutoRelease, 1798711200.25),
      data::NewList(kAutoRelease, 1, one),
      data::NewMap(kAutoRelease, Str("k"), Str("v"), nullptr),
  };
  return data::NewMap(
      kAutoRelease, Str("items"),
      data::NewList(kAutoRelease, static_cast<int32_t>(sizeof items / sizeof items[0]), items),
      nullptr);
}

// GoogleTest makes a new fixture for each test, so the pool opens before the test body and closes
// after it. That lets a body hand autoreleased values to scripts and compare them later without a
// scope of its own.
class NccallTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

TEST_F(NccallTest, PrintsAResultOfEveryKindAsTextAndAsJsonThatParsesBack) {
  data::IOXMap* result = EveryKindResult();
  ScriptedPeer peer(nctest::UniquePipeName("tools-result"));
  // Two scripts, because nccall runs twice below and each run makes its own connection.
  peer.Start({PeerScript().OpenStream().Answer(nctest::ResultRecord(result)).WaitForEnd(),
              PeerScript().OpenStream().Answer(nctest::ResultRecord(result)).WaitForEnd()});

  const ToolRun text = Nccall({"--pipe", PipeOf(peer), "Get"});
  EXPECT_EQ(text.status, 0) << text.err;
  // A list is typed JSON on one line, as a parameter takes it (items:='[...]').
  EXPECT_EQ(text.out,
            "items := [-42,5000000000,2.5,3.0,true,null,\"h\u00e9 \\\"x\\\"\",{\"$data\":\"AAEC\"},"
            "{\"$date\":\"2026-12-31T10:00:00.250Z\"},[1],{\"k\":\"v\"}]\n");
  EXPECT_EQ(text.err, "");

  const ToolRun json = Nccall({"--pipe", PipeOf(peer), "--json", "Get"});
  EXPECT_EQ(json.status, 0) << json.err;
  const Json parsed = Json::parse(json.out);
  EXPECT_EQ(parsed["items"][7], Json({{"$data", "AAEC"}}));
  EXPECT_EQ(parsed["items"][8], Json({{"$date", "2026-12-31T10:00:00.250Z"}}));
  // Equality covers the whole tree, so the printed JSON must lose nothing, not only the two tagged
  // items checked above.
  EXPECT_TRUE(oxtools::FromJson(parsed)->Equals(nctest::AsRead(result))) << json.out;

  peer.Join();
  EXPECT_EQ(peer.Problems(), "");
}

TEST_F(NccallTest, SendsEveryParameterFormAsItsTypedValue) {
  const std::string file = "nccall-blob.bin";
  std::FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  // Written by count, since the first byte is zero and a string write would put nothing in the
  // file.
  std::fwrite("\x00\xff", 1, 2, out);
  std::fclose(out);

  ScriptedPeer peer(nctest::UniquePipeName("tools-params"));
  peer.Start({PeerScript()
                  .OpenStream()
                  .Answer(nctest::ResultRecord(data::NewMap(kAutoRelease, nullptr)))
                  .WaitForEnd()});
  // One argument for each notation. With := the quoted 42 arrives as a string while n=42 is an
  // integer, and the date inside tree shows that tags work at depth.
  const ToolRun run = Nccall(
      {"--pipe", PipeOf(peer), "Store", "n=42", "x=2.5", "b=true", "none=null", "s=some text",
       "quoted:=\"42\"", "when=@2026-12-31T10:00:00Z", "blob=@file:" + file, "b64=base64:AAEC",
       "tree:=[1, {\"a\": 2.5, \"d\": {\"$date\": \"1970-01-01T00:00:01Z\"}}]"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");  // an empty result prints nothing
  peer.Join();
  ASSERT_EQ(peer.Problems(), "");
  // The request is the second value of the connection, so the count has to hold before index 1 is
  // used below.
  ASSERT_EQ(peer.Connection(0).values.size(), 2u);

  const uint8_t blob[] = {0x00, 0xFF};
  const uint8_t b64[] = {0, 1, 2};
  IOXType* tree[] = {data::NewInt(kAutoRelease, int32_t{1}),
                     data::NewMap(kAutoRelease, Str("a"), data::NewDouble(kAutoRelease, 2.5),
                                  Str("d"), util::NewDate(kAutoRelease, 1.0), nullptr)};
  // A request is a list of two: the call's name, then the map of its parameters.
  IOXType* expected[] = {
      Str("Store"),
      data::NewMap(kAutoRelease, Str("n"), data::NewInt(kAutoRelease, int32_t{42}), Str("x"),
                   data::NewDouble(kAutoRelease, 2.5), Str("b"), data::Bool::Instance(true),
                   Str("none"), data::Nil::Instance(), Str("s"), Str("some text"), Str("quoted"),
                   Str("42"), Str("when"), util::NewDate(kAutoRelease, 1798711200.0), Str("blob"),
                   data::NewData(kAutoRelease, blob, 2), Str("b64"),
                   data::NewData(kAutoRelease, b64, 3), Str("tree"),
                   data::NewList(kAutoRelease, 2, tree), nullptr)};
  IOXType* request = peer.Connection(0).values[1].get();
  EXPECT_TRUE(data::NewList(kAutoRelease, 2, expected)->Equals(request))
      << oxtools::TextOf(request);
  // The kinds survive the wire, not only the values: 42 is an integer, "42" a string.
  data::IOXMap* params = Cast<data::IOXMap>(Cast<data::IOXList>(request)->Get(1));
  EXPECT_NE(dynamic_cast<data::IOXNumber*>(params->Get(Str("n"))), nullptr);
  EXPECT_NE(dynamic_cast<data::IOXString*>(params->Get(Str("quoted"))), nullptr);
  std::remove(file.c_str());
}

TEST_F(NccallTest, ShowsProgressAsPlainLinesWhenStandardErrorIsNotATerminal) {
  data::IOXMap* done = data::NewMap(kAutoRelease, Str("done"), data::Bool::Instance(true), nullptr);
  // A lambda, so that both connections get an identical script of their own. The first record has
  // a task name and a fraction, the second no name and the integer 1, which must still show as
  // 100%.
  const auto script = [&] {
    return PeerScript()
        .OpenStream()
        .ReadValue()
        .SendValue(nctest::ProgressRecord(
            data::NewMap(kAutoRelease, Str("taskname"), Str("copy"), Str("progress"),
                         data::NewDouble(kAutoRelease, 0.5), nullptr)))
        .SendValue(nctest::ProgressRecord(data::NewMap(
            kAutoRelease, Str("progress"), data::NewInt(kAutoRelease, int32_t{1}), nullptr)))
        .SendValue(nctest::ResultRecord(done))
        .WaitForEnd();
  };
  ScriptedPeer peer(nctest::UniquePipeName("tools-progress"));
  peer.Start({script(), script()});

  const ToolRun plain = Nccall({"--pipe", PipeOf(peer), "Copy"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  // The name from the first record is not carried over: the second line reads 100% without "copy".
  EXPECT_EQ(plain.err, "progress: copy 50%\nprogress: 100%\n");
  EXPECT_EQ(plain.out, "done = true\n");

  const ToolRun quiet = Nccall({"--pipe", PipeOf(peer), "--quiet", "Copy"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  // Quiet mode drops the result along with the progress, which leaves the exit status as the only
  // answer. Joining the two outputs checks that both are empty.
  EXPECT_EQ(quiet.out + quiet.err, "");
  peer.Join();
  EXPECT_EQ(peer.Problems(), "");
}

TEST_F(NccallTest, AnErrorRecordPrintsItsReasonAndTextAndExitsWithOne) {
  const auto script = [] {
    return PeerScript()
        .OpenStream()
        .Answer(nctest::ErrorRecord(data::NewMap(kAutoRelease, Str("errReason"), Str("kDenied"),
                                                 Str("errWhy"), Str("not\nallowed"), nullptr)))
        .WaitForEnd();
  };
  ScriptedPeer peer(nctest::UniquePipeName("tools-error"));
  peer.Start({script(), script()});

  const ToolRun text = Nccall({"--pipe", PipeOf(peer), "Delete"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  // The line break inside the error text is printed as a blank, so the message stays on one line.
  // The JSON form below keeps the original text.
  EXPECT_EQ(text.err, "nccall: error kDenied: not allowed\n");

  const ToolRun json = Nccall({"--pipe", PipeOf(peer), "--json", "Delete"});
  EXPECT_EQ(json.status, 1);
  // With --json the error goes to standard output as an object and standard error stays empty. The
  // status is still 1, so a script can tell an error from a result without parsing.
  EXPECT_EQ(Json::parse(json.out),
            Json({{"error", {{"reason", "kDenied"}, {"text", "not\nallowed"}}}}));
  EXPECT_EQ(json.err, "");
  peer.Join();
  EXPECT_EQ(peer.Problems(), "");
}

// Each malformed answer is described in the JSON notation: no object address, no class name.
TEST_F(NccallTest, AServerThatBreaksTheProtocolMakesItExitWithFour) {
  struct Case {
    const char* name;
    PeerScript script;
    const char* message;
  };
  IOXType* three[] = {data::NewInt(kAutoRelease, int32_t{1}),
                      data::NewInt(kAutoRelease, int32_t{2}),
                      data::NewInt(kAutoRelease, int32_t{3})};
  // The cases follow the course of a connection: tag, protocol number, handshake, then the
  // answer's shape, kind and payload. The unknown kind sends b before a and expects a first,
  // because maps in these messages are shown in key order.
  const Case kCases[] = {
      {"bad tag",
       PeerScript()
           .Send(iotest::Concat({iotest::Text("OXNX"), iotest::Word(300)}))
           .ExpectClientTag()
           .WaitForEnd(),
       "Bad ncomm stream (missing 'OXNC' tag)\n"},
      {"protocol 301", PeerScript().SendTag(301).ExpectClientTag().WaitForEnd(),
       "Connection handshake failed (protocol: 301)\n"},
      {"handshake not a map",
       PeerScript().OpenStream(data::NewList(kAutoRelease, 3, three)).WaitForEnd(),
       "Bad handshake (not a map): [1,2,3]\n"},
      {"unknown kind",
       PeerScript()
           .OpenStream()
           .Answer(nctest::Record(data::NewInt(kAutoRelease, int32_t{3}),
                                  data::NewMap(kAutoRelease, Str("b"), Str("x"), Str("a"),
                                               data::NewDouble(kAutoRelease, 0.5), nullptr)))
           .WaitForEnd(),
       "Unknown response format: [3,{\"a\":0.5,\"b\":\"x\"}]\n"},
      {"payload not a map",
       PeerScript().OpenStream().Answer(nctest::ResultRecord(Str("x"))).WaitForEnd(),
       "Bad response (the second element is not a map): [0,\"x\"]\n"},
      {"not a list", PeerScript().OpenStream().Answer(Str("hello")).WaitForEnd(),
       "Bad response (not a list [kind, map]): \"hello\"\n"},
      {"kind not a number",
       PeerScript()
           .OpenStream()
           .Answer(nctest::Record(Str("0"), data::NewMap(kAutoRelease, nullptr)))
           .WaitForEnd(),
       "Bad response (the kind is not a number): [\"0\",{}]\n"},
      {"unknown type id",
       PeerScript().OpenStream().Send(iotest::Concat({iotest::Word(12)})).WaitForEnd(),
       "Unknown type id: 12\n"},
      {"reason not a string",
       PeerScript()
           .OpenStream()
           .Answer(nctest::ErrorRecord(data::NewMap(
               kAutoRelease, Str("errReason"), data::NewInt(kAutoRelease, int32_t{7}), nullptr)))
           .WaitForEnd(),
       "Bad response (errReason and errWhy must be strings): [1,{\"errReason\":7}]\n"},
  };
  for (const Case& c : kCases) {
    // Adds the case's name to any failure below, which would otherwise look the same for each pass
    // of the loop.
    SCOPED_TRACE(c.name);
    // A new peer with its own pipe name for each case keeps one broken conversation from
    // disturbing the next.
    ScriptedPeer peer(nctest::UniquePipeName("tools-protocol"));
    peer.Start({c.script});
    const ToolRun run = Nccall({"--pipe", PipeOf(peer), "Get"});
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("nccall: protocol violation by the server: ") + c.message);
    peer.Join();
  }
}

TEST_F(NccallTest, NoServerABrokenConnectionOrATimeoutExitWithThree) {
  // The name is made but nothing listens on it, so the connection attempt itself has to fail. Ref
  // keeps the string for the rest of the test.
  Ref<data::IOXString> nobodyPipe(nctest::UniquePipeName("tools-nobody"));
  const std::string at = oxtools::Utf8Of(io::PipeDisplayName(nobodyPipe.get()));
  const ToolRun nobody = Nccall({"--pipe", oxtools::Utf8Of(nobodyPipe.get()), "Get"});
  EXPECT_EQ(nobody.status, 3);
  // Only the start is compared, because what follows is the detailed cause, which can differ from
  // system to system.
  EXPECT_TRUE(StartsWith(nobody.err, "nccall: cannot reach the server at " + at + ": "))
      << nobody.err;
  EXPECT_EQ(nobody.out, "");

  // A server that closes before its handshake is done refused the client or is full: it says so
  // (the server's tag, then the end; or the end at once).
  for (const PeerScript& closing :
       {PeerScript().SendTag(300).ExpectClientTag().Close(), PeerScript().Close()}) {
    ScriptedPeer refusing(nctest::UniquePipeName("tools-refusing"));
    refusing.Start({closing});
    const ToolRun refused = Nccall({"--pipe", PipeOf(refusing), "Get"});
    EXPECT_EQ(refused.status, 3);
    const std::string shown = oxtools::Utf8Of(io::PipeDisplayName(refusing.PipeName()));
    EXPECT_TRUE(StartsWith(refused.err, "nccall: the server at " + shown +
                                            " closed the connection during the handshake: it "
                                            "refused the client or is full ("))
        << refused.err;
    refusing.Join();
  }

  ScriptedPeer peer(nctest::UniquePipeName("tools-broken"));
  // Two connections in order: the first closes after reading the request, the second reports
  // "asked" and then holds still until it is released.
  peer.Start({PeerScript().OpenStream().ReadValue().Close(),
              PeerScript().OpenStream().ReadValue().Signal("asked").Await("done")});
  // The server reads the request and closes without an answer.
  const std::string shown = oxtools::Utf8Of(io::PipeDisplayName(peer.PipeName()));
  const ToolRun broken = Nccall({"--pipe", PipeOf(peer), "Get"});
  EXPECT_EQ(broken.status, 3);
  EXPECT_TRUE(StartsWith(
      broken.err, "nccall: transport failure at " + shown + ": the server closed the connection ("))
      << broken.err;

  // The server reads the request and never answers: the call's wait ends at --timeout.
  const ToolRun silent = Nccall({"--pipe", PipeOf(peer), "--timeout", "0.5", "Get"});
  // Released only after nccall has given up. Without it the script would go on waiting for "done",
  // and the Join below would wait with it.
  peer.Release("done");
  EXPECT_EQ(silent.status, 3);
  EXPECT_TRUE(StartsWith(silent.err, "nccall: transport failure at " + shown + ": ")) << silent.err;
  // A wait of zero only asks whether the signal has already come. It shows that the request did
  // arrive, so the timeout struck while waiting for the answer and not while connecting.
  EXPECT_TRUE(peer.WaitSignal("asked", 0));
  peer.Join();
}

TEST_F(NccallTest, BadCommandLinesPrintTheUsageAndExitWithTwo) {
  // Covers mistakes in the options, such as an empty or repeated --server-user in either spelling,
  // and in the values: integers outside the signed 64-bit range in both notations, a malformed
  // date, an unreadable file and broken JSON. No peer is started; a run that tried to connect and
  // failed would end with 3, not 2.
  const std::vector<std::vector<std::string>> kCases = {
      {},
      {"--bogus", "Get"},
      {"--timeout", "-1", "Get"},
      {"--server-user", "", "Get"},
      {"--server-user", "a", "--server-user=b", "Get"},
      {"Get", "novalue"},
      {"Get", "a=1", "a=2"},
      {"Get", "n=99999999999999999999"},
      {"Get", "n=18446744073709551615"},
      {"Get", "m=9223372036854775808"},
      {"Get", "k:=9223372036854775808"},
      {"Get", "--json"},
      {"--pipe", "\\\\.\\pipe\\..", "Get"},
      {"Get", "when=@yesterday"},
      {"Get", "blob=@file:no-such-file"},
      {"Get", "j:=[1,"},
  };
  for (const std::vector<std::string>& arguments : kCases) {
    const ToolRun run = Nccall(arguments);
    EXPECT_EQ(run.status, 2) << (arguments.empty() ? "(none)" : arguments.back());
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(StartsWith(run.err, "nccall: ")) << run.err;
    // The usage is looked for anywhere in the text because the specific complaint comes first.
    EXPECT_NE(run.err.find(kUsageLine), std::string::npos) << run.err;
  }
  const ToolRun help = Nccall({"--help"});
  // Asking for help is no mistake: the same usage goes to standard output with status 0, not to
  // standard error with 2.
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(StartsWith(help.out, kUsageLine)) << help.out;
  // Samples of the help text instead of a full copy. The first one contains a line break, so
  // wrapping that paragraph differently fails the test.
  for (const char* part :
       {"Exit status: 0 result, 1 error record (or output that cannot be written), 2 usage,\n3 "
        "cannot connect",
        "when=@2026-12-31T10:00:00Z", "blob=@file:PATH", "s:='\"42\"'", "nccall GetServerInfo",
        "--where [NAME]", "-d @FILE", "--json[=pretty|short]", "Options go before CALL"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(Nccall({"--version"}).out, "nccall " OXCORE_VERSION "\n");
}

TEST_F(NccallTest, CallsFileopServer) {
  Ref<data::IOXString> pipe(srvtest::UniqueServerPipe("nccall"));
  const std::string name = oxtools::Utf8Of(pipe.get());
  std::unique_ptr<proctest::ChildProcess> server =
      proctest::ChildProcess::Start(OXCORE_SERVER_EXE, {"--pipe", name});
  // Also stops when the server has died, so a failed start does not use up the whole wait. The
  // check that follows tells the two outcomes apart and shows the server's own messages.
  ASSERT_TRUE(srvtest::WaitUntil([&] {
    return server->Stderr().find(" listening on ") != std::string::npos || !server->Running();
  }));
  ASSERT_TRUE(server->Running()) << server->Stderr();

  const ToolRun text = Nccall({"--pipe", name, "GetServerInfo"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("version := \"" OXCORE_VERSION "\"\n"), std::string::npos) << text.out;
  // The newline belongs to the search: without it the process id 12 would also be found in 123.
  EXPECT_NE(text.out.find("pid = " + std::to_string(server->Pid()) + "\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("started = @"), std::string::npos) << text.out;

  const ToolRun json = Nccall({"--pipe", name, "--json", "GetServerInfo"});
  EXPECT_EQ(json.status, 0) << json.err;
  const Json info = Json::parse(json.out);
  EXPECT_EQ(info["version"], OXCORE_VERSION);
  EXPECT_EQ(info["pid"], server->Pid());
  // An exact count, so a call added earlier in this test may change it.
  EXPECT_EQ(info["calls"], 1);
  EXPECT_TRUE(info["started"].contains("$date")) << json.out;

  const ToolRun unknown = Nccall({"--pipe", name, "NoSuchCall", "x=1"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(StartsWith(unknown.err, "nccall: error kUnknownCall: ")) << unknown.err;

  // A request beyond the server's budget: the server answers kBadRequest and closes while nccall
  // is still writing; that answer is what nccall reports, not the broken pipe.
  const std::string big = "nccall-over-budget.bin";
  {
    std::FILE* out = std::fopen(big.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::vector<char> block(1 << 20, 'x');
    // Twenty blocks of 1048576 bytes make 20971520, well over the budget of 16777216 that the
    // error must name. The parameter alone exceeds it, whatever the rest of the request adds.
    for (int i = 0; i < 20; ++i) std::fwrite(block.data(), 1, block.size(), out);
    // Closing flushes the buffered bytes; nccall opens the file by name and would otherwise read a
    // shorter one.
    std::fclose(out);
  }
  const ToolRun over = Nccall({"--pipe", name, "Store", "blob=@file:" + big});
  std::remove(big.c_str());
  EXPECT_EQ(over.status, 1) << over.err;
  EXPECT_TRUE(StartsWith(over.err, "nccall: error kBadRequest: ")) << over.err;
  EXPECT_NE(over.err.find("16777216"), std::string::npos) << over.err;

  const ToolRun quit = Nccall({"--pipe", name, "QuitServer"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(quit.out, "");
  // The server has to end by itself after QuitServer. Fatal if it does not, because the exit code
  // below means something only once the process has ended.
  ASSERT_TRUE(server->Wait(kLimit)) << server->Stderr();
  EXPECT_EQ(server->ExitCode(), 0);
}

}  // namespace
}  // namespace oxcore
