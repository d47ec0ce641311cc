// fileop-server on POSIX: SIGTERM and SIGINT stop it as "QuitServer" does; clients declaring
// huge strings cost it what they sent; a folder it must not place its pipe in ends it with one
// line; a low soft descriptor limit does not bound its clients, and at a hard one newcomers are
// closed at once while the others are served.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/string.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/service.h"
#include "tests/support/other_user.h"
#include "tests/support/process.h"
#include "tests/support/runtime_support.h"
#include "tests/support/sanitizers.h"
#include "tests/support/server_support.h"

namespace oxcore {
namespace {

TEST(FileopServerSignals, StopSignalsEndTheServerWithZero) {
  base::AutoReleaseScope pool;
  const struct {
    const char* name;
    int number;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pipe = rttest::TextOf(srvtest::UniqueServerPipe("signal"));
    std::unique_ptr<proctest::ChildProcess> server =
        proctest::ChildProcess::Start(OXCORE_SERVER_EXE, {"--pipe", pipe});
    ASSERT_TRUE(srvtest::WaitUntil([&] {
      return server->Stderr().find(" listening on ") != std::string::npos || !server->Running();
    }));
    ASSERT_EQ(kill(static_cast<pid_t>(server->Pid()), c.number), 0);
    ASSERT_TRUE(server->Wait(60.0)) << server->Stderr();
    EXPECT_FALSE(server->Signalled());
    EXPECT_EQ(server->ExitCode(), 0);
    const std::string log = server->Stderr();
    EXPECT_NE(log.find("Stop signal received"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped (connections served: 0, calls served: 0)"), std::string::npos)
        << log;
  }
}

// The peak resident memory of a process, in KiB (VmHWM), or -1.
long PeakResidentKiB(int64_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(FileopServerMemory, ClientsDeclaringHugeStringsCostWhatTheySent) {
  base::AutoReleaseScope pool;
  data::IOXString* pipe = srvtest::UniqueServerPipe("memory");
  // A budget above the longest string, so that the declared lengths reach the decoder.
  std::unique_ptr<proctest::ChildProcess> server = proctest::ChildProcess::Start(
      OXCORE_SERVER_EXE, {"--pipe", rttest::TextOf(pipe), "--record-budget", "300000000"});
  ASSERT_TRUE(srvtest::WaitUntil([&] {
    return server->Stderr().find(" listening on ") != std::string::npos || !server->Running();
  }));
  constexpr int kClients = 16;
  // A request whose call name declares 256 MiB, followed by a few kilobytes of it.
  srvtest::Bytes request = {0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0, 4, 0x10, 0, 0, 0};
  request.resize(request.size() + 4096, 'x');
  std::vector<std::unique_ptr<srvtest::RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(new srvtest::RawClient(pipe));
    clients.back()->Open();
    clients.back()->SendBytes(request);
  }
  // Once they go, every connection has read the start of its string and met the end of the
  // stream inside it: the peak covers what all of them made the server hold.
  clients.clear();
  ASSERT_TRUE(srvtest::WaitUntil([&] {
    const std::string log = server->Stderr();
    int ended = 0;
    for (size_t at = log.find("(the client went away during a request)"); at != std::string::npos;
         at = log.find("(the client went away during a request)", at + 1)) {
      ++ended;
    }
    return ended == kClients;
  })) << server->Stderr();
  const long peak = PeakResidentKiB(server->Pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 64 * 1024) << "peak resident memory " << peak << " KiB";

  ncomm::NCService* client = ncomm::NCService::Create(ncomm::PipeFactory::Create(pipe), 1, 0);
  client->Execute(ncomm::NCRequest::Create(data::Literal("QuitServer")));
  ASSERT_TRUE(server->Wait(60.0)) << server->Stderr();
  EXPECT_EQ(server->ExitCode(), 0);
}

TEST(FileopServerFolders, UnsafePipeFolderEndsTheServerWithOneLine) {
  struct Case {
    const char* name;
    bool needsOtherUser;
    const char* refusal;
  };
  const Case kCases[] = {
      {"a symbolic link to a folder", false, "is a symbolic link"},
      {"a folder of another user", true, "belongs to uid"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needsOtherUser && !usertest::CannotPlayOtherUser().empty()) continue;
    usertest::ScratchFolder scratch;
    const std::string folder = scratch / "pipes";
    if (c.needsOtherUser) {
      ASSERT_EQ(scratch.SharedFolder("pipes"), folder);
      ASSERT_TRUE(usertest::GiveToOtherUser(folder));
    } else {
      ASSERT_EQ(mkdir((scratch / "real").c_str(), 0700), 0);
      ASSERT_EQ(symlink((scratch / "real").c_str(), folder.c_str()), 0);
    }
    const proctest::ProcessResult result =
        proctest::RunProcess(OXCORE_SERVER_EXE, {"--pipe", folder + "/server"}, 60.0);
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    const std::string expected = "fileop-server: Pipe folder '" + folder + "' " + c.refusal;
    EXPECT_EQ(result.err.rfind(expected, 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "not one line: " << result.err;
  }
}

// Started with a soft limit of 32 descriptors, far below what 60 connections need, the server
// raises it to the hard limit and serves them all.
TEST(FileopServerLimits, ALowSoftDescriptorLimitIsRaisedAtStart) {
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 512)
    GTEST_SKIP() << "the hard limit is too low to tell";
  base::AutoReleaseScope pool;
  data::IOXString* pipe = srvtest::UniqueServerPipe("limits");
  std::unique_ptr<proctest::ChildProcess> server = proctest::ChildProcess::Start(
      "/bin/sh", {"-c", "ulimit -Sn 32 && exec \"$0\" \"$@\"", OXCORE_SERVER_EXE, "--pipe",
                  rttest::TextOf(pipe), "--max-connections", "100"});
  ASSERT_TRUE(srvtest::WaitUntil([&] {
    return server->Stderr().find(" listening on ") != std::string::npos || !server->Running();
  })) << server->Stderr();
  std::vector<std::unique_ptr<srvtest::RawClient>> clients;
  for (int i = 0; i < 60; ++i) {
    clients.emplace_back(new srvtest::RawClient(pipe));
    ASSERT_NE(nullptr, clients.back()->Open()) << i << ": " << server->Stderr();
  }
  ncomm::NCService* client = ncomm::NCService::Create(ncomm::PipeFactory::Create(pipe), 1, 0);
  client->Execute(ncomm::NCRequest::Create(data::Literal("QuitServer")));
  clients.clear();
  ASSERT_TRUE(server->Wait(60.0)) << server->Stderr();
  EXPECT_EQ(server->ExitCode(), 0);
}

// Under a hard limit of 40 descriptors and 60 clients at once, the server serves those it has
// descriptors for; each newcomer beyond them is taken off the backlog and closed at once (its
// handshake ends with the end of the stream or a reset, never a wait), a line at most each second
// says so, and once the served clients go, later ones are served again.
TEST(FileopServerLimits, NewcomersBeyondTheDescriptorLimitAreClosedAtOnceAndLaterOnesServed) {
  if (sanitizers::kAddress) {
    GTEST_SKIP() << "the sanitizers' checks of a server at its limit need descriptors themselves "
                    "(a pipe to probe memory), and so report errors that are not there";
  }
  base::AutoReleaseScope pool;
  data::IOXString* pipe = srvtest::UniqueServerPipe("fdlimit");
  std::unique_ptr<proctest::ChildProcess> server = proctest::ChildProcess::Start(
      "/bin/sh",
      {"-c", "ulimit -n 40 && exec \"$0\" \"$@\"", OXCORE_SERVER_EXE, "--pipe",
       rttest::TextOf(pipe), "--max-connections", "100", "--loops", "1", "--workers", "2"});
  ASSERT_TRUE(srvtest::WaitUntil([&] {
    return server->Stderr().find(" listening on ") != std::string::npos || !server->Running();
  })) << server->Stderr();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<srvtest::RawClient>> served;
  int refused = 0;
  for (int i = 0; i < 60; ++i) {
    std::unique_ptr<srvtest::RawClient> client;
    try {
      client.reset(new srvtest::RawClient(pipe));  // a full backlog refuses the connect at once
      client->Open();
      served.push_back(std::move(client));
    } catch (const io::OXTimeOut&) {
      FAIL() << "client " << i << " was left waiting: " << server->Stderr();
    } catch (const base::IOXException&) {
      ++refused;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GT(served.size(), 5u) << server->Stderr();
  EXPECT_GT(refused, 0) << server->Stderr();
  served.clear();
  ncomm::NCService* client = ncomm::NCService::Create(ncomm::PipeFactory::Create(pipe), 1, 0);
  EXPECT_TRUE(srvtest::WaitUntil([&] {
    try {
      base::AutoReleaseScope attempt;
      client->Execute(ncomm::NCRequest::Create(data::Literal("GetServerInfo")));
      return true;
    } catch (const base::IOXException&) {
      return false;
    }
  })) << server->Stderr();
  client->Execute(ncomm::NCRequest::Create(data::Literal("QuitServer")));
  ASSERT_TRUE(server->Wait(60.0)) << server->Stderr();
  EXPECT_EQ(server->ExitCode(), 0);
  const std::string log = server->Stderr();
  size_t lines = 0;
  for (size_t at = log.find("no descriptor left"); at != std::string::npos;
       at = log.find("no descriptor left", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(static_cast<double>(lines), seconds + 2.0) << log;
}

}  // namespace
}  // namespace oxcore
