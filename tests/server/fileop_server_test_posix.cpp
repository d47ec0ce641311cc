// fileop-server on POSIX: SIGTERM and SIGINT stop it as "QuitServer" does.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "oxcore/base/autorelease_pool.h"
#include "tests/support/process.h"
#include "tests/support/runtime_support.h"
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
    EXPECT_NE(log.find("stopped (connections served: 0, calls served: 0)"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace oxcore
