// The tools on POSIX: a server of another user is called only when --server-user names it;
// output to a full device fails with the system's reason; the pipe folder set by the environment
// is where the server listens, the client calls and --where looks.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/map.h"
#include "oxcore/data/string.h"
#include "tests/support/ncomm_scripted_peer.h"
#include "tests/support/other_user.h"
#include "tests/support/process.h"
#include "tests/support/server_support.h"
#include "tools/common/scalar_forms.h"

namespace oxcore {
namespace {

// Bounds how long a started program may run before the helper gives up on it. The runs below that
// are meant to time out pass --timeout 1, so the tool's own limit is the one under test.
constexpr double kLimit = 60.0;

TEST(NccallPosixTest, ServerOfAnotherUserIsCalledOnlyWhenNamed) {
  const std::string reason = usertest::CannotPlayOtherUser();
  // GTEST_SKIP returns from the test, so nothing below runs where a second user can't be played.
  if (!reason.empty()) GTEST_SKIP() << reason;
  usertest::ScratchFolder scratch;
  const std::string path = scratch.SharedFolder("pipes") + "/server";
  usertest::OtherUsersListener other(path);
  ASSERT_EQ(other.Failure(), "");
  // The other user's server says nothing: a call that reaches it waits for its stream tag.
  const proctest::ProcessResult refused =
      proctest::RunProcess(OXCORE_NCCALL_EXE, {"--pipe", path, "--timeout", "1", "Get"}, kLimit);
  EXPECT_EQ(refused.exitCode, 3) << refused.err;
  EXPECT_NE(refused.err.find("is served by uid " + std::to_string(usertest::OtherUid())),
            std::string::npos)
      << refused.err;
  // Zero bytes shows that the uid is checked before anything is sent. This count belongs to the
  // refused run, so it is taken before the second run starts.
  EXPECT_EQ(other.BytesOfNextClient(), 0);
  const proctest::ProcessResult named = proctest::RunProcess(
      OXCORE_NCCALL_EXE, {"--pipe", path, "--server-user", "nobody", "--timeout", "1", "Get"},
      kLimit);
  // Both runs exit with 3, so the code alone can't tell a refusal from a timeout. The message and
  // the byte count make the difference.
  EXPECT_EQ(named.exitCode, 3) << named.err;
  EXPECT_NE(named.err.find("timed out"), std::string::npos) << named.err;
  EXPECT_GT(other.BytesOfNextClient(), 0) << "the named user's server got nothing";
}

// `program arguments...` with its standard output on /dev/full.
proctest::ProcessResult RunIntoFullDevice(const std::string& program,
                                          const std::vector<std::string>& arguments) {
  // With sh -c, the first word after the command string becomes $0 and the rest become $@, so the
  // program and its arguments are never parsed as shell text. The quotes keep an argument with
  // spaces whole. Because of exec, the exit code is the tool's own, and only standard output is
  // redirected, which leaves standard error to be captured.
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" >/dev/full", program};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  return proctest::RunProcess("/bin/sh", shell, kLimit);
}

TEST(ToolOutputTest, OutputThatCannotBeWrittenExitsWithOneAndSaysWhy) {
  base::AutoReleaseScope pool;
  const std::string input = "tools-full-input.bin";
  std::FILE* out = std::fopen(input.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  // ["QuitServer", {}]
  const unsigned char bytes[] = {0,   0,   0, 6,  0,   0,   0,   2,   0,   0,   0,   4,
                                 0,   0,   0, 10, 'Q', 'u', 'i', 't', 'S', 'e', 'r', 'v',
                                 'e', 'r', 0, 0,  0,   0,   0,   7,   0,   0,   0,   0};
  std::fwrite(bytes, 1, sizeof bytes, out);
  std::fclose(out);
  const std::string json = "tools-full-input.json";
  out = std::fopen(json.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("[\"QuitServer\", {}]", out);
  std::fclose(out);

  nctest::ScriptedPeer peer(nctest::UniquePipeName("tools-full"));
  data::IOXMap* result =
      data::NewMap(kAutoRelease, oxtools::StringOfUtf8("k"), oxtools::StringOfUtf8("v"), nullptr);
  // One script for each case that connects, which are the two with --pipe. A further case that
  // calls the peer needs a further script here.
  peer.Start({nctest::PeerScript().OpenStream().Answer(nctest::ResultRecord(result)).WaitForEnd(),
              nctest::PeerScript().OpenStream().Answer(nctest::ResultRecord(result)).WaitForEnd()});
  const std::string pipe = oxtools::Utf8Of(peer.PipeName());

  struct Case {
    const char* program;
    std::vector<std::string> arguments;
    // The name that must open the error message, also used to label a failing case.
    const char* tool;
  };
  const Case kCases[] = {
      {OXCORE_NCCALL_EXE, {"--pipe", pipe, "Get"}, "nccall"},
      {OXCORE_NCCALL_EXE, {"--pipe", pipe, "--json", "Get"}, "nccall"},
      {OXCORE_NCCALL_EXE, {"--help"}, "nccall"},
      {OXCORE_NCCALL_EXE, {"--version"}, "nccall"},
      {OXCORE_NCCALL_EXE, {"--where"}, "nccall"},
      {OXCORE_NCDUMP_EXE, {input}, "ncdump"},
      {OXCORE_NCDUMP_EXE, {"--json", input}, "ncdump"},
      {OXCORE_NCDUMP_EXE, {"--encode", json}, "ncdump"},
      {OXCORE_NCDUMP_EXE, {"--help"}, "ncdump"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.back());
    const proctest::ProcessResult run = RunIntoFullDevice(c.program, c.arguments);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    // The whole of standard error is compared, so a second message or a missing reason fails too.
    // The reason is the system's text for ENOSPC, which each write to /dev/full gives.
    EXPECT_EQ(run.err, std::string(c.tool) + ": cannot write output: No space left on device\n");
  }
  peer.Join();
  std::remove(input.c_str());
  std::remove(json.c_str());
}

// Sets an environment variable for this process and the programs it starts, until it goes.
class ScopedEnvironment {
 public:
  // The last argument of setenv makes it replace a value that is already there. Only the pointer
  // to the name is kept, so the name must outlive this object, as a string literal does.
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  // Leaves the variable unset, whatever it held before.
  ~ScopedEnvironment() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(PipeFolderEnvironmentTest, ServerClientAndWhereFollowTheFolderSetAtRunTime) {
  base::AutoReleaseScope pool;
  // The process id keeps test processes that run at the same time out of each other's folder.
  const std::string folder = "/tmp/oxcore-tools-pipes-" + std::to_string(getpid());
  const ScopedEnvironment environment("OXCORE_PIPE_DIR", folder);
  Ref<data::IOXString> pipe(srvtest::UniqueServerPipe("where"));
  const std::string name = oxtools::Utf8Of(pipe.get());
  // The socket is named by what follows the last backslash of the pipe name. With no backslash,
  // rfind gives npos, npos + 1 wraps to 0 and the whole name is used.
  const std::string socket = folder + "/" + name.substr(name.rfind('\\') + 1);

  // Asked before the server starts, so the answer can't depend on a socket being there.
  const proctest::ProcessResult where =
      proctest::RunProcess(OXCORE_NCCALL_EXE, {"--where", name}, kLimit);
  EXPECT_EQ(where.exitCode, 0) << where.err;
  EXPECT_EQ(where.out, socket + "\n");

  std::unique_ptr<proctest::ChildProcess> server =
      proctest::ChildProcess::Start(OXCORE_SERVER_EXE, {"--pipe", name});
  // The wait also ends when the server stops, so a failed start is reported at once by the next
  // check, together with what the server wrote.
  ASSERT_TRUE(srvtest::WaitUntil([&] {
    return server->Stderr().find(" listening on ") != std::string::npos || !server->Running();
  }));
  EXPECT_NE(server->Stderr().find(" listening on " + name + " (" + socket + ") "),
            std::string::npos)
      << server->Stderr();
  struct stat info;
  EXPECT_EQ(lstat(socket.c_str(), &info), 0) << socket;
  // The client gets only the pipe name. It reaches this server by working out the same folder from
  // the inherited environment.
  const proctest::ProcessResult quit =
      proctest::RunProcess(OXCORE_NCCALL_EXE, {"--pipe", name, "QuitServer"}, kLimit);
  EXPECT_EQ(quit.exitCode, 0) << quit.err;
  ASSERT_TRUE(server->Wait(kLimit)) << server->Stderr();
  EXPECT_EQ(server->ExitCode(), 0);
  // rmdir removes an empty folder only, so a socket left behind would keep the folder in place.
  rmdir(folder.c_str());
}

}  // namespace
}  // namespace oxcore
