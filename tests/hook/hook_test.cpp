// The built fileop-hook program against a scripted server on the default pipe name.
//
// Every test here owns the default pipe name alone: the fixture holds the machine-wide lock
// "default_pipe" (tests/support/process.h), which the tests of the server program take too, so
// these tests never meet each other or a test server on that name, even when ctest runs them in
// parallel.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "tests/support/io_fake_channel.h"
#include "tests/support/ncomm_client_support.h"
#include "tests/support/ncomm_hostile_scripts.h"
#include "tests/support/ncomm_scripted_peer.h"
#include "tests/support/process.h"

#ifndef OXCORE_HOOK_EXE
#error "OXCORE_HOOK_EXE must name the built fileop-hook program"
#endif

namespace oxcore::nctest {
namespace {

using iotest::Concat;
using iotest::Hex;
using proctest::ChildProcess;
using proctest::ProcessResult;

// The server's pipe as the hook knows it.
constexpr char kDefaultPipe[] = "\\\\.\\pipe\\org.oxcore.filetools.7_0.fileoperationserver";
// Far above what any run takes; only a hook that hangs reaches it.
constexpr double kHookLimit = 60.0;

data::IOXString* DefaultPipe() { return data::Literal(kDefaultPipe); }

std::string HookFileName() {
  const std::string path = OXCORE_HOOK_EXE;
  const size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string Describe(const std::vector<std::string>& arguments) {
  std::string text = "fileop-hook";
  for (const std::string& argument : arguments) {
    text += " '";
    for (char c : argument) text += c == '\n' ? std::string("\\n") : std::string(1, c);
    text += "'";
  }
  return text;
}

// The hook's whole contract for one run: it ended by itself, with status 0, silently.
::testing::AssertionResult QuietSuccess(bool finished, int exitCode, const std::string& out,
                                        const std::string& err) {
  if (!finished) return ::testing::AssertionFailure() << "still running after the time limit";
  if (exitCode != 0) return ::testing::AssertionFailure() << "exit status " << exitCode;
  if (!out.empty()) return ::testing::AssertionFailure() << "standard output: " << out;
  if (!err.empty()) return ::testing::AssertionFailure() << "standard error: " << err;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult QuietSuccess(const ProcessResult& result) {
  return QuietSuccess(result.finished, result.exitCode, result.out, result.err);
}

::testing::AssertionResult QuietSuccess(ChildProcess& child) {
  const bool finished = child.Wait(kHookLimit);
  if (!finished) child.Kill();
  return QuietSuccess(finished, child.ExitCode(), child.Stdout(), child.Stderr());
}

class HookTest : public ::testing::Test {
 protected:
  proctest::MachineLock lock_{"default_pipe"};
  base::AutoReleaseScope pool_;
};

TEST_F(HookTest, OtherArgumentFormsDoNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-i", "extra", "more"},
      {"-u", "extra", "more"},
      {"-I"},
      {"-U"},
      {"--i"},
      {"--u"},
      {"i"},
      {"u"},
      {"-uu"},
      {"-ii"},
      {"-u\n"},
      {"-u "},
      {" -u"},
      {"-"},
      {""},
      {"/u"},
      {"x", "-u"},
  };
  ScriptedPeer peer(DefaultPipe());
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(Describe(arguments));
    EXPECT_TRUE(QuietSuccess(proctest::RunProcess(OXCORE_HOOK_EXE, arguments, kHookLimit)));
    // A connection made and dropped would be waiting to be accepted by now.
    EXPECT_TRUE(peer.AcceptNone(0.2)) << "the hook opened the pipe";
  }
}

TEST_F(HookTest, WithoutAServerExitsAtOnce) {
  for (const char* option : {"-i", "-u"}) {
    SCOPED_TRACE(option);
    EXPECT_TRUE(QuietSuccess(proctest::RunProcess(OXCORE_HOOK_EXE, {option}, kHookLimit)));
  }
}

TEST_F(HookTest, SendsQuitServerAndExitsAfterTheResult) {
  const std::vector<std::vector<std::string>> cases = {
      {"-i"}, {"-u"}, {"-u", "ignored second argument"}, {"-i", ""}, {"-u", "-i"}};
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(Describe(arguments));
    base::AutoReleaseScope pool;
    ScriptedPeer peer(DefaultPipe());
    peer.Start({PeerScript()
                    .OpenStream()
                    .Answer(ResultRecord(data::NewMap(kAutoRelease, data::Literal("bye"),
                                                      data::NewInt(kAutoRelease, 1), nullptr)))
                    .WaitForEnd()});
    std::unique_ptr<ChildProcess> hook = ChildProcess::Start(OXCORE_HOOK_EXE, arguments);
    EXPECT_TRUE(QuietSuccess(*hook));
    peer.Join();
    EXPECT_EQ("", peer.Problems());
    ASSERT_EQ(1, peer.Accepted());
    EXPECT_TRUE(peer.Connection(0).sawEnd);
    // The tag, the handshake naming the hook's process, the request; no closing record: the
    // service is never disposed, the system closes the pipe when the process ends.
    EXPECT_EQ(Hex(Concat({ClientTag(),
                          ClientHandshake(HookFileName(), static_cast<uint32_t>(hook->Pid())),
                          RequestRecord("QuitServer")})),
              Hex(peer.Connection(0).received));
  }
}

TEST_F(HookTest, ExitsAfterAnErrorRecord) {
  ScriptedPeer peer(DefaultPipe());
  peer.Start({PeerScript()
                  .OpenStream()
                  .Answer(ErrorRecord(data::NewMap(
                      kAutoRelease, data::Literal("errReason"), data::Literal("errReason"),
                      data::Literal("errWhy"), data::Literal("errWhy"), nullptr)))
                  .WaitForEnd()});
  std::unique_ptr<ChildProcess> hook = ChildProcess::Start(OXCORE_HOOK_EXE, {"-u"});
  EXPECT_TRUE(QuietSuccess(*hook));
  peer.Join();
  EXPECT_EQ("", peer.Problems());
  EXPECT_EQ(
      Hex(Concat({ClientTag(), ClientHandshake(HookFileName(), static_cast<uint32_t>(hook->Pid())),
                  RequestRecord("QuitServer")})),
      Hex(peer.Connection(0).received));
}

TEST_F(HookTest, WaitsThroughProgressRecordsForTheFinalRecord) {
  ScriptedPeer peer(DefaultPipe());
  IOXType* progress = ProgressRecord(
      data::NewMap(kAutoRelease, data::Literal("taskname"), data::Literal("closing files"),
                   data::Literal("progress"), data::NewDouble(kAutoRelease, 0.5), nullptr));
  peer.Start({PeerScript()
                  .OpenStream()
                  .ReadValue()
                  .SendValue(progress)
                  .SendValue(progress)
                  .Signal("progress")
                  .Await("final")
                  .SendValue(ResultRecord(data::NewMap(kAutoRelease, nullptr)))
                  .WaitForEnd()});
  std::unique_ptr<ChildProcess> hook = ChildProcess::Start(OXCORE_HOOK_EXE, {"-i"});
  ASSERT_TRUE(peer.WaitSignal("progress", kPeerWait));
  // The progress records are no final record: the hook is still waiting.
  EXPECT_FALSE(hook->Wait(0.5));
  peer.Release("final");
  EXPECT_TRUE(QuietSuccess(*hook));
  peer.Join();
  EXPECT_EQ("", peer.Problems());
}

TEST_F(HookTest, HostileServersEndTheRunQuietly) {
  for (HostileScript& hostile : HostileScripts()) {
    SCOPED_TRACE(hostile.name);
    base::AutoReleaseScope pool;
    ScriptedPeer peer(DefaultPipe());
    peer.Start({hostile.script});
    std::unique_ptr<ChildProcess> hook = ChildProcess::Start(OXCORE_HOOK_EXE, {"-u"});
    EXPECT_TRUE(QuietSuccess(*hook));
    peer.Join();
    EXPECT_EQ(1, peer.Accepted());
  }
}

}  // namespace
}  // namespace oxcore::nctest
