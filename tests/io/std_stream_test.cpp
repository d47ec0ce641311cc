// The standard-error stream: writes at the end of the file, whole lines from many threads into a
// file or a pipe, closing, a missing stream and bad buffers; and the process log's default
// channel, which is this stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/io/std_stream.h"
#include "oxcore/util/log.h"
#include "tests/support/sys_support.h"

namespace oxcore::util {
namespace {

LocalTime FixedTime() { return LocalTime{2017, 3, 5, 14, 3, 7, 45}; }

constexpr char kPrefix[] = "2017-03-05 14:03:07:045 : ";

class StdStreamTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

TEST_F(StdStreamTest, WritesGoToTheEndOfTheFile) {
  const char* kPath = "std_stream_test.txt";
  systest::WriteFileBytes(kPath, "hello ");
  {
    systest::ScopedStdErrorToFile redirect(kPath);
    io::StdStream* stream = io::StdStream::StdError();
    EXPECT_NE(stream->GetHandle(), io::kInvalidHandle);
    // The handle sits at offset 0; the stream moves to the end before writing.
    EXPECT_EQ(stream->Write("world", 5), 5);
    EXPECT_EQ(stream->Write("", 0), 0);
    stream->Flush();
  }
  EXPECT_EQ(systest::ReadFileBytes(kPath), "hello world");
  std::remove(kPath);
}

TEST_F(StdStreamTest, LineAfterAnotherWriterFollowsIt) {
  // Another writer with a handle of its own appends between two lines: the second line still
  // goes to the end, after that writer's bytes.
  const char* kPath = "std_stream_other_writer.txt";
  systest::WriteFileBytes(kPath, "");
  {
    systest::ScopedStdErrorToFile redirect(kPath);
    io::StdStream* stream = io::StdStream::StdError();
    EXPECT_EQ(stream->Write("one ", 4), 4);
    std::FILE* other = std::fopen(kPath, "ab");
    ASSERT_NE(other, nullptr);
    std::fputs("other ", other);
    std::fclose(other);
    EXPECT_EQ(stream->Write("two", 3), 3);
  }
  EXPECT_EQ(systest::ReadFileBytes(kPath), "one other two");
  std::remove(kPath);
}

TEST_F(StdStreamTest, LogReachesTheStandardError) {
  const char* kPath = "std_stream_log.txt";
  systest::WriteFileBytes(kPath, "");
  StdStreamLog* log = StdStreamLog::Instance();
  {
    systest::ScopedStdErrorToFile redirect(kPath);
    StdStreamLog::SetTimeSource(FixedTime);
    LogTo(log, kLogInfo, "to file");
    StdStreamLog::SetTimeSource(nullptr);
  }
  EXPECT_EQ(systest::ReadFileBytes(kPath), std::string(kPrefix) + "INFO  to file\r\n");
  std::remove(kPath);
}

// The body of thread t's lines in the threads tests below.
using BodyOf = std::string (*)(int t);

// Logs `lines` lines "t body" from each of `threads` threads at once.
void LogFromThreads(int threads, int lines, BodyOf bodyOf) {
  StdStreamLog::SetTimeSource(FixedTime);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([t, lines, bodyOf] {
      const std::string body = bodyOf(t);
      for (int i = 0; i < lines; ++i) LogMessage(kLogInfo, "%d %s", t, body.c_str());
    });
  }
  for (std::thread& thread : running) thread.join();
  StdStreamLog::SetTimeSource(nullptr);
}

// Every line of `text` is one whole line of LogFromThreads, and each thread's lines all arrived.
void ExpectWholeLines(const std::string& text, int threads, int lines, BodyOf bodyOf) {
  std::vector<int> seen(static_cast<std::size_t>(threads));
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    const std::string line = text.substr(start, end - start);
    // The thread's number follows the prefix and the level.
    const size_t number = sizeof(kPrefix) - 1 + 6;
    int t = -1;
    if (line.size() > number && line[number] >= '0' && line[number] <= '9') {
      t = std::atoi(line.c_str() + number);
    }
    ASSERT_TRUE(t >= 0 && t < threads) << line.substr(0, 60);
    EXPECT_EQ(line, std::string(kPrefix) + "INFO  " + std::to_string(t) + " " + bodyOf(t));
    ++seen[static_cast<std::size_t>(t)];
    start = end + 2;
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(seen[static_cast<std::size_t>(t)], lines) << t;
}

std::string ShortBody(int t) { return std::string(300, static_cast<char>('a' + t)); }

// Odd threads write lines longer than a pipe takes whole in one write.
std::string MixedBody(int t) {
  return std::string(t % 2 == 0 ? 300 : io::StdStream::kWholeWrite + 2000,
                     static_cast<char>('a' + t));
}

TEST_F(StdStreamTest, ThreadsWriteWholeLinesIntoARegularFile) {
  // Standard error opened at the start of a file, not for appending: without the move to the
  // end, or appending, two threads' lines would overwrite each other. Sixteen threads keep
  // writes under way nearly all the time, so most lines start while others are being written.
  const char* kPath = "std_stream_threads.txt";
  systest::WriteFileBytes(kPath, "");
  constexpr int kThreads = 16;
  constexpr int kLines = 200;
  {
    systest::ScopedStdErrorToFile redirect(kPath);
    LogFromThreads(kThreads, kLines, &ShortBody);
  }
  const std::string text = systest::ReadFileBytes(kPath);
  std::remove(kPath);
  ExpectWholeLines(text, kThreads, kLines, &ShortBody);
}

TEST_F(StdStreamTest, ThreadsWriteWholeLinesIntoAPipe) {
  constexpr int kThreads = 6;
  constexpr int kLines = 60;
  systest::ScopedStdErrorToPipe redirect;
  LogFromThreads(kThreads, kLines, &MixedBody);
  ExpectWholeLines(redirect.Finish(), kThreads, kLines, &MixedBody);
}

TEST_F(StdStreamTest, ClosedStreamNoLongerReachesTheFile) {
  const char* kPath = "std_stream_close.txt";
  systest::WriteFileBytes(kPath, "");
  {
    systest::ScopedStdErrorToFile redirect(kPath);
    io::StdStream* stream = io::StdStream::StdError();
    EXPECT_EQ(stream->Write("kept", 4), 4);
    stream->Close();
    stream->Close();  // closing again does nothing
    stream->Write("lost", 4);
  }
  EXPECT_EQ(systest::ReadFileBytes(kPath), "kept");
  std::remove(kPath);
}

TEST_F(StdStreamTest, MissingStandardErrorWritesNothing) {
  systest::ScopedNoStdError noStdError;
  io::StdStream* stream = io::StdStream::StdError();
  EXPECT_EQ(stream->Write("lost", 4), 0);
  char buffer[4];
  EXPECT_EQ(stream->Read(buffer, 4), 0);
  EXPECT_EQ(stream->GetHandle(), io::kInvalidHandle);
  stream->Close();  // nothing to close
  LogError("nobody hears this");
  LogFatal("nor this");
}

TEST_F(StdStreamTest, BadBuffersAreRefused) {
  io::StdStream* stream = io::StdStream::StdError();
  EXPECT_THROW(stream->Write(nullptr, 3), base::OXNullPtr);
  EXPECT_THROW(stream->Write("abc", -1), base::OXIllegalArgument);
}

}  // namespace
}  // namespace oxcore::util
