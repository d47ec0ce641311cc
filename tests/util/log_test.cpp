// The process log: line format, level filter, one write per line, channels that change or fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxcore/base/allocators.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"
#include "oxcore/data/number.h"
#include "oxcore/io/std_stream.h"
#include "oxcore/util/log.h"
#include "tests/support/sys_support.h"

namespace oxcore::util {
namespace {

using systest::CaptureChannel;

// Atomic: the threads of the concurrent-lines test read the clock too.
std::atomic<int> gClockReads{0};

// Counts each call, so a test can prove that a dropped message never reads the clock. Month, day,
// hour, second and millisecond are short values, so a missing zero pad would show.
LocalTime FixedTime() {
  ++gClockReads;
  return LocalTime{2017, 3, 5, 14, 3, 7, 45};
}

// What the log makes of FixedTime: 45 milliseconds become "045". The text is 26 characters long;
// sizeof also counts the terminator, hence the "- 1" where lengths are computed.
constexpr char kPrefix[] = "2017-03-05 14:03:07:045 : ";

// The log is one object for the whole process, so whatever a test changes in it outlives the test.
// SetUp therefore saves the level and installs a capture channel and a fixed clock, and TearDown
// puts the level back and removes the other two.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = StdStreamLog::Instance();
    savedLevel_ = log_->GetLevel();
    log_->SetLevel(kLogInfo);
    capture_ = new CaptureChannel;
    log_->SetChannel(capture_);
    StdStreamLog::SetTimeSource(FixedTime);
    gClockReads = 0;
  }
  void TearDown() override {
    StdStreamLog::SetTimeSource(nullptr);
    // The log lets go of the channel before the fixture gives up its own reference, the one that
    // came from new in SetUp.
    log_->SetChannel(nullptr);
    log_->SetLevel(savedLevel_);
    Release(capture_);
  }

  const std::vector<std::string>& Writes() const { return capture_->writes; }

  // Takes the autoreleased values the tests create. As a member it exists before SetUp runs and
  // drains only after TearDown.
  base::AutoReleaseScope pool_;
  StdStreamLog* log_ = nullptr;
  CaptureChannel* capture_ = nullptr;
  int32_t savedLevel_ = kLogInfo;
};

TEST(LevelName, NamesTheScaleAndNothingElse) {
  struct Case {
    int32_t level;
    const char* name;
  };
  // Levels -1 to 6 have names. Anything outside, out to both ends of int32_t, must give an empty
  // string and not null, which EXPECT_STREQ would tell apart.
  const Case kCases[] = {{-2, ""},    {-1, "OFF"}, {0, "FATAL"},    {1, "ERROR"},
                         {2, "WARN"}, {3, "INFO"}, {4, "DEBUG"},    {5, "TRACE"},
                         {6, "ALL"},  {7, ""},     {INT32_MIN, ""}, {INT32_MAX, ""}};
  for (const Case& c : kCases) EXPECT_STREQ(LevelName(c.level), c.name) << "level " << c.level;
}

TEST_F(LogTest, LineIsTimeLevelMessageAndCrLf) {
  LogTo(log_, kLogWarn, "x");
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0], std::string(kPrefix) + "WARN  x\r\n");
  // Flushed once, after the write.
  EXPECT_EQ(capture_->flushesBeforeWrite[0], 0);
  EXPECT_EQ(capture_->flushes, 1);
}

// The clock of the prefix test below.
LocalTime gPrefixTime{};
// A time source takes no arguments, so the test passes each time through the global. A plain
// variable is enough because that test logs from one thread only.
LocalTime PrefixTime() { return gPrefixTime; }

