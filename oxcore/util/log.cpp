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

}  // namespace

StdStreamLog::StdStreamLog(io::IOXChannel* defaultChannel) noexcept
    : default_(defaultChannel), channel_(defaultChannel) {}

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
    impl::AppendFormat(line, "%04d-%02d-%02d %02d:%02d:%02d:%03d : %-5s ", time.year, time.month,
                       time.day, time.hour, time.minute, time.second, time.millisecond,
                       LevelName(level));
    impl::AppendFormatV(line, format, arguments);
    impl::AppendFormat(line, "\n");  // the engine writes CR LF
    line.Terminate();
    const Ref<io::IOXChannel> channel = Ref<io::IOXChannel>::Adopt(TakeChannel());
    channel->Write(line.Data(), line.Count());
    channel->Flush();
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
