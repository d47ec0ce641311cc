// Test helpers for the platform services: text of library strings, a channel that records what is
// written to it, an allocator that counts its calls, and scopes that redirect the process's
// standard error (one implementation per backend).
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "oxcore/base/allocators.h"
#include "oxcore/base/exception.h"
#include "oxcore/io/channel.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::data {
class IOXString;
class IOXStringAppender;
}  // namespace oxcore::data

namespace oxcore::systest {

// The code units of a library string, each one cut to a byte (test texts are ASCII); "(null)" for
// null.
std::string Narrow(const data::IOXString* string);
// The same for a zero-terminated UTF-16 text.
std::string Narrow(const char16_t* text);
// What `IOXType::Describe` (slot 3) appends for the object.
std::string DescriptionOf(const IOXType* object);
// What the default description "<%& %#p>" is for the object.
std::string DefaultDescriptionOf(const IOXType* object);

// Runs `body` and returns the message of the E it throws ("" when it has none); any other outcome
// gives a text that names it, so that comparing with the expected message fails the test.
template <class E, class Body>
std::string MessageOf(Body&& body) {
  try {
    body();
  } catch (const E& exception) {
    return exception.Message() != nullptr ? Narrow(exception.Message()) : "";
  } catch (const base::IOXException& exception) {
    return std::string("unexpected exception: ") + Narrow(exception.Message());
  }
  return "no exception";
}

// Records each Write as one string and counts Flush calls. Make with `new`, drop with Release.
class CaptureChannel final : public io::IOXChannel {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override;
  void Flush() override { ++flushes; }
  void Close() override {}
  io::Handle GetHandle() const override { return io::kInvalidHandle; }

  std::vector<std::string> writes;
  int flushes = 0;
  // Flush calls seen when each write arrived.
  std::vector<int> flushesBeforeWrite;
};

// Hands out C-heap blocks and records every call. Make with `new`, drop with Release.
class CountingAllocator final : public base::IOXAllocator {
 public:
  void* Allocate(uint32_t size) override;
  void Free(void* memory) override;
  void* Reallocate(void* memory, uint32_t size) override;

  int allocations = 0;
  std::vector<void*> freed;
};

// Standard error absent (the null handle) for the scope.
class ScopedNoStdError {
 public:
  ScopedNoStdError();
  ~ScopedNoStdError();
  ScopedNoStdError(const ScopedNoStdError&) = delete;
  ScopedNoStdError& operator=(const ScopedNoStdError&) = delete;

 private:
  intptr_t saved_;
};

// Standard error opened on an existing file for writing, positioned at its start (not in append
// mode), for the scope.
class ScopedStdErrorToFile {
 public:
  explicit ScopedStdErrorToFile(const char* path);
  ~ScopedStdErrorToFile();
  ScopedStdErrorToFile(const ScopedStdErrorToFile&) = delete;
  ScopedStdErrorToFile& operator=(const ScopedStdErrorToFile&) = delete;

 private:
  intptr_t saved_;
  intptr_t file_;
};

// Standard error on the write end of a pipe for the scope, whose read end a thread of its own
// drains.
class ScopedStdErrorToPipe {
 public:
  ScopedStdErrorToPipe();
  ~ScopedStdErrorToPipe();
  ScopedStdErrorToPipe(const ScopedStdErrorToPipe&) = delete;
  ScopedStdErrorToPipe& operator=(const ScopedStdErrorToPipe&) = delete;

  // Puts standard error back, closes the write end, and returns every byte the pipe carried.
  std::string Finish();

 private:
  intptr_t saved_;
  intptr_t read_ = -1;
  intptr_t write_ = -1;
  std::thread reader_;
  std::string text_;
};

std::string ReadFileBytes(const char* path);
void WriteFileBytes(const char* path, const std::string& bytes);

// What a call raised from the OXSysError family: its class, message, category and code (type is
// null when it raised nothing).
struct SysFailure {
  const std::type_info* type = nullptr;
  std::string message;
  std::string category;
  int32_t code = -1;
};

template <class Call>
SysFailure CatchSysError(Call&& call) {
  SysFailure failure;
  try {
    call();
  } catch (const system::OXSysError& error) {
    failure.type = &typeid(error);
    failure.message = Narrow(error.Message());
    failure.category = error.Category();
    failure.code = error.Code();
  }
  return failure;
}

}  // namespace oxcore::systest