TEST_F(LogTest, PrefixIsWhatTheFormatGivesForAnyFields) {
  // Fields at the edges of their widths and beyond them (a time source may return anything).
  const LocalTime kTimes[] = {
      {2017, 3, 5, 14, 3, 7, 45},       {0, 0, 0, 0, 0, 0, 0},
      {9999, 12, 31, 23, 59, 59, 999},  {999, 1, 1, 9, 9, 9, 9},
      {10000, 10, 10, 10, 10, 10, 100}, {-1, -2, -3, -4, -5, -6, -7},
      {2027, 100, 1, 1, 1, 1, 1000},    {INT32_MAX, INT32_MIN, 1, 1, 1, 60, 1}};
  // Level 7 has no name, so its column must come out as five blanks.
  const int32_t kLevels[] = {kLogFatal, kLogError, kLogWarn, kLogInfo, kLogDebug, kLogTrace, 7};
  // A message at level 7 passes only if the log's level is at least 7; kLogAll alone would drop
  // it.
  log_->SetLevel(kLogAll + 1);
  StdStreamLog::SetTimeSource(PrefixTime);
  for (const LocalTime& time : kTimes) {
    for (int32_t level : kLevels) {
      gPrefixTime = time;
      capture_->writes.clear();
      LogTo(log_, level, "m");
      char expected[160];
      // snprintf serves as the reference. Its widths are minimums, not limits: year 10000 keeps
      // all five digits, and year -1 becomes "-001". The log's own prefix must agree in those
      // cases too.
      std::snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d:%02d:%02d:%03d : %-5s m\r\n",
                    time.year, time.month, time.day, time.hour, time.minute, time.second,
                    time.millisecond, LevelName(level));
      // An ASSERT, because the next line indexes element 0 and must not run on an empty vector.
      ASSERT_EQ(Writes().size(), 1u);
      EXPECT_EQ(Writes()[0], expected) << "level " << level;
    }
  }
}

// A line feed inside the message is widened to CR LF, and the line's own CR LF is added at the
// end. The second row gets no prefix, and both rows go out in a single write.
TEST_F(LogTest, LineEndsOfTheMessageBecomeCrLf) {
  LogTo(log_, kLogError, "a %d\nb %s", 1, "two");
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0], std::string(kPrefix) + "ERROR a 1\r\nb two\r\n");
}

TEST_F(LogTest, RealClockFillsThePrefix) {
  // A null time source brings back the real clock.
  StdStreamLog::SetTimeSource(nullptr);
  LogTo(log_, kLogInfo, "clock");
  ASSERT_EQ(Writes().size(), 1u);
  const std::string& line = Writes()[0];
  int year, month, day, hour, minute, second, millisecond;
  char level[8] = {};
  ASSERT_EQ(std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d:%3d : %5s", &year, &month, &day,
                        &hour, &minute, &second, &millisecond, level),
            8)
      << line;
  // FixedTime reports 2017, so this also fails if the fixed clock were still in place.
  EXPECT_GE(year, 2020);
  EXPECT_TRUE(month >= 1 && month <= 12) << line;
  EXPECT_TRUE(day >= 1 && day <= 31) << line;
  EXPECT_TRUE(hour >= 0 && hour <= 23) << line;
  EXPECT_TRUE(millisecond >= 0 && millisecond <= 999) << line;
  EXPECT_STREQ(level, "INFO");
  // Date, blank and time take 10 + 1 + 12 = 23 characters, so the text from index 23 on no longer
  // depends on the clock.
  EXPECT_EQ(line.substr(23), " : INFO  clock\r\n");
}

TEST_F(LogTest, LevelFilterDropsMoreDetailedMessages) {
  struct Case {
    int32_t logLevel;
    int32_t messageLevel;
    bool written;
  };
  // A message is written when its level number is not above the log's. With the log at kLogInfo
  // (3), debug (4) is dropped and fatal (0) is written; kLogOff (-1) drops even fatal. The pair
  // 100 and 99 shows that levels beyond the named ones are compared as they are, not clamped.
  const Case kCases[] = {
      {kLogInfo, kLogDebug, false},  {kLogInfo, kLogInfo, true},  {kLogInfo, kLogFatal, true},
      {kLogInfo, kLogTrace, false},  {kLogOff, kLogFatal, false}, {kLogFatal, kLogFatal, true},
      {kLogFatal, kLogError, false}, {kLogAll, kLogTrace, true},  {100, 99, true},
      {kLogAll, 7, false},
  };
  for (const Case& c : kCases) {
    log_->SetLevel(c.logLevel);
    EXPECT_EQ(log_->GetLevel(), c.logLevel);
    capture_->writes.clear();
    LogTo(log_, c.messageLevel, "m");
    EXPECT_EQ(Writes().size(), c.written ? 1u : 0u)
        << "log level " << c.logLevel << ", message level " << c.messageLevel;
  }
}

