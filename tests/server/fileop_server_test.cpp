// The built fileop-server program, alone, with the library's client, and with the built
// fileop-hook.
//
// The hook only knows the default pipe name, so the test that runs both programs serves that
// name. Every test on the default name holds the machine-wide lock "default_pipe"
// (tests/support/process.h), which the hook's own tests take too: such tests never meet, even
// when ctest runs them in parallel. The other tests use pipe names of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/service.h"
#include "oxcore/util/date.h"
#include "tests/support/process.h"
#include "tests/support/runtime_support.h"
#include "tests/support/server_support.h"

#ifndef OXCORE_SERVER_EXE
#error "OXCORE_SERVER_EXE must name the built fileop-server program"
#endif
#ifndef OXCORE_HOOK_EXE
#error "OXCORE_HOOK_EXE must name the built fileop-hook program"
#endif

namespace oxcore {
namespace {

using proctest::ChildProcess;
using proctest::ProcessResult;

// The name the server must listen on when it gets no --pipe. The hook test looks for it in the
// log, and the help test spells it out again, so a new default has to be changed in both places.
constexpr char kDefaultPipe[] = "\\\\.\\pipe\\org.oxcore.filetools.7_0.fileoperationserver";
// Compared character by character, final newline included: a rejected argument must print its
// reason and then exactly this text, and --help must begin with it. An option added to the server
// has to be added here too.
constexpr char kUsageLine[] =
    "usage: fileop-server [--pipe NAME] [--verbose] [--log-level LEVEL] [--max-connections N] "
    "[--loops N] [--workers N] [--idle-timeout S] [--handshake-timeout S] [--read-timeout S] "
    "[--record-timeout S] "
    "[--record-budget BYTES] [--memory-budget BYTES]\n";
// Far above what any run takes; only a program that hangs reaches it.
constexpr double kLimit = 60.0;

// Drops every '\r', so that "a\r\nb\r\n", as a Windows text stream writes it, becomes "a\nb\n" and
// one expected text serves all platforms.
std::string WithoutCarriageReturns(std::string text) {
  std::string result;
  for (char c : text) {
    if (c != '\r') result += c;
  }
  return result;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Waits until the server's log says it listens; false when it ended or did not get there.
bool WaitListening(ChildProcess& server) {
  // An early exit also ends the wait, so a server that fails at startup fails the test at once
  // instead of after kLimit. The second look at the log then tells the two outcomes apart. This
  // needs captured standard error and a log level that lets the listening line through.
  return srvtest::WaitUntil(
             [&] { return Contains(server.Stderr(), " listening on ") || !server.Running(); },
             kLimit) &&
         Contains(server.Stderr(), " listening on ");
}

// Makes one call over a client created just for it and disposed before returning. Each call
// therefore adds one connection to the server's count, and the exact counts expected in the tests
// below rest on that. The result is a plain pointer that callers do not release, so an
// AutoReleaseScope has to be open around the call and outlast the use of the result.
ncomm::INCResult* CallServer(data::IOXString* pipe, const char* call) {
  ncomm::NCService* client = ncomm::NCService::Create(ncomm::PipeFactory::Create(pipe), 1, 0);
  // The name arrives as a pointer, which has lost the size of its array, so the length is measured
  // at run time. Calls with a quoted name can leave it out.
  ncomm::INCResult* result = client->Execute(ncomm::NCRequest::Create(
      data::Literal(call, static_cast<int32_t>(std::char_traits<char>::length(call)))));
  client->Dispose(false);
  return result;
}

// The key must be there and hold a number, because the value is used straight away. Where a
// missing entry should show up as a test failure, the tests do the lookup themselves and assert on
// the pointer, as for "version".
int64_t IntAt(data::IOXMap* map, const char* key) {
  return Cast<data::IOXNumber>(map->Get(data::Literal(
                                   key, static_cast<int32_t>(std::char_traits<char>::length(key)))))
      ->Int64Value();
}

// Keeps the name of the server started last in pipe_, so a test can start a server and then reach
// it with CallServer(pipe_.get(), ...). GoogleTest builds a new fixture for each test, so neither
// the name nor the pool carries over.
class FileopServerTest : public ::testing::Test {
 protected:
  // Starts the server on a pipe of this test's own with the extra arguments.
  std::unique_ptr<ChildProcess> StartOnOwnPipe(
      std::vector<std::string> extra = {},
      proctest::StdError stdError = proctest::StdError::kCaptured) {
    // Replaces the name of any earlier server, so a test that starts a second one talks to the new
    // one from here on. Since --pipe is already passed, extra must not hold it again: the server
    // refuses an option given twice.
    pipe_ = srvtest::UniqueServerPipe("program");
    std::vector<std::string> arguments = {"--pipe", rttest::TextOf(pipe_.get())};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return ChildProcess::Start(OXCORE_SERVER_EXE, arguments, stdError);
  }

  // Waits until the server answers a call (for servers whose log cannot be read); false when it
  // ended or did not get there.
  bool WaitAnswering(ChildProcess& server) {
    // Polls with real calls. The lambda returns true for a server that has ended as well, to stop
    // the waiting, and the Running() check after it turns that case into false. The call that
    // succeeds counts as a connection and a call on the server, so exact counts cannot be expected
    // after this.
    return srvtest::WaitUntil(
               [&] {
                 if (!server.Running()) return true;
                 try {
                   // One pool per attempt, so the objects of many failed attempts do not pile up
                   // in the fixture's pool until the test ends.
                   base::AutoReleaseScope pool;
                   CallServer(pipe_.get(), "GetServerInfo");
                   return true;
                 } catch (const base::IOXException&) {
                   // A call that throws while the server is still starting means "not yet": the
                   // next poll tries again until kLimit.
                   return false;
                 }
               },
               kLimit) &&
           server.Running();
  }

  // Declared before pipe_, so it is destroyed after it: the reference goes first, then the pool is
  // drained.
  base::AutoReleaseScope pool_;
  Ref<data::IOXString> pipe_;
};

TEST_F(FileopServerTest, HookStopsTheServerOnTheDefaultPipe) {
  // Taken before the server starts and declared before it, so the lock is released after the
  // server object is gone and no other holder meets this server on the default name.
  proctest::MachineLock lock("default_pipe");
  std::unique_ptr<ChildProcess> server = ChildProcess::Start(OXCORE_SERVER_EXE, {});
  ASSERT_TRUE(WaitListening(*server)) << server->Stderr();

  // With -u the hook makes a single call, QuitServer, as the log lines checked below show. It must
  // do so without printing anything.
  const ProcessResult hook = proctest::RunProcess(OXCORE_HOOK_EXE, {"-u"}, kLimit);
  EXPECT_TRUE(hook.finished);
  EXPECT_EQ(hook.exitCode, 0);
  EXPECT_EQ(hook.out + hook.err, "");

  // An assertion, because the exit code and the final log line mean something only once the
  // process has ended.
  ASSERT_TRUE(server->Wait(kLimit)) << "the server did not stop: " << server->Stderr();
  EXPECT_EQ(server->ExitCode(), 0);
  EXPECT_EQ(server->Stdout(), "");
  const std::string log = server->Stderr();
  EXPECT_TRUE(Contains(log, std::string(" listening on ") + kDefaultPipe)) << log;
  // The parenthesis is left open on purpose of the match: whatever the log puts after the client's
  // name does not matter.
  EXPECT_TRUE(Contains(log, "Connection 1 opened (client fileop-hook")) << log;
  EXPECT_TRUE(Contains(log, "Connection 1: QuitServer -> result")) << log;
  // WaitListening reads the log and opens no connection, so the hook's connection is number 1 and
  // the totals are exactly one each.
  EXPECT_TRUE(Contains(log, "stopped (connections served: 1, calls served: 1)")) << log;
}

TEST_F(FileopServerTest, AnswersGetServerInfoAndQuitServer) {
  // Whole seconds, rounded down, taken before the server starts. The check on "started" allows one
  // second less: a clock at 100.9 gives 100 here, and any start from 99 to 160 passes.
  const double before = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  std::unique_ptr<ChildProcess> server = StartOnOwnPipe();
  ASSERT_TRUE(WaitListening(*server)) << server->Stderr();

  data::IOXMap* info = CallServer(pipe_.get(), "GetServerInfo")->GetResults();
  EXPECT_EQ(IntAt(info, "pid"), server->Pid());
  // The connection that carries the question is already counted, but the call being answered is
  // not: the first answer says 1 and 0, the second 2 and 1. By the time the server stops,
  // QuitServer has been counted as well, which makes 3 and 3.
  EXPECT_EQ(IntAt(info, "connections"), 1);
  EXPECT_EQ(IntAt(info, "calls"), 0);
  data::IOXString* version = Cast<data::IOXString>(info->Get(data::Literal("version")));
  ASSERT_NE(version, nullptr);
  EXPECT_GT(version->Length(), 0);
  util::IOXDate* started = Cast<util::IOXDate>(info->Get(data::Literal("started")));
  ASSERT_NE(started, nullptr);
  EXPECT_GE(started->Seconds(), before - 1.0);
  EXPECT_LE(started->Seconds(), before + kLimit);

  info = CallServer(pipe_.get(), "GetServerInfo")->GetResults();
  EXPECT_EQ(IntAt(info, "connections"), 2);
  EXPECT_EQ(IntAt(info, "calls"), 1);

  // QuitServer answers with an empty map, and the answer must reach the client before the server
  // goes away.
  EXPECT_EQ(CallServer(pipe_.get(), "QuitServer")->GetResults()->Count(), 0);
  ASSERT_TRUE(server->Wait(kLimit)) << "the server did not stop: " << server->Stderr();
  EXPECT_EQ(server->ExitCode(), 0);
  EXPECT_TRUE(Contains(server->Stderr(), "stopped (connections served: 3, calls served: 3)"))
      << server->Stderr();
}

TEST_F(FileopServerTest, SecondServerOnALivePipeExitsWithOne) {
  std::unique_ptr<ChildProcess> server = StartOnOwnPipe();
  ASSERT_TRUE(WaitListening(*server)) << server->Stderr();

  const ProcessResult second =
      proctest::RunProcess(OXCORE_SERVER_EXE, {"--pipe", rttest::TextOf(pipe_.get())}, kLimit);
  // Tells a program that ended by itself from one still running at kLimit, which is what a second
  // server that wrongly started to serve would do.
  EXPECT_TRUE(second.finished);
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.out, "");
  const std::string error = WithoutCarriageReturns(second.err);
  // Searching backwards from position 0 can match only at the very start, so this is a "starts
  // with" test.
  EXPECT_EQ(error.rfind("fileop-server: ", 0), 0u) << error;
  EXPECT_TRUE(Contains(error, "is already served")) << error;
  // The first newline must be the last character, which means exactly one line. Empty text would
  // pass as well, since size() - 1 wraps round to npos, so the checks above it are needed.
  EXPECT_EQ(error.find('\n'), error.size() - 1) << "not one line: " << error;

  // The first one is unharmed.
  CallServer(pipe_.get(), "QuitServer");
  ASSERT_TRUE(server->Wait(kLimit));
  EXPECT_EQ(server->ExitCode(), 0);
}

TEST_F(FileopServerTest, OfTwoServersStartedTogetherExactlyOneServes) {
  // Started at the same moment on one name, one server must serve it and the other exit 1 with
  // the "already served" line; never both running, one of them unreachable.
  constexpr int kRounds = 4;
  // How far the two starts overlap differs from run to run, so several rounds give a race more
  // chances to show. Each round has its own pipe name and pool.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    base::AutoReleaseScope pool;
    pipe_ = srvtest::UniqueServerPipe("together");
    const std::vector<std::string> arguments = {"--pipe", rttest::TextOf(pipe_.get())};
    std::unique_ptr<ChildProcess> servers[2] = {ChildProcess::Start(OXCORE_SERVER_EXE, arguments),
                                                ChildProcess::Start(OXCORE_SERVER_EXE, arguments)};
    // Waits for one of the two to give up. If both still run at kLimit, both logs are printed,
    // since either may explain it.
    ASSERT_TRUE(srvtest::WaitUntil([&] { return !servers[0]->Running() || !servers[1]->Running(); },
                                   kLimit))
        << "both run:\n"
        << servers[0]->Stderr() << "\n"
        << servers[1]->Stderr();
    // If server 0 still runs, server 1 has ended and is the loser; otherwise it is server 0. When
    // both have given up, server 0 is taken as the loser and the round fails at WaitListening for
    // the other one.
    const int loser = servers[0]->Running() ? 1 : 0;
    ChildProcess& winner = *servers[1 - loser];
    EXPECT_EQ(servers[loser]->ExitCode(), 1);
    const std::string error = WithoutCarriageReturns(servers[loser]->Stderr());
    EXPECT_TRUE(Contains(error, "is already served")) << error;
    EXPECT_EQ(error.find('\n'), error.size() - 1) << "not one line: " << error;
    ASSERT_TRUE(WaitListening(winner)) << winner.Stderr();
    EXPECT_EQ(CallServer(pipe_.get(), "QuitServer")->GetResults()->Count(), 0);
    ASSERT_TRUE(winner.Wait(kLimit)) << winner.Stderr();
    EXPECT_EQ(winner.ExitCode(), 0);
  }
}

TEST_F(FileopServerTest, VerboseLogsDebugLines) {
  std::unique_ptr<ChildProcess> server = StartOnOwnPipe({"--verbose"});
  ASSERT_TRUE(WaitListening(*server)) << server->Stderr();
  CallServer(pipe_.get(), "QuitServer");
  ASSERT_TRUE(server->Wait(kLimit));
  EXPECT_EQ(server->ExitCode(), 0);
  // The connection in this line is the one made by the QuitServer call; waiting for the log does
  // not open any.
  EXPECT_TRUE(Contains(server->Stderr(), " : DEBUG Connection 1: accepted")) << server->Stderr();
}

TEST_F(FileopServerTest, StartsAndServesWhateverStandardErrorIs) {
  using proctest::StdError;
  // In these modes the log cannot be read back, so the test judges the server by its answers and
  // its exit alone.
  const struct {
    const char* name;
    StdError mode;
  } cases[] = {{"closed", StdError::kClosed},
               {"full", StdError::kFull},
               {"a pipe nobody reads", StdError::kBrokenPipe}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mode that cannot be set up here is skipped, not failed.
    if (!proctest::CanGive(c.mode)) continue;
    std::unique_ptr<ChildProcess> server = StartOnOwnPipe({}, c.mode);
    ASSERT_TRUE(WaitAnswering(*server)) << "exit " << server->ExitCode();
    // Repeated calls keep the server working while its standard error is unusable. WaitAnswering
    // has already used at least one connection, so in round i the count is at least i + 2: 2 in
    // round 0, 21 in round 19.
    for (int i = 0; i < 20; ++i) {
      base::AutoReleaseScope pool;
      EXPECT_GT(IntAt(CallServer(pipe_.get(), "GetServerInfo")->GetResults(), "connections"), i);
    }
    EXPECT_EQ(CallServer(pipe_.get(), "QuitServer")->GetResults()->Count(), 0);
    ASSERT_TRUE(server->Wait(kLimit)) << "the server did not stop";
    EXPECT_EQ(server->ExitCode(), 0);
    // On POSIX systems, writing to a pipe without a reader raises SIGPIPE, which ends a process by
    // default. This shows that the server ended by its own exit.
    EXPECT_FALSE(server->Signalled());
  }
}

TEST_F(FileopServerTest, SettingsReachTheServer) {
  // Mixes the "--name value" and "--name=value" forms, so both are covered. The timeouts all
  // differ, so the reason in the log shows which limit closed a connection.
  std::unique_ptr<ChildProcess> server =
      StartOnOwnPipe({"--max-connections", "3", "--loops", "2", "--workers=5", "--idle-timeout=0.2",
                      "--handshake-timeout", "5", "--read-timeout", "7.5", "--record-budget",
                      "4096", "--record-timeout", "0.3", "--memory-budget", "1048576"});
  ASSERT_TRUE(WaitListening(*server)) << server->Stderr();
  EXPECT_TRUE(Contains(server->Stderr(), "(at most 3 connections)")) << server->Stderr();
  EXPECT_TRUE(Contains(server->Stderr(), ": 2 event loops, 5 workers")) << server->Stderr();
  {
    // Sends nothing after Open, so the idle timeout of 0.2 s has to close it; DrainToEnd returns
    // once the server has done so.
    srvtest::RawClient idle(pipe_.get());
    idle.Open();
    EXPECT_TRUE(idle.DrainToEnd());
  }
  // The client can see the end of the connection before the log line can be read here, so the line
  // is waited for.
  EXPECT_TRUE(srvtest::WaitUntil([&] {
    return Contains(server->Stderr(), "Connection 1 closed (idle for 0.2 s)");
  })) << server->Stderr();
  {
    // A request that starts and stops: closed at the record timeout, well before the read timeout.
    srvtest::RawClient stalled(pipe_.get());
    stalled.Open();
    // A few bytes and then silence. The idle limit of 0.2 s is shorter, yet the log must name the
    // 0.3 s limit: a connection with a request under way does not count as idle.
    stalled.SendBytes({0, 0, 0, 6, 0, 0, 0, 2});
    EXPECT_TRUE(stalled.DrainToEnd());
  }
  EXPECT_TRUE(srvtest::WaitUntil([&] {
    return Contains(server->Stderr(),
                    "Connection 2 closed (its request did not arrive whole within 0.3 s)");
  })) << server->Stderr();
  CallServer(pipe_.get(), "QuitServer");
  ASSERT_TRUE(server->Wait(kLimit));
  EXPECT_EQ(server->ExitCode(), 0);
}

TEST_F(FileopServerTest, LogLevelChoosesTheLinesLogged) {
  {
    // Must give the same debug line as --verbose does. This server has stopped before the block
    // ends, so the next start can take over pipe_.
    std::unique_ptr<ChildProcess> server = StartOnOwnPipe({"--log-level", "DEBUG"});
    ASSERT_TRUE(WaitListening(*server)) << server->Stderr();
    CallServer(pipe_.get(), "QuitServer");
    ASSERT_TRUE(server->Wait(kLimit));
    EXPECT_TRUE(Contains(server->Stderr(), " : DEBUG Connection 1: accepted")) << server->Stderr();
  }
  std::unique_ptr<ChildProcess> server = StartOnOwnPipe({"--log-level=WARN"});
  // Nothing at INFO says it listens: wait for the pipe instead.
  ASSERT_TRUE(srvtest::WaitUntil([&] {
    try {
      // Constructing the client throws until the pipe can be connected to, so getting past this
      // line is the sign that the server is up.
      srvtest::RawClient probe(pipe_.get());
      return true;
    } catch (const base::IOXException&) {
      return false;
    }
  }));
  CallServer(pipe_.get(), "QuitServer");
  ASSERT_TRUE(server->Wait(kLimit));
  EXPECT_EQ(server->ExitCode(), 0);
  // Covers the whole run, stop included: at WARN not even the closing line with the totals may
  // appear.
  EXPECT_FALSE(Contains(server->Stderr(), "INFO")) << server->Stderr();
}

TEST(FileopServerArguments, BadArgumentsAreNamedWithTheirReasonAndExitWithTwo) {
  struct Case {
    std::vector<std::string> arguments;
    const char* why;  // the first line, after "fileop-server: "
  };
  // Upper limits are tried just above, such as 65 for 64 and 1025 for 1024. The value with twenty
  // digits does not fit in 64 bits and must still be reported as above the limit, not as something
  // that is no number. Empty values appear as '' in the message.
  const Case cases[] = {
      {{"--bogus"}, "--bogus: unknown option"},
      {{"-u"}, "-u: unknown option"},
      {{"extra"}, "extra: not an option"},
      {{""}, "'': not an option"},
      {{"--verbose", "extra"}, "extra: not an option"},
      {{"--pipe"}, "--pipe: needs a value (NAME)"},
      {{"--pipe="}, "--pipe: '' is not a pipe name"},
      {{"--pipe", "\\\\.\\pipe\\a", "--pipe", "\\\\.\\pipe\\b"}, "--pipe: given twice"},
      {{"--verbose=1"}, "--verbose: takes no value"},
      {{"--max-connections"}, "--max-connections: needs a value (N)"},
      {{"--max-connections", "0"}, "--max-connections: 0 is not a positive number"},
      {{"--max-connections", "-3"}, "--max-connections: -3 is not a positive number"},
      {{"--max-connections", "x"}, "--max-connections: x is not a number"},
      {{"--max-connections", "abc"}, "--max-connections: abc is not a number"},
      {{"--max-connections", "200000"}, "--max-connections: 200000 is above 100000"},
      {{"--max-connections", "99999999999999999999"},
       "--max-connections: 99999999999999999999 is above 100000"},
      {{"--loops", "0"}, "--loops: 0 is not a positive number"},
      {{"--loops", "65"}, "--loops: 65 is above 64"},
      {{"--workers", "two"}, "--workers: two is not a number"},
      {{"--workers", "1025"}, "--workers: 1025 is above 1024"},
      {{"--max-connections=2.5"}, "--max-connections: 2.5 is not a whole number"},
      {{"--idle-timeout", "-1"}, "--idle-timeout: -1 is negative"},
      {{"--idle-timeout", "abc"}, "--idle-timeout: abc is not a number"},
      {{"--idle-timeout", "nan"}, "--idle-timeout: nan is not a number"},
      {{"--idle-timeout", "1e300"}, "--idle-timeout: 1e300 is above 2147483 s"},
      {{"--read-timeout", ""}, "--read-timeout: '' is not a number"},
      {{"--handshake-timeout"}, "--handshake-timeout: needs a value (S)"},
      {{"--record-timeout", "-0.5"}, "--record-timeout: -0.5 is negative"},
      {{"--record-budget", "-1"}, "--record-budget: -1 is negative"},
      {{"--record-budget", "1.5"}, "--record-budget: 1.5 is not a whole number"},
      {{"--record-budget", "99999999999999999999"},
       "--record-budget: 99999999999999999999 is above 2147483647"},
      {{"--memory-budget", "lots"}, "--memory-budget: lots is not a number"},
      {{"--memory-budget", "2000000000000"},
       "--memory-budget: 2000000000000 is above 1099511627776"},
      {{"--log-level", "LOUD"},
       "--log-level: LOUD is not a level (OFF, FATAL, ERROR, WARN, INFO, DEBUG or TRACE)"},
      {{"--log-level", "DEBUG", "--verbose"}, "--log-level: not with --verbose"},
      {{"--idle-timeout", "1", "--idle-timeout", "2"}, "--idle-timeout: given twice"},
  };
  for (const Case& c : cases) {
    std::string name;
    // The quotes keep an empty argument visible in the trace.
    for (const std::string& argument : c.arguments) name += "'" + argument + "' ";
    SCOPED_TRACE(name);
    // If the server accepted the arguments it would go on serving, so kLimit bounds the wait and
    // "finished" reports it.
    const ProcessResult result = proctest::RunProcess(OXCORE_SERVER_EXE, c.arguments, kLimit);
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(WithoutCarriageReturns(result.err),
              std::string("fileop-server: ") + c.why + "\n" + kUsageLine);
  }
}

TEST(FileopServerArguments, HelpListsTheSettingsWithTheirDefaultsAndVersionPrintsTheVersion) {
  const ProcessResult help = proctest::RunProcess(OXCORE_SERVER_EXE, {"--help"}, kLimit);
  EXPECT_EQ(help.exitCode, 0);
  const std::string text = WithoutCarriageReturns(help.out);
  // sizeof counts the terminating null, hence the - 1: the help must start with the whole usage
  // line.
  EXPECT_EQ(text.substr(0, sizeof kUsageLine - 1), kUsageLine);
  // Each entry is a complete row with its indentation, column spacing and newline, so a changed
  // default, range or alignment fails here. The order of the rows is not checked. The last one,
  // the stop grace, is not an option and is missing from the usage line.
  for (const char* line :
       {"  --pipe NAME               \\\\.\\pipe\\org.oxcore.filetools.7_0.fileoperationserver; "
        "any "
        "pipe name\n",
        "  --log-level LEVEL         INFO; OFF, FATAL, ERROR, WARN, INFO, DEBUG or TRACE\n",
        "  --max-connections N       16; 1 to 100000\n",
        "  --loops N                 one per processor, at most 4; 1 to 64\n",
        "  --workers N               twice the processors, at least 4; 1 to 1024\n",
        "  --idle-timeout S          60 s; 0 (no limit) to 2147483 s\n",
        "  --handshake-timeout S     10 s; 0 (no limit) to 2147483 s\n",
        "  --read-timeout S          10 s; 0 (no limit) to 2147483 s\n",
        "  --record-timeout S        30 s; 0 (no limit) to 2147483 s\n",
        "  --record-budget BYTES     16777216 bytes; 0 (none) to 2147483647\n",
        "  --memory-budget BYTES     268435456 bytes; 0 (none) to 1099511627776\n",
        "  (stop grace)              5 s\n"}) {
    EXPECT_TRUE(Contains(text, line)) << line << " in:\n" << text;
  }
  EXPECT_EQ(help.err, "");

  const ProcessResult version = proctest::RunProcess(OXCORE_SERVER_EXE, {"--version"}, kLimit);
  EXPECT_EQ(version.exitCode, 0);
  // OXCORE_VERSION must be a string literal, because it is joined to its neighbours at compile
  // time.
  EXPECT_EQ(WithoutCarriageReturns(version.out), "fileop-server " OXCORE_VERSION "\n");
  EXPECT_EQ(version.err, "");
}

}  // namespace
}  // namespace oxcore
