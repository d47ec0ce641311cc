// The POSIX pipe sockets: where they live, their mode, stale and live sockets, and removal.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/named_pipe.h"
#include "oxcore/io/pipe_listener.h"
#include "oxcore/system/sys_error.h"
#include "pipe_test_support.h"

namespace oxcore::io {
namespace {

using pipetest::Text;

constexpr int32_t kReadWrite = WinNamedPipe::kModeRead | WinNamedPipe::kModeWrite;

// The socket path of a `\\.\pipe\NAME` name.
std::string SocketPathOf(const data::IOXString* name) {
  const std::string text = Text(name);
  return std::string(OXCORE_PIPE_DIR) + "/" + text.substr(9);
}

// A socket bound at `path`; listening (with `backlog`) when `listen` is set. Returns the
// descriptor.
int BindRawSocket(const std::string& path, bool listening, int backlog = 4) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
  if (listening) {
    EXPECT_EQ(listen(fd, backlog), 0);
  }
  return fd;
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

class PipeSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = pipetest::UniquePipeName("socket");
    path_ = SocketPathOf(name_.get());
  }
  void TearDown() override { unlink(path_.c_str()); }

  base::AutoReleaseScope pool_;
  Ref<data::IOXString> name_;
  std::string path_;
};

TEST_F(PipeSocketTest, SocketLivesInThePipeDirectoryWithMode0600) {
  Ref<PipeListener> listener = PipeListener::Create(name_.get());
  struct stat info;
  ASSERT_EQ(lstat(path_.c_str(), &info), 0) << path_;
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  struct stat directory;
  ASSERT_EQ(lstat(OXCORE_PIPE_DIR, &directory), 0);
  EXPECT_TRUE(S_ISDIR(directory.st_mode));
  EXPECT_TRUE((directory.st_mode & S_ISVTX) != 0 || (directory.st_mode & 022) == 0);
}

TEST_F(PipeSocketTest, CloseRemovesOnlyItsOwnSocket) {
  {
    Ref<PipeListener> listener = PipeListener::Create(name_.get());
    listener->Close();
    EXPECT_FALSE(Exists(path_));
  }
  {
    // Someone else's file at the path by the time of the close stays.
    Ref<PipeListener> listener = PipeListener::Create(name_.get());
    ASSERT_EQ(unlink(path_.c_str()), 0);
    const int fd = open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    listener->Close();
    EXPECT_TRUE(Exists(path_));
  }
}

TEST_F(PipeSocketTest, StaleSocketIsReplaced) {
  close(BindRawSocket(path_, false));  // bound, never listened on, left behind
  ASSERT_TRUE(Exists(path_));
  // Nobody listening counts as no pipe for a client.
  try {
    WinNamedPipe::Open(name_.get(), kReadWrite);
    FAIL() << "connected to a stale socket";
  } catch (const OXFileNotFound& error) {
    EXPECT_STREQ(error.Category(), system::kCategoryPosix);
    EXPECT_EQ(error.Code(), ECONNREFUSED);
  }
  Ref<PipeListener> listener = PipeListener::Create(name_.get());
  Ref<WinNamedPipe> client = WinNamedPipe::Open(name_.get(), kReadWrite);
  Ref<IOXNamedPipe> server = listener->Accept(10.0);
  ASSERT_NE(server.get(), nullptr);
  EXPECT_EQ(client->Write("x", 1), 1);
  char byte = 0;
  EXPECT_EQ(server->Read(&byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

TEST_F(PipeSocketTest, LiveSocketIsNotReplaced) {
  const int live = BindRawSocket(path_, true);
  struct stat before;
  ASSERT_EQ(lstat(path_.c_str(), &before), 0);
  try {
    PipeListener::Create(name_.get());
    FAIL() << "replaced a live socket";
  } catch (const OXFileExists& error) {
    EXPECT_NE(Text(error.Message()).find("is already served"), std::string::npos)
        << Text(error.Message());
  }
  struct stat after;
  ASSERT_EQ(lstat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  close(live);
}

TEST_F(PipeSocketTest, OpenOnAFullBacklogFailsAtOnce) {
  // A server that accepts nobody: with backlog 0 the first client fills the queue. A pipe whose
  // instances are all busy fails the open at once; it must not wait for room.
  const int live = BindRawSocket(path_, true, 0);
  const int first = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(first, 0);
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(connect(first, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << strerror(errno);

  std::atomic<bool> done{false};
  int code = 0;
  bool sysError = false;
  std::thread opener([&] {
    base::AutoReleaseScope pool;
    try {
      WinNamedPipe::Open(name_.get(), kReadWrite);
    } catch (const system::OXSysError& error) {
      sysError = true;
      code = error.Code();
    } catch (...) {
    }
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool returned = done;
  close(first);
  close(live);  // wakes an open that is still waiting
  opener.join();
  EXPECT_TRUE(returned) << "the open waited for room in the backlog";
  EXPECT_TRUE(sysError);
  EXPECT_EQ(code, EAGAIN);
}

TEST_F(PipeSocketTest, NonSocketAtThePathIsRefused) {
  const int fd = open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_THROW(PipeListener::Create(name_.get()), OXFileExists);
  EXPECT_TRUE(Exists(path_));
}

TEST_F(PipeSocketTest, OtherNamesAreSocketPaths) {
  const std::string path = "/tmp/oxcore-test-" + std::to_string(pipetest::ProcessId()) + ".sock";
  unlink(path.c_str());
  Ref<data::IOXString> name =
      Ref<data::IOXString>::Adopt(data::Format("%s", path.c_str()));
  {
    Ref<PipeListener> listener = PipeListener::Create(name.get());
    EXPECT_TRUE(Exists(path));
    Ref<WinNamedPipe> client = WinNamedPipe::Open(name.get(), kReadWrite);
    EXPECT_NE(listener->Accept(10.0), nullptr);
    listener->Close();
  }
  EXPECT_FALSE(Exists(path));
}

TEST_F(PipeSocketTest, BadNamesAreRefused) {
  // The last name is longer than any socket path may be.
  const std::string kNames[] = {
      "\\\\.\\pipe\\",          "\\\\.\\pipe\\..",
      "\\\\.\\pipe\\.",         "\\\\.\\pipe\\a/../../etc",
      "",
      "\\\\.\\pipe\\" + std::string(130, 'n'),
  };
  for (const std::string& text : kNames) {
    Ref<data::IOXString> name = Ref<data::IOXString>::Adopt(data::Format("%s", text.c_str()));
    EXPECT_THROW(PipeListener::Create(name.get()), base::OXIllegalArgument) << text;
    EXPECT_THROW(WinNamedPipe::Open(name.get(), kReadWrite), base::OXIllegalArgument) << text;
  }
}

TEST_F(PipeSocketTest, PipePrefixIgnoresCase) {
  Ref<PipeListener> listener = PipeListener::Create(name_.get());
  const std::string text = Text(name_.get());
  Ref<data::IOXString> upper = Ref<data::IOXString>::Adopt(
      data::Format("\\\\.\\PIPE\\%s", text.substr(9).c_str()));
  Ref<WinNamedPipe> client = WinNamedPipe::Open(upper.get(), kReadWrite);
  EXPECT_NE(listener->Accept(10.0), nullptr);
}

}  // namespace
}  // namespace oxcore::io
