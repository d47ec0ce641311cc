#include "oxcore/util/log.h"

#include <atomic>
#include <cstdarg>
#include <utility>

#include "oxcore/base/exception.h"
#include "oxcore/data/string_appender.h"
#include "oxcore/impl/builders.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/channel.h"

namespace oxcore {

namespace util {

const char* LevelName(int32_t level) noexcept {
  static const char* const kNames[] = {"OFF",  "FATAL", "ERROR", "WARN",
                                       "INFO", "DEBUG", "TRACE", "ALL"};
  if (level < kLogOff || level > kLogAll) return "";
  return kNames[level - kLogOff];
}

}  // namespace util

namespace impl {

void AbstractLog::Describe(data::IOXStringAppender& out) const {
  IOXType::Describe(out);
  out.AppendFormat(" { level = %s }", util::LevelName(GetLevel()));
}

}  // namespace impl

namespace util {

namespace {

std::atomic<LocalTimeSource> gTimeSource{nullptr};

// Filled on first use; the log is immortal, so the pointer never goes stale.
std::atomic<StdStreamLog*> gProcessLog{nullptr};

StdStreamLog* ProcessLog() {
  StdStreamLog* log = gProcessLog.load(std::memory_order_acquire);
  if (log == nullptr) {
    log = StdStreamLog::Instance();
    gProcessLog.store(log, std::memory_order_release);
  }
  return log;
}

// The body of every variadic logging function: LogV with the caller's arguments, which it ends
// on every way out (`arguments` has been started by the caller).
void LogStarted(IOXLog* log, int32_t level, const char* format, va_list& arguments) {
  try {
    log->LogV(level, format, arguments);
  } catch (...) {
    va_end(arguments);
    throw;
  }
  va_end(arguments);
}

void LogFormatted(IOXLog* log, int32_t level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogStarted(log, level, format, arguments);
}

// Writes `value` as `width` decimal digits ending just before `end`.
void PutDigits(char* end, int32_t value, int width) noexcept {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The prefix "%04d-%02d-%02d %02d:%02d:%02d:%03d : %-5s " of a line. Fields within their widths
// (every real clock reading) are written directly, byte for byte what the format engine writes
// for them; any other value goes through the engine.
void AppendPrefix(impl::UTF8Builder& line, const LocalTime& time, int32_t level) {
  const char* name = LevelName(level);
  const auto within = [](int32_t value, int32_t limit) { return value >= 0 && value < limit; };
  if (!within(time.year, 10000) || !within(time.month, 100) || !within(time.day, 100) ||
      !within(time.hour, 100) || !within(time.minute, 100) || !within(time.second, 100) ||
      !within(time.millisecond, 1000)) {
    impl::AppendFormat(line, "%04d-%02d-%02d %02d:%02d:%02d:%03d : %-5s ", time.year, time.month,
                       time.day, time.hour, time.minute, time.second, time.millisecond, name);
    return;
  }
  char text[] = "0000-00-00 00:00:00:000 :       ";
  PutDigits(text + 4, time.year, 4);
  PutDigits(text + 7, time.month, 2);
  PutDigits(text + 10, time.day, 2);
  PutDigits(text + 13, time.hour, 2);
  PutDigits(text + 16, time.minute, 2);
  PutDigits(text + 19, time.second, 2);
  PutDigits(text + 23, time.millisecond, 3);
  // Level names are at most five characters, so `%-5s` pads every one of them to five.
  for (int i = 0; name[i] != '\0'; ++i) text[26 + i] = name[i];
  line.AppendASCII(text, static_cast<int32_t>(sizeof(text) - 1));
}

}  // namespace

StdStreamLog::StdStreamLog(io::IOXChannel* defaultChannel) noexcept
    : default_(defaultChannel), channel_(defaultChannel), current_(defaultChannel) {}

StdStreamLog::~StdStreamLog() = default;

io::IOXChannel* StdStreamLog::TakeChannel() const noexcept {
  base::SpinLockGuard guard(channelLock_);
  return Retain(channel_.get());
}

void StdStreamLog::SetChannel(io::IOXChannel* channel) {
  Ref<io::IOXChannel> swapped(channel != nullptr ? channel : default_);
  {
    base::SpinLockGuard guard(channelLock_);
    std::swap(channel_, swapped);  // no release under the lock, and nothing autoreleased
    current_.store(channel_.get(), std::memory_order_release);
  }
}  // the previous channel goes with `swapped`, or with the last line still writing to it

void StdStreamLog::SetTimeSource(LocalTimeSource source) noexcept {
  gTimeSource.store(source, std::memory_order_release);
}

void StdStreamLog::Log(int32_t level, const IOXType* object) {
  if (level > AbstractLog::GetLevel()) return;
  LogFormatted(this, level, "%@", object);
}

void StdStreamLog::LogV(int32_t level, const char* format, va_list arguments) {
  // A message above the level costs this one comparison and nothing else.
  if (level > AbstractLog::GetLevel()) return;

  LocalTimeSource source = gTimeSource.load(std::memory_order_acquire);
  const LocalTime time = source != nullptr ? source() : CurrentLocalTime();

  // The whole line is composed here, on this thread's stack (on the heap only past 1023 bytes),
  // and leaves in one write, so concurrent writers never interleave inside a line. A failure on
  // the way drops the line: a log that cannot be written must not stop the work it reports on.
  try {
    impl::UTF8BuilderT<1023> line;
    AppendPrefix(line, time, level);
    impl::AppendFormatV(line, format, arguments);
    line.AppendASCII("\r\n", 2);  // what the engine writes for the format "\n"
    line.Terminate();
    // The default channel lives as long as the process: a line writes to it without counting it
    // or taking the lock, so threads logging at once share no memory they write. Any other
    // channel is held for the line (TakeChannel).
    io::IOXChannel* channel = current_.load(std::memory_order_acquire);
    if (channel == default_) {
      channel->Write(line.Data(), line.Count());
      channel->Flush();
    } else {
      const Ref<io::IOXChannel> held = Ref<io::IOXChannel>::Adopt(TakeChannel());
      held->Write(line.Data(), line.Count());
      held->Flush();
    }
  } catch (...) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

bool IsLogging(int32_t level) noexcept {
  try {
    return level <= ProcessLog()->GetLevel();
  } catch (...) {
    return false;  // the log cannot be built: nothing would be written
  }
}

void LogFatal(const char* format, ...) {
  StdStreamLog* log = ProcessLog();
  if (kLogFatal > log->GetLevel()) return;
  va_list arguments;
  va_start(arguments, format);
  LogStarted(log, kLogFatal, format, arguments);
}

void LogError(const char* format, ...) {
  StdStreamLog* log = ProcessLog();
  if (kLogError > log->GetLevel()) return;
  va_list arguments;
  va_start(arguments, format);
  LogStarted(log, kLogError, format, arguments);
}

void LogMessage(int32_t level, const char* format, ...) {
  StdStreamLog* log = ProcessLog();
  if (level > log->GetLevel()) return;
  va_list arguments;
  va_start(arguments, format);
  LogStarted(log, level, format, arguments);
}

void LogTo(IOXLog* log, int32_t level, const char* format, ...) {
  if (log == nullptr) base::ThrowNullPtr();
  va_list arguments;
  va_start(arguments, format);
  LogStarted(log, level, format, arguments);
}

}  // namespace util
}  // namespace oxcore