TEST_F(LogTest, FilteredMessageCostsNothing) {
  // Taken just before the calls, so the comparison below covers only what the two filtered
  // messages did.
  const uint64_t allocations = base::HeapAllocationCount();
  // A format the engine would refuse: it is never looked at.
  LogTo(log_, kLogDebug, "%*d", 3, 4);
  LogMessage(kLogTrace, "%*d", 3, 4);
  EXPECT_EQ(gClockReads, 0);
  EXPECT_EQ(base::HeapAllocationCount(), allocations);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(LogTest, ShortLineNeedsNoHeap) {
  // Built before the allocation count is read, so that only the logging call lies between the two
  // readings.
  const std::string text(900, 'q');
  const uint64_t allocations = base::HeapAllocationCount();
  LogTo(log_, kLogInfo, "%s", text.c_str());
  EXPECT_EQ(base::HeapAllocationCount(), allocations);
  ASSERT_EQ(Writes().size(), 1u);
  // 26 for the prefix, 6 for the padded level name and its blank, 900 for the text and 2 for CR
  // LF: 934 bytes.
  EXPECT_EQ(Writes()[0].size(), sizeof(kPrefix) - 1 + 6 + 900 + 2);
}

TEST_F(LogTest, UnknownLevelHasBlankName) {
  log_->SetLevel(kLogAll + 1);
  LogTo(log_, 7, "seven");
  ASSERT_EQ(Writes().size(), 1u);
  // Five blanks stand for the empty name and the sixth is the usual separator.
  EXPECT_EQ(Writes()[0], std::string(kPrefix) + "      seven\r\n");
}

TEST_F(LogTest, LongLineIsWrittenWholeInOneWrite) {
  const std::string text(3000, 'z');
  // The bar after the long argument shows that formatting went on to the end of the format and the
  // tail was not cut off.
  LogTo(log_, kLogInfo, "%s|", text.c_str());
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0], std::string(kPrefix) + "INFO  " + text + "|\r\n");
}

TEST_F(LogTest, TextIsUtf8) {
  // The UTF-16 argument must arrive as UTF-8: U+00E9 takes two bytes, C3 A9, and U+20AC three, E2
  // 82 AC.
  LogTo(log_, kLogInfo, "%S", u"\u00e9\u20ac");
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0], std::string(kPrefix) + "INFO  \xC3\xA9\xE2\x82\xAC\r\n");
}

TEST_F(LogTest, LogOfAnObjectWritesItsDescription) {
  const uint8_t kBytes[] = {5};
  // Autoreleased into the fixture's pool, so the test must not release it.
  data::Data* value = data::NewData(kAutoRelease, kBytes, 1);
  log_->Log(kLogError, value);
  log_->Log(kLogDebug, value);  // above the level
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0], std::string(kPrefix) + "ERROR " + systest::DescriptionOf(value) + "\r\n");
}

TEST_F(LogTest, LogOfANumberWritesItsValue) {
  log_->Log(kLogError, data::NewInt(kAutoRelease, 5));
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0], std::string(kPrefix) + "ERROR 5\r\n");
}

// Collects whole writes from several threads.
class LockedCapture final : public io::IOXChannel {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    // Several threads may call this at once, and emplace_back on a shared vector needs the lock.
    std::lock_guard<std::mutex> hold(lock);
    writes.emplace_back(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    return count;
  }
  void Flush() override {}
  void Close() override {}
  io::Handle GetHandle() const override { return io::kInvalidHandle; }

  std::mutex lock;
  std::vector<std::string> writes;
};

