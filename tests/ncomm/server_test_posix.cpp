// The server's pipe on POSIX: a socket that only its own user (and root) may connect to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/string.h"
#include "oxcore/io/pipe_internal.h"
#include "oxcore/ncomm/server.h"
#include "tests/support/runtime_support.h"
#include "tests/support/server_support.h"

namespace oxcore::ncomm {
namespace {

TEST(ServerPosixTest, PipeIsASocketForItsOwnerOnly) {
  base::AutoReleaseScope pool;
  rttest::LogCapture log;
  data::IOXString* name = srvtest::UniqueServerPipe("mode");
  Ref<NCServer> server(NCServer::Create(name, 1));
  server->Start();
  const std::string text = rttest::TextOf(name);
  const std::string path = io::posix::PipeDirectory() + "/" + text.substr(text.rfind('\\') + 1);
  struct stat info {};
  ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  server->Stop();
  EXPECT_NE(lstat(path.c_str(), &info), 0) << "the socket outlived the server";
}

}  // namespace
}  // namespace oxcore::ncomm
