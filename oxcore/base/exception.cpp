#include "oxcore/base/exception.h"

#include <cstdarg>
#include <utility>

#include "oxcore/base/exception_internal.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/impl/format.h"
#include "oxcore/util/log.h"
#include "oxcore/util/stack_trace.h"

namespace oxcore::base {

namespace {

data::IOXString* CopyOf(data::IOXString* message) {
  return message == nullptr ? nullptr : static_cast<data::IOXString*>(message->Copy());
}

template <class E>
[[noreturn]] void ThrowMessage(data::IOXString* message) {
  E exception(message);
  throw exception;
}

}  // namespace

// Not inlined, so that the trace taken here always starts in the code that made the exception.
__attribute__((noinline)) OXException::OXException(data::IOXString* message)
    : message_(CopyOf(message)), trace_(util::BackTrace::Capture(0)) {}

OXException::OXException(const OXException& other)
    : IOXException(other), message_(CopyOf(other.message_)), trace_(Retain(other.trace_)) {}

// Copy and swap: the copy's destructor releases what this held, so the fields are released in
// one place.
OXException& OXException::operator=(const OXException& other) {
  if (this != &other) {
    OXException copy(other);
    std::swap(message_, copy.message_);
    std::swap(trace_, copy.trace_);
  }
  return *this;
}

OXException::~OXException() {
  Release(trace_);
  Release(message_);
}

data::IOXString* OXException::Message() const { return message_; }

util::IOXStackTrace* OXException::Trace() const { return trace_; }

void OXException::Log(int32_t level) const {
  const util::IOXStackTrace* trace = Trace();
  const data::IOXString* message = Message();
  if (trace != nullptr) {
    util::LogMessage(level, "%&: %@\nTrace: %@", static_cast<const void*>(this),
                     static_cast<const void*>(message), static_cast<const void*>(trace));
  } else {
    util::LogMessage(level, "%&: %@", static_cast<const void*>(this),
                     static_cast<const void*>(message));
  }
}

OXCORE_DEFINE_FORMATTED_THROW(ThrowException, OXException)
OXCORE_DEFINE_FORMATTED_THROW(ThrowIllegalArgument, OXIllegalArgument)
OXCORE_DEFINE_FORMATTED_THROW(ThrowIllegalState, OXIllegalState)
OXCORE_DEFINE_FORMATTED_THROW(ThrowUnsupportedOperation, OXUnsupportedOperation)
OXCORE_DEFINE_FORMATTED_THROW(ThrowOutOfRange, OXOutOfRange)

void ThrowException(data::IOXString* message) { ThrowMessage<OXException>(message); }

void ThrowIndexOutOfBounds(int32_t index, int32_t start, int32_t count) {
  data::UTF16String* message = data::Format(
      "Index out of bounds %d  [%d:%d]", index, start,
      static_cast<int32_t>(static_cast<uint32_t>(start) + static_cast<uint32_t>(count)));
  OXOutOfRange exception(message);
  Release(message);
  throw exception;
}

void ThrowIndexOutOfBounds(int32_t index, int32_t size) { ThrowIndexOutOfBounds(index, 0, size); }

void ThrowRangeOutOfBounds(uint32_t start, uint32_t length, int32_t size) {
  uint32_t reported = start >= static_cast<uint32_t>(size) ? start : start + length;
  ThrowIndexOutOfBounds(static_cast<int32_t>(reported), 0, size);
}

void ThrowNullPtr() { ThrowMessage<OXNullPtr>(data::EmptyString()); }

void ThrowOutOfMemory() { ThrowMessage<OXOutOfMemory>(data::Literal("Out of memory")); }

void ThrowBadCast(const std::type_info& target, const IOXType* object) {
  impl::UTF16BuilderT<255> text;
  text.AppendFormat("Cannot cast <%&> to <", static_cast<const void*>(object));
  AppendClassName(target, text);
  text.AppendASCII(">", 1);
  data::UTF16String* message = text.ToString();
  OXBadCast exception(message);
  Release(message);
  throw exception;
}

void ThrowBadBuffer(int32_t length) {
  if (length < 0) ThrowMessage<OXIllegalArgument>(data::Literal("length < 0"));
  ThrowNullPtr();
}

namespace {

// Writes the report and ends the process; a failure while reporting still ends it.
template <class Report>
[[noreturn]] void ReportAndAbort(Report&& report) noexcept {
  try {
    report();
  } catch (...) {
  }
  AbortProcess();
}

}  // namespace

void FatalError(const char* place, const char* text) {
  ReportAndAbort([&] { util::LogFatal("Fatal error in %s\n - %s", place, text); });
}

void FatalError(const char* place) {
  ReportAndAbort([&] { util::LogFatal("Fatal error in %s", place); });
}

void FatalError(const char* place, const IOXException& exception) {
  ReportAndAbort([&] {
    const void* self = static_cast<const void*>(&exception);
    const void* message = static_cast<const void*>(exception.Message());
    const util::IOXStackTrace* trace = exception.Trace();
    if (trace != nullptr) {
      util::LogFatal("Fatal error in %s\n%&: %@\nTrace: %@", place, self, message,
                     static_cast<const void*>(trace));
    } else {
      util::LogFatal("Fatal error in %s\n%&: %@", place, self, message);
    }
  });
}

void FatalError(const char* place, const std::exception& exception) {
  ReportAndAbort([&] {
    // A standard exception is no library object, so its class name is made here rather than by %&.
    impl::UTF16BuilderT<255> name;
    AppendClassName(typeid(exception), name);
    data::UTF16String* className = name.ToString();
    util::LogFatal("Fatal error in %s\n%@ - %s", place, static_cast<const void*>(className),
                   exception.what());
    Release(className);
  });
}

}  // namespace oxcore::base