TEST_F(LogTest, ThreadsWriteWholeLines) {
  auto* channel = new LockedCapture;
  log_->SetChannel(channel);
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable moves on while the thread
    // runs.
    threads.emplace_back([this, t] {
      // No pool here: nothing on this path is autoreleased (a stray autorelease would log a
      // no-pool line and break the count below), and a pool would give the thread a record.
      // Past the inline buffer, so each line also takes the heap path.
      const std::string body(1500, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) LogTo(log_, kLogInfo, "%d %s", t, body.c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();
  // After the joins nobody writes any more, so the vector can be read without the lock. The test
  // still holds its own reference, which keeps the channel alive until the Release at the end.
  log_->SetChannel(capture_);
  ASSERT_EQ(channel->writes.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : channel->writes) {
    // Makes sure the line is long enough for the index below, 26 + 6 = 32.
    ASSERT_GT(line.size(), sizeof(kPrefix) + 8);
    // The message starts with the thread number. Reading it as a single character works only while
    // kThreads is at most 10.
    const int t = line[sizeof(kPrefix) - 1 + 6] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 40);
    // Rebuilds the entire line from that number, so a piece of another thread's line anywhere in
    // it would show. The order of lines between threads is left open.
    EXPECT_EQ(line, std::string(kPrefix) + "INFO  " + std::to_string(t) + " " +
                        std::string(1500, static_cast<char>('a' + t)) + "\r\n");
  }
  Release(channel);
}

// Counts the lines written to every channel of its kind, and marks a write to one that has been
// destroyed.
class CountingChannel final : public io::IOXChannel {
 public:
  static constexpr uint32_t kAlive = 0x600DC0DE;
  // Static, because the totals are read after the channels that counted them are gone.
  static std::atomic<int> lines;
  static std::atomic<int> strayWrites;

  ~CountingChannel() override { alive_ = 0; }
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t count) override {
    if (alive_ != kAlive) ++strayWrites;
    ++lines;
    return count;
  }
  void Flush() override {}
  void Close() override {}
  io::Handle GetHandle() const override { return io::kInvalidHandle; }

 private:
  // Volatile, so that the compiler keeps the destructor's store; a write to an object about to end
  // could otherwise be removed as dead.
  volatile uint32_t alive_ = kAlive;
};

std::atomic<int> CountingChannel::lines{0};
std::atomic<int> CountingChannel::strayWrites{0};

TEST_F(LogTest, ChannelChangesWhileThreadsLog) {
  // Each channel set here is released by the test at once, so the log holds its only reference,
  // and the next SetChannel releases it while other threads may be writing lines to it: those
  // lines must reach it whole, and it must live until the last of them has left.
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  constexpr int kChanges = 500;
  CountingChannel::lines = 0;
  CountingChannel::strayWrites = 0;
  auto* first = new CountingChannel;
  log_->SetChannel(first);
  Release(first);
  // Starts at the full thread count, before any thread runs, so the loop below cannot see zero too
  // early.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, &running] {
      // No pool: nothing on this path is autoreleased.
      for (int i = 0; i < kLines; ++i) LogTo(log_, kLogInfo, "line %d", i);
      --running;
    });
  }
  // Makes at least kChanges swaps and goes on until the last thread has finished, so channels keep
  // changing for as long as lines are being logged.
  for (int i = 0; i < kChanges || running.load() > 0; ++i) {
    auto* next = new CountingChannel;
    log_->SetChannel(next);
    Release(next);
  }
  for (std::thread& thread : threads) thread.join();
  log_->SetChannel(capture_);  // releases the last counting channel
  // 4 threads with 2000 lines each give 8000; a line lost or written twice during a swap would
  // change the sum.
  EXPECT_EQ(CountingChannel::lines.load(), kThreads * kLines);
  EXPECT_EQ(CountingChannel::strayWrites.load(), 0);
}

// Fails the calls it is told to, as a full, closed or broken standard error would.
class FailingChannel final : public io::IOXChannel {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t count) override {
    if (failWrite) base::ThrowIllegalState("write failed");
    return count;
  }
  void Flush() override {
    if (failFlush) base::ThrowIllegalState("flush failed");
  }
  void Close() override {}
  io::Handle GetHandle() const override { return io::kInvalidHandle; }

  // The test flips these flags between calls, so one channel serves all the cases.
  bool failWrite = false;
  bool failFlush = false;
};

