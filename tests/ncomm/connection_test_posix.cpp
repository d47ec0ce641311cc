// The pipe factory against a server of another user: refused unless the factory names that user.
#include <gtest/gtest.h>

#include <string>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/channel.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/service.h"
#include "oxcore/system/sys_error.h"
#include "tests/support/io_fake_channel.h"
#include "tests/support/other_user.h"

namespace oxcore::ncomm {
namespace {

using iotest::Catch;
using iotest::Thrown;

// Puts a listener owned by a second user at a pipe path and connects to it twice through one pipe
// factory. The first attempt, a service call, must end in an access error that names the
// listener's uid, with no connection counted and no byte received. After SetServerUser names the
// owner, the same factory must hand out a channel. The test is skipped when the process cannot act
// as another user.
TEST(PipeFactoryPosixTest, ServerOfAnotherUserIsAcceptedOnlyWhenNamed) {
  const std::string reason = usertest::CannotPlayOtherUser();
  if (!reason.empty()) GTEST_SKIP() << reason;
  usertest::ScratchFolder scratch;
  const std::string path = scratch.SharedFolder("pipes") + "/server";
  usertest::OtherUsersListener other(path);
  ASSERT_EQ(other.Failure(), "");
  base::AutoReleaseScope pool;
  PipeFactory* factory = PipeFactory::Create(data::Format(kAutoRelease, "%s", path.c_str()));
  {
    // A service over the factory fails its call before anything is sent, and counts nothing.
    base::AutoReleaseScope callPool;
    NCService* service = NCService::Create(factory, 1, 0);
    Thrown thrown =
        Catch([&] { service->Execute(NCRequest::Create(data::Literal("QuitServer"))); });
    EXPECT_TRUE(thrown.Is<system::OXAccessDenied>()) << thrown.TypeName() << ": " << thrown.message;
    EXPECT_NE(thrown.message.find("is served by uid " + std::to_string(usertest::OtherUid())),
              std::string::npos)
        << thrown.message;
    EXPECT_EQ(0, service->OpenCount());
    EXPECT_EQ(other.BytesOfNextClient(), 0);
  }
  {
    base::AutoReleaseScope openPool;
    // The user is changed on the factory already in use, so the setting has to take effect at the
    // next CreateChannel.
    factory->SetServerUser(data::Literal("nobody"));
    io::IOXTimeoutChannel* channel = factory->CreateChannel();
    ASSERT_NE(channel, nullptr);
    channel->Close();
    // The connection was accepted, but nothing was written to it.
    EXPECT_EQ(other.BytesOfNextClient(), 0);
  }
}

}  // namespace
}  // namespace oxcore::ncomm
