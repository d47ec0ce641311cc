// The library's exception family, its throw functions and the fatal-error path.
//
// Exceptions are not counted objects. Each one holds the Copy of its message and the stack trace
// captured where it was made; copies (the runtime copies thrown objects) copy the message and
// share the trace. Throw by value, catch by reference: a handler for IOXException catches every
// library exception.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <typeinfo>

#include "oxcore/base/object.h"

namespace oxcore {
namespace util {
class IOXStackTrace;
}

namespace base {

class IOXException : public OXTyped {
 public:
  ~IOXException() override = default;
  virtual data::IOXString* Message() const = 0;    // slot 1: borrowed, may be null
  virtual util::IOXStackTrace* Trace() const = 0;  // slot 2: borrowed, may be null
  virtual void Log(int32_t level) const = 0;       // slot 3: writes "%&: %@\nTrace: %@"
};

class OXException : public IOXException {
 public:
  // Stores the Copy of `message` (may be null) and captures the trace of the constructing caller.
  explicit OXException(data::IOXString* message);
  OXException(const OXException& other);
  OXException& operator=(const OXException& other);
  ~OXException() override;

  data::IOXString* Message() const override;
  util::IOXStackTrace* Trace() const override;
  void Log(int32_t level) const override;

 private:
  data::IOXString* message_;    // owned
  util::IOXStackTrace* trace_;  // owned; null only when capture failed
};

// The constructor is always inlined, so that the trace taken by the base constructor starts in
// the code that makes the exception at every optimization level, not inside this constructor.
#define OXCORE_DECLARE_EXCEPTION(Name, Base)                                                  \
  class Name : public Base {                                                                  \
   public:                                                                                    \
    __attribute__((always_inline)) explicit Name(data::IOXString* message) : Base(message) {} \
  }

OXCORE_DECLARE_EXCEPTION(OXBadCast, OXException);
OXCORE_DECLARE_EXCEPTION(OXIllegalArgument, OXException);
OXCORE_DECLARE_EXCEPTION(OXIllegalState, OXException);
OXCORE_DECLARE_EXCEPTION(OXNullPtr, OXException);
OXCORE_DECLARE_EXCEPTION(OXOutOfMemory, OXException);
OXCORE_DECLARE_EXCEPTION(OXOutOfRange, OXException);
OXCORE_DECLARE_EXCEPTION(OXUnsupportedOperation, OXException);
// Thrown by code running inside a remote call to abandon it; the service closes the call's
// connection and throws it on. The library itself never throws it.
OXCORE_DECLARE_EXCEPTION(OXAbort, OXException);

// Throw functions. A format is the library's format language (%@ describes an object, %& names
// its class); the formatted temporary string is released once the exception holds its copy.
[[noreturn]] void ThrowException(const char* format, ...);
[[noreturn]] void ThrowException(data::IOXString* message);
[[noreturn]] void ThrowIllegalArgument(const char* format, ...);
[[noreturn]] void ThrowIllegalState(const char* format, ...);
[[noreturn]] void ThrowUnsupportedOperation(const char* format, ...);
[[noreturn]] void ThrowOutOfRange(const char* format, ...);
// "Index out of bounds %d  [%d:%d]" with index, start, start + count.
[[noreturn]] void ThrowIndexOutOfBounds(int32_t index, int32_t start, int32_t count);
[[noreturn]] void ThrowIndexOutOfBounds(int32_t index, int32_t size);
// Reports the start when start >= size (unsigned), else start + length.
[[noreturn]] void ThrowRangeOutOfBounds(uint32_t start, uint32_t length, int32_t size);
[[noreturn]] void ThrowNullPtr();
[[noreturn]] void ThrowOutOfMemory();
// "Cannot cast <%&> to <%@>": the object's class, then the target's class name.
[[noreturn]] void ThrowBadCast(const std::type_info& target, const IOXType* object);
// OXIllegalArgument "length < 0" for a negative length, otherwise OXNullPtr.
[[noreturn]] void ThrowBadBuffer(int32_t length);

// Fatal errors: one FATAL line on the standard log, then the process ends abnormally at once (no
// unwinding, no exit handlers).
[[noreturn]] void FatalError(const char* place, const char* text);
[[noreturn]] void FatalError(const char* place);
[[noreturn]] void FatalError(const char* place, const IOXException& exception);
[[noreturn]] void FatalError(const char* place, const std::exception& exception);

// Ends the process abnormally without writing anything.
[[noreturn]] void AbortProcess() noexcept;

// The no-throw boundary: runs `body`; anything it throws ends the process through FatalError
// with `place` (the qualified name of the operation).
template <class Body>
auto NoThrow(const char* place, Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const IOXException& exception) {
    FatalError(place, exception);
  } catch (const std::exception& exception) {
    FatalError(place, exception);
  } catch (...) {
    FatalError(place);
  }
}

}  // namespace base

// The required conversion: null stays null, an object implementing T is returned as T, any other
// object raises OXBadCast naming its class and T.
template <class T>
T* Cast(IOXType* object) {
  if (object == nullptr) return nullptr;
  if (T* result = dynamic_cast<T*>(object)) return result;
  base::ThrowBadCast(typeid(T), object);
}

template <class T>
const T* Cast(const IOXType* object) {
  return Cast<T>(const_cast<IOXType*>(object));
}

}  // namespace oxcore
