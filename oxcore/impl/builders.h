// String builders: growable buffers that start in an inline array and move to the heap only when
// it fills. Code that appends takes the base class; callers choose the inline size N.
//
// UTF16Builder's heap block is laid out like a UTF16String: kUTF16StringHeaderUnits units of room
// for the string header, then the text, then one spare unit (so data[count] may always be set to
// 0). ToString turns that block into the result string by one shrinking reallocation, without
// copying the text. Heap blocks grow in multiples of 256 units (UTF-16) and 512 bytes (UTF-8).
#pragma once

#include <cstdint>

#include "oxcore/data/string.h"
#include "oxcore/data/string_appender.h"

namespace oxcore::impl {

class UTF16Builder : public data::IOXStringAppender {
 public:
  // A builder without inline storage; a positive capacity reserves heap storage at once, a
  // negative one raises OXIllegalArgument "size < 0".
  explicit UTF16Builder(int32_t initialCapacity = 0);
  ~UTF16Builder() override;
  UTF16Builder(const UTF16Builder&) = delete;
  UTF16Builder& operator=(const UTF16Builder&) = delete;

  // One unit into room that is there already is stored in place; everything else goes through
  // InsertChars.
  void AppendChars(const unichar* units, int32_t count) override {
    if (count == 1 && units != nullptr && count_ < capacity_) {
      data_[count_++] = *units;
      return;
    }
    InsertChars(count_, units, count);
  }
  void AppendString(const data::IOXString* string, int32_t start, int32_t count) override;
  // Raises OXIllegalArgument "decode failed" after appending the decodable part.
  void AppendBytes(const void* bytes, int32_t count, const util::IOXEncoding* encoding) override;
  // Each byte becomes the unit of the same value (0 to 255), as literals read their bytes.
  void AppendASCII(const char* text, int32_t count) override;
  using data::IOXStringAppender::AppendString;

  // Sources may lie inside the builder's own storage (a mutable string inserted into itself).
  // Position tests raise OXOutOfRange "Index out of bounds %d  [%d:%d]" (position, count + 1).
  void InsertChars(int32_t position, const unichar* units, int32_t count);
  void InsertString(int32_t position, const data::IOXString* string, int32_t start, int32_t count);
  void Delete(int32_t start, int32_t count);
  void Replace(int32_t start, int32_t count, const data::IOXString* string);
  void Trim();  // white space at both ends (iswspace on each unit)
  void Reserve(int32_t total);
  void Clear() noexcept { count_ = 0; }

  // The content as a new UTF16String (owned / autoreleased); the builder is left empty on its
  // inline storage.
  data::UTF16String* ToString();
  data::UTF16String* ToString(AutoReleaseTag);

  unichar* Data() noexcept { return data_; }
  const unichar* Data() const noexcept { return data_; }
  int32_t Count() const noexcept { return count_; }
  int32_t Capacity() const noexcept { return capacity_; }
  bool IsInline() const noexcept { return data_ == inlineArray_; }

 protected:
  UTF16Builder(unichar* inlineArray, uint16_t inlineCapacity) noexcept;

 private:
  // Makes room for `count` units at `position` (moving the tail up) and adds them to count_.
  void MakeRoom(int32_t position, int32_t count);

  unichar* data_;
  int32_t count_ = 0;
  int32_t capacity_;
  uint16_t inlineCapacity_;
  unichar* inlineArray_;
  unichar spare_[1];  // the inline array of a builder without one: room for the terminating 0
};

template <int N>
class UTF16BuilderT final : public UTF16Builder {
  static_assert(N > 0 && N < 65535, "inline capacity out of range");

 public:
  UTF16BuilderT() noexcept : UTF16Builder(inline_, static_cast<uint16_t>(N)) {}

 private:
  unichar inline_[N + 1];
};

class UTF8Builder : public data::IOXStringAppender {
 public:
  UTF8Builder() noexcept : UTF8Builder(nullptr, 0) {}
  ~UTF8Builder() override;
  UTF8Builder(const UTF8Builder&) = delete;
  UTF8Builder& operator=(const UTF8Builder&) = delete;

  void AppendChars(const unichar* units, int32_t count) override;
  void AppendString(const data::IOXString* string, int32_t start, int32_t count) override;
  // ASCII and UTF-8 bytes are appended unchanged (not validated); other encodings are decoded.
  void AppendBytes(const void* bytes, int32_t count, const util::IOXEncoding* encoding) override;
  void AppendASCII(const char* text, int32_t count) override;
  using data::IOXStringAppender::AppendString;

  uint8_t* Data() noexcept { return data_; }
  const uint8_t* Data() const noexcept { return data_; }
  int32_t Count() const noexcept { return count_; }
  int32_t Capacity() const noexcept { return capacity_; }
  bool IsInline() const noexcept { return data_ == inlineArray_; }
  // Stores a 0 byte after the content (not counted) and returns the bytes.
  const char* Terminate() noexcept;

 protected:
  UTF8Builder(uint8_t* inlineArray, uint16_t inlineCapacity) noexcept;

 private:
  // Grows by `count` bytes at the end; returns where they start.
  uint8_t* Grow(int32_t count);

  uint8_t* data_;
  int32_t count_ = 0;
  int32_t capacity_;
  uint8_t* inlineArray_;
  uint8_t spare_[1];  // the inline array of a builder without one: room for the terminating 0
};

template <int N>
class UTF8BuilderT final : public UTF8Builder {
  static_assert(N > 0 && N < 65535, "inline capacity out of range");

 public:
  UTF8BuilderT() noexcept : UTF8Builder(inline_, static_cast<uint16_t>(N)) {}

 private:
  uint8_t inline_[N + 1];
};

}  // namespace oxcore::impl

namespace oxcore::data {

// A new string decoded from `count` bytes in `encoding` (owned); raises "decode failed" when the
// bytes do not decode completely.
UTF16String* StringFromBytes(const void* bytes, int32_t count, const util::IOXEncoding* encoding);

}  // namespace oxcore::data
