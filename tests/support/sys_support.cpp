#include "tests/support/sys_support.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "oxcore/data/string.h"
#include "oxcore/data/string_appender.h"

namespace oxcore::systest {

std::string Narrow(const data::IOXString* string) {
  if (string == nullptr) return "(null)";
  std::string text;
  const int32_t length = string->Length();
  for (int32_t i = 0; i < length; ++i) text.push_back(static_cast<char>(string->CharAt(i)));
  return text;
}

std::string Narrow(const char16_t* text) {
  std::string result;
  for (; *text != 0; ++text) result.push_back(static_cast<char>(*text));
  return result;
}

namespace {

// Collects appended text one byte per code unit; needs nothing but the appender's own slots.
class TextAppender final : public data::IOXStringAppender {
 public:
  void AppendChars(const unichar* units, int32_t count) override {
    for (int32_t i = 0; i < count; ++i) text.push_back(static_cast<char>(units[i]));
  }
  void AppendString(const data::IOXString* string, int32_t start, int32_t count) override {
    for (int32_t i = 0; i < count; ++i)
      text.push_back(static_cast<char>(string->CharAt(start + i)));
  }
  void AppendBytes(const void* bytes, int32_t count, const util::IOXEncoding*) override {
    text.append(static_cast<const char*>(bytes), static_cast<std::size_t>(count));
  }
  void AppendASCII(const char* ascii, int32_t count) override {
    text.append(ascii, static_cast<std::size_t>(count));
  }

  std::string text;
};

}  // namespace

std::string DescriptionOf(const IOXType* object) {
  TextAppender out;
  object->Describe(out);
  return out.text;
}

std::string DefaultDescriptionOf(const IOXType* object) {
  TextAppender out;
  object->IOXType::Describe(out);
  return out.text;
}

int32_t CaptureChannel::Write(const void* buffer, int32_t count) {
  writes.emplace_back(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
  flushesBeforeWrite.push_back(flushes);
  return count;
}

void* CountingAllocator::Allocate(uint32_t size) {
  ++allocations;
  return std::calloc(size == 0 ? 1 : size, 1);
}

void CountingAllocator::Free(void* memory) {
  freed.push_back(memory);
  std::free(memory);
}

void* CountingAllocator::Reallocate(void* memory, uint32_t size) {
  return std::realloc(memory, size == 0 ? 1 : size);
}

std::string ReadFileBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace oxcore::systest
