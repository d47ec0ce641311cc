// The process-wide log: one line per message on standard error, prefixed with the local time and
// the level ("%04d-%02d-%02d %02d:%02d:%02d:%03d : %-5s "), UTF-8, ending in CR LF, written with
// one channel write. A message above the log's level costs one comparison.
//
// Logging never fails its caller: a line that cannot be composed (memory) or written (standard
// error closed, full or broken) is dropped and counted (StdStreamLog::DroppedLines).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "oxcore/base/object.h"
#include "oxcore/base/spin_lock.h"

namespace oxcore {
namespace io {
class IOXChannel;
}

namespace util {

enum LogLevel : int32_t {
  kLogOff = -1,
  kLogFatal = 0,
  kLogError = 1,
  kLogWarn = 2,
  kLogInfo = 3,
  kLogDebug = 4,
  kLogTrace = 5,
  kLogAll = 6,
};

// "OFF", "FATAL", ... "ALL"; the empty text for any other number.
const char* LevelName(int32_t level) noexcept;

class IOXLog : public IOXType {
 public:
  virtual int32_t GetLevel() const = 0;                                         // slot 5
  virtual void SetLevel(int32_t level) = 0;                                     // slot 6
  virtual void Log(int32_t level, const IOXType* object) = 0;                   // slot 7
  virtual void LogV(int32_t level, const char* format, va_list arguments) = 0;  // slot 8
};

}  // namespace util

namespace impl {

class AbstractLog : public util::IOXLog {
 public:
  // "<%& %#p> { level = %s }"
  void Describe(data::IOXStringAppender& out) const override;
  int32_t GetLevel() const override { return level_.load(std::memory_order_relaxed); }
  void SetLevel(int32_t level) override { level_.store(level, std::memory_order_relaxed); }

 protected:
  AbstractLog() noexcept = default;

 private:
  // Any thread may change the level while others log; a change is seen by their later lines.
  std::atomic<int32_t> level_{util::kLogInfo};
};

}  // namespace impl

namespace util {

// A function returning the local time, for tests that need a fixed clock; null restores the
// system clock.
struct LocalTime {
  int32_t year, month, day, hour, minute, second, millisecond;
};
using LocalTimeSource = LocalTime (*)();

class StdStreamLog final : public impl::AbstractLog {
 public:
  // The process log (borrowed; immortal), writing to standard error: it is made beside the
  // standard stream (io/std_stream.cpp), which gives it that channel as its default.
  static StdStreamLog* Instance();

  void Log(int32_t level, const IOXType* object) override;
  void LogV(int32_t level, const char* format, va_list arguments) override;

  // Writes to `channel` instead of the default channel (retained); null restores the default.
  // Safe while other threads log: a line being written keeps the channel it took, and the
  // channel replaced here is released once no line uses it any more.
  void SetChannel(io::IOXChannel* channel);
  static void SetTimeSource(LocalTimeSource source) noexcept;

  // Lines dropped so far because composing or writing them failed.
  uint64_t DroppedLines() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  template <class T>
  friend class base::Immortal;
  // `defaultChannel` is borrowed: its owner keeps it as long as the log (both are immortal).
  explicit StdStreamLog(io::IOXChannel* defaultChannel) noexcept;
  ~StdStreamLog() override;

  // The channel, retained for the caller's one line.
  io::IOXChannel* TakeChannel() const noexcept;

  mutable base::SpinLock channelLock_;  // guards `channel_` for the moment of a read or a swap
  io::IOXChannel* const default_;
  Ref<io::IOXChannel> channel_;
  // `channel_` as a line first reads it, without the lock: a line that finds the default channel
  // (immortal) writes to it as it is, any other takes it under the lock.
  std::atomic<io::IOXChannel*> current_;
  std::atomic<uint64_t> dropped_{0};
};

// Whether the process log writes messages of `level` now: a caller checks it before it builds
// the arguments of a line that would be dropped.
bool IsLogging(int32_t level) noexcept;

void LogFatal(const char* format, ...);
void LogError(const char* format, ...);
void LogMessage(int32_t level, const char* format, ...);
void LogTo(IOXLog* log, int32_t level, const char* format, ...);

// The system's local time (GetLocalTime, or localtime_r with the clock's milliseconds).
LocalTime CurrentLocalTime() noexcept;

}  // namespace util
}  // namespace oxcore
