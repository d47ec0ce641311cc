// The standard-error stream beside the process's other writers to the same descriptor: a line
// leaves the descriptor at the end of the file, and a descriptor the system will not write to
// fails as a write does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/io/std_stream.h"
#include "oxcore/system/sys_error.h"
#include "tests/support/sys_support.h"

namespace oxcore::io {
namespace {

class StdStreamPosixTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

TEST_F(StdStreamPosixTest, OthersWritingToTheDescriptorFollowTheLine) {
  const char* kPath = "std_stream_others.txt";
  systest::WriteFileBytes(kPath, "hello ");
  {
    systest::ScopedStdErrorToFile redirect(kPath);  // at offset 0, not appending
    EXPECT_EQ(StdStream::StdError()->Write("world", 5), 5);
    // A plain write at the descriptor's position lands after the line, not over the file's start.
    ASSERT_EQ(::write(STDERR_FILENO, "!", 1), 1);
  }
  EXPECT_EQ(systest::ReadFileBytes(kPath), "hello world!");
  std::remove(kPath);
}

TEST_F(StdStreamPosixTest, DescriptorOpenOnlyForReadingFails) {
  const char* kPath = "std_stream_read_only.txt";
  systest::WriteFileBytes(kPath, "kept");
  const int saved = ::dup(STDERR_FILENO);
  const int readOnly = ::open(kPath, O_RDONLY);
  ASSERT_GE(saved, 0);
  ASSERT_GE(readOnly, 0);
  ::dup2(readOnly, STDERR_FILENO);
  EXPECT_THROW(StdStream::StdError()->Write("line", 4), system::OXSysError);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(readOnly);
  EXPECT_EQ(systest::ReadFileBytes(kPath), "kept");
  std::remove(kPath);
}

}  // namespace
}  // namespace oxcore::io
