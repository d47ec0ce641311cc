#include "tests/support/runtime_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/thread/tls.h"
#include "oxcore/util/log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define OXCORE_RTTEST_LSAN 1
#endif

namespace oxcore::rttest {

Counted::~Counted() {
  if (journal_ != nullptr) journal_->push_back(id_);
  if (onDestroy) onDestroy();
}

Counted* NewCounted(int id, std::vector<int>* journal) { return new Counted(id, journal); }

int32_t RecordingChannel::Write(const void* buffer, int32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.append(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
  return count;
}

std::string RecordingChannel::Text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

namespace {

util::LocalTime FixedTime() { return util::LocalTime{2001, 2, 3, 4, 5, 6, 7}; }

}  // namespace

LogCapture::LogCapture() : channel_(new RecordingChannel()) {
  util::StdStreamLog::SetTimeSource(&FixedTime);
  util::StdStreamLog::Instance()->SetChannel(channel_);
}

LogCapture::~LogCapture() {
  util::StdStreamLog::Instance()->SetChannel(nullptr);
  util::StdStreamLog::SetTimeSource(nullptr);
  Release(channel_);
}

std::string LogCapture::Text() const { return channel_->Text(); }

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  const std::string text = Text();
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
}

std::string LogCapture::Prefix(const char* level) {
  char padded[16];
  std::snprintf(padded, sizeof padded, "%-5s ", level);
  return std::string(kLinePrefix) + padded;
}

std::string TextOf(const data::IOXString* string) {
  std::string text;
  const int32_t length = string->Length();
  for (int32_t i = 0; i < length; ++i) text.push_back(static_cast<char>(string->CharAt(i)));
  return text;
}

namespace {

std::string TextOf(const impl::UTF16Builder& builder) {
  std::string text;
  for (int32_t i = 0; i < builder.Count(); ++i)
    text.push_back(static_cast<char>(builder.Data()[i]));
  return text;
}

}  // namespace

std::string DescriptionOf(const IOXType* object) {
  impl::UTF16BuilderT<255> builder;
  object->Describe(builder);
  return TextOf(builder);
}

std::string ClassNameOf(const std::type_info& type) {
  impl::UTF16BuilderT<255> builder;
  base::AppendClassName(type, builder);
  return TextOf(builder);
}

std::string PointerText(const char* format, const void* pointer) {
  char text[64];
  std::snprintf(text, sizeof text, format, pointer);
  return text;
}

std::string TraceLineText(int number, const void* address) {
  const char* format = "%4d %#p";  // through a variable: '#' with 'p' is the C library's own
  char text[64];
  std::snprintf(text, sizeof text, format, number, address);
  return text;
}

std::thread StartFreshThread(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    try {
      body();
    } catch (const base::IOXException& exception) {
      ADD_FAILURE() << "fresh thread threw " << typeid(exception).name() << ": "
                    << (exception.Message() != nullptr ? TextOf(exception.Message()) : "(null)");
    } catch (const std::exception& exception) {
      ADD_FAILURE() << "fresh thread threw " << typeid(exception).name();
    } catch (...) {
      ADD_FAILURE() << "fresh thread threw";
    }
#if defined(OXCORE_RTTEST_LSAN)
    thread::TLS::ThreadState* state = thread::TLS::Current();
    __lsan_ignore_object(state);
    if (state->pool != nullptr)
      __lsan_ignore_object(static_cast<base::AutoReleasePool*>(state->pool));
#endif
  });
}

void RunOnFreshThread(const std::function<void()>& body) { StartFreshThread(body).join(); }

}  // namespace oxcore::rttest
