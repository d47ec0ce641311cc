#include "pipe_test_support.h"

#include <atomic>

#include "oxcore/impl/format.h"

namespace oxcore::pipetest {

data::IOXString* UniquePipeName(const char* tag) {
  static std::atomic<int> counter{0};
  return data::Format(kAutoRelease, "\\\\.\\pipe\\oxcore-test-%u-%s-%d", ProcessId(), tag,
                      ++counter);
}

std::string Text(const data::IOXString* string) {
  if (string == nullptr) return "(null)";
  std::string text;
  for (int32_t i = 0; i < string->Length(); ++i) text += static_cast<char>(string->CharAt(i));
  return text;
}

}  // namespace oxcore::pipetest
