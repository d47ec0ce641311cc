// The built fileop-hook program against a server of another user on the default pipe name: it
// sends that server nothing and exits 0 silently, as on every other failure.
#include <gtest/gtest.h>

#include <string>

#include "hook/pipe_name.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/string.h"
#include "oxcore/io/pipe_internal.h"
#include "oxcore/io/pipe_listener.h"
#include "tests/support/other_user.h"
#include "tests/support/process.h"

namespace oxcore {
namespace {

TEST(HookPosixTest, ServerOfAnotherUserGetsNothingAndTheHookExitsQuietly) {
  const std::string reason = usertest::CannotPlayOtherUser();
  if (!reason.empty()) GTEST_SKIP() << reason;
  proctest::MachineLock lock("default_pipe");
  {
    // The pipe directory as the library makes it, when no test has made it yet.
    base::AutoReleaseScope pool;
    io::PipeListener::Create(data::Literal(fileop::kServerPipeName))->Close();
  }
  const std::string name = fileop::kServerPipeName;
  const std::string path = io::posix::PipeDirectory() + "/" + name.substr(name.rfind('\\') + 1);
  usertest::OtherUsersListener impostor(path);
  if (!impostor.Failure().empty())
    GTEST_SKIP() << "the other user cannot listen in " << io::posix::PipeDirectory() << ": "
                 << impostor.Failure();
  const proctest::ProcessResult result = proctest::RunProcess(OXCORE_HOOK_EXE, {"-u"}, 60.0);
  EXPECT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(impostor.BytesOfNextClient(), 0) << "the hook sent the impostor something";
}

}  // namespace
}  // namespace oxcore
