// nccall against a server of another user: it calls it only when --server-user names that user.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/other_user.h"
#include "tests/support/process.h"

namespace oxcore {
namespace {

TEST(NccallPosixTest, ServerOfAnotherUserIsCalledOnlyWhenNamed) {
  const std::string reason = usertest::CannotPlayOtherUser();
  if (!reason.empty()) GTEST_SKIP() << reason;
  usertest::ScratchFolder scratch;
  const std::string path = scratch.SharedFolder("pipes") + "/server";
  usertest::OtherUsersListener other(path);
  ASSERT_EQ(other.Failure(), "");
  // The other user's server says nothing: a call that reaches it waits for its stream tag.
  const proctest::ProcessResult refused =
      proctest::RunProcess(OXCORE_NCCALL_EXE, {"--pipe", path, "--timeout", "1", "Get"}, 60.0);
  EXPECT_EQ(refused.exitCode, 3) << refused.err;
  EXPECT_NE(refused.err.find("is served by uid " + std::to_string(usertest::OtherUid())),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(other.BytesOfNextClient(), 0);
  const proctest::ProcessResult named = proctest::RunProcess(
      OXCORE_NCCALL_EXE, {"--pipe", path, "--server-user", "nobody", "--timeout", "1", "Get"},
      60.0);
  EXPECT_EQ(named.exitCode, 3) << named.err;
  EXPECT_NE(named.err.find("timed out"), std::string::npos) << named.err;
  EXPECT_GT(other.BytesOfNextClient(), 0) << "the named user's server got nothing";
}

}  // namespace
}  // namespace oxcore