TEST_F(LogTest, LinesThatCannotBeWrittenAreDroppedAndCounted) {
  auto* channel = new FailingChannel;
  log_->SetChannel(channel);
  struct Case {
    const char* name;
    bool failWrite;
    bool failFlush;
    // Dropped lines expected for each logged line. A failed flush counts like a failed write,
    // although Write had accepted the text.
    uint64_t dropped;
  };
  const Case cases[] = {{"write fails", true, false, 1},
                        {"flush fails", false, true, 1},
                        {"both work", false, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel->failWrite = c.failWrite;
    channel->failFlush = c.failFlush;
    // The counter belongs to the process-wide log and may already be above zero, so only the
    // difference is compared.
    const uint64_t before = log_->DroppedLines();
    // The channel's exception must stay inside the log: a caller that logs an error should not
    // have to handle a second one.
    EXPECT_NO_THROW(LogTo(log_, kLogError, "line %d", 1));
    EXPECT_NO_THROW(LogError("and %s", "another"));
    // Each case logs two lines, one through LogTo and one through LogError, so a failing channel
    // adds 2 and a working one 0.
    EXPECT_EQ(log_->DroppedLines() - before, 2 * c.dropped);
  }
  // Lines above the level are not written, so they are not dropped either.
  channel->failWrite = true;
  const uint64_t before = log_->DroppedLines();
  LogTo(log_, kLogDebug, "filtered");
  EXPECT_EQ(log_->DroppedLines(), before);
  log_->SetChannel(capture_);
  Release(channel);
}

TEST_F(LogTest, ProcessLogFunctionsUseTheirLevels) {
  LogFatal("fatal %d", 0);
  LogError("error %d", 1);
  LogMessage(kLogWarn, "warn %d", 2);
  LogMessage(kLogDebug, "debug %d", 4);
  // Four calls but three writes: the debug message lies above the fixture's kLogInfo.
  ASSERT_EQ(Writes().size(), 3u);
  EXPECT_EQ(Writes()[0], std::string(kPrefix) + "FATAL fatal 0\r\n");
  EXPECT_EQ(Writes()[1], std::string(kPrefix) + "ERROR error 1\r\n");
  EXPECT_EQ(Writes()[2], std::string(kPrefix) + "WARN  warn 2\r\n");
  // A null log is refused with an exception, unlike a channel failure, which is swallowed and
  // counted.
  EXPECT_THROW(LogTo(nullptr, kLogError, "x"), base::OXNullPtr);
}

TEST_F(LogTest, DescriptionNamesTheLevel) {
  EXPECT_EQ(systest::DescriptionOf(log_),
            systest::DefaultDescriptionOf(log_) + " { level = INFO }");
  // SetLevel accepts a level without a name; the description then has nothing between the two
  // blanks.
  log_->SetLevel(42);
  EXPECT_EQ(systest::DescriptionOf(log_), systest::DefaultDescriptionOf(log_) + " { level =  }");
  // rfind with position 0 can match only at the start, so this checks a prefix without searching
  // the rest, whose content may vary.
  EXPECT_EQ(systest::DefaultDescriptionOf(log_).rfind("<oxcore::util::StdStreamLog ", 0), 0u);
}

// Both process objects are shared and immortal, and asking again gives the same pointer. That is
// why the fixture can keep log_ as a plain pointer and never release it.
TEST_F(LogTest, ProcessObjectsAreImmortal) {
  EXPECT_TRUE(log_->IsImmortal());
  EXPECT_EQ(StdStreamLog::Instance(), log_);
  io::StdStream* stream = io::StdStream::StdError();
  EXPECT_TRUE(stream->IsImmortal());
  EXPECT_EQ(stream->Number(), -12);
  EXPECT_EQ(io::StdStream::StdError(), stream);
}

}  // namespace
}  // namespace oxcore::util
