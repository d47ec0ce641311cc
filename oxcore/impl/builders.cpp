#include "oxcore/impl/builders.h"

#include <cstring>
#include <cwctype>
#include <limits>

#include "oxcore/base/allocators.h"
#include "oxcore/base/exception.h"
#include "oxcore/impl/text_checks.h"
#include "oxcore/util/encoding.h"

namespace oxcore::impl {

namespace {

// Units of room for the string header in front of a heap block's text.
constexpr int32_t kHeader = data::kUTF16StringHeaderUnits;

// The white space that Trim removes: blank, tab, line feed, vertical tab, form feed, carriage
// return, and what the C library classifies as wide white space above 7 bits.
bool IsWhiteSpace(unichar unit) {
  if (unit == ' ' || (unit >= 9 && unit <= 13)) return true;
  return unit > 127 && std::iswspace(static_cast<std::wint_t>(unit)) != 0;
}

// Bytes for `units` code units, or OXOutOfMemory when the size cannot be represented.
std::size_t UnitBytes(int64_t units) {
  if (units < 0 ||
      static_cast<uint64_t>(units) > std::numeric_limits<std::size_t>::max() / sizeof(unichar)) {
    base::ThrowOutOfMemory();
  }
  return static_cast<std::size_t>(units) * sizeof(unichar);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// UTF16Builder

UTF16Builder::UTF16Builder(int32_t initialCapacity)
    : data_(spare_), capacity_(0), inlineCapacity_(0), inlineArray_(spare_) {
  if (initialCapacity < 0) base::ThrowIllegalArgument("size < 0");
  if (initialCapacity > 0) Reserve(initialCapacity);
}

UTF16Builder::UTF16Builder(unichar* inlineArray, uint16_t inlineCapacity) noexcept
    : data_(inlineArray != nullptr ? inlineArray : spare_),
      capacity_(inlineArray != nullptr ? inlineCapacity : 0),
      inlineCapacity_(inlineArray != nullptr ? inlineCapacity : 0),
      inlineArray_(data_) {}

UTF16Builder::~UTF16Builder() {
  if (data_ != inlineArray_) base::FreeMemory(data_ - kHeader);
}

void UTF16Builder::MakeRoom(int32_t position, int32_t count) {
  if (capacity_ - count_ < count) {
    // Whole multiples of 256 units, header room included; the text keeps one spare unit.
    const int64_t units =
        (static_cast<int64_t>(count_) + count + 256 + kHeader) & ~static_cast<int64_t>(255);
    if (units - kHeader - 1 > INT32_MAX) base::ThrowOutOfMemory();
    const std::size_t bytes = UnitBytes(units);
    unichar* block;
    if (data_ == inlineArray_) {
      block = static_cast<unichar*>(base::AllocateOrThrow(bytes));
      if (count_ > 0) std::memcpy(block + kHeader, data_, sizeof(unichar) * count_);
    } else {
      // On failure the old block stays valid and owned, so the builder is unchanged.
      block = static_cast<unichar*>(base::ReallocateOrThrow(data_ - kHeader, bytes));
    }
    data_ = block + kHeader;
    capacity_ = static_cast<int32_t>(units - kHeader - 1);
  }
  if (position != count_) {
    std::memmove(data_ + position + count, data_ + position, sizeof(unichar) * (count_ - position));
  }
  count_ += count;
}

void UTF16Builder::AppendString(const data::IOXString* string, int32_t start, int32_t count) {
  InsertString(count_, string, start, count);
}

void UTF16Builder::AppendBytes(const void* bytes, int32_t count,
                               const util::IOXEncoding* encoding) {
  CheckBuffer(bytes, count);
  if (encoding == nullptr) base::ThrowNullPtr();
  const auto* source = static_cast<const uint8_t*>(bytes);
  const int32_t units = encoding->CharCount(source, count);
  MakeRoom(count_, units);
  count_ -= units;
  int32_t written = 0;
  const int32_t consumed = encoding->Decode(source, count, data_ + count_, units, &written);
  count_ += written;  // what decoded before a failing sequence stays appended
  if (consumed != count) base::ThrowIllegalArgument("decode failed");
}

void UTF16Builder::AppendASCII(const char* text, int32_t count) {
  CheckBuffer(text, count);
  if (count == 0) return;
  if (capacity_ - count_ >= count) {
    count_ += count;  // the room is there already
  } else {
    MakeRoom(count_, count);
  }
  unichar* out = data_ + count_ - count;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (int32_t i = 0; i < count; ++i) out[i] = bytes[i];
}

void UTF16Builder::InsertChars(int32_t position, const unichar* units, int32_t count) {
  if (static_cast<uint32_t>(position) > static_cast<uint32_t>(count_)) {
    base::ThrowIndexOutOfBounds(position, count_ + 1);
  }
  CheckBuffer(units, count);
  if (count == 0) return;
  if (PointsInto(units, data_, capacity_ + 1)) {
    // Our own units: growing or moving the tail would change them under the copy.
    UTF16BuilderT<255> copy;
    copy.InsertChars(0, units, count);
    InsertChars(position, copy.Data(), count);
    return;
  }
  MakeRoom(position, count);
  std::memcpy(data_ + position, units, sizeof(unichar) * count);
}

void UTF16Builder::InsertString(int32_t position, const data::IOXString* string, int32_t start,
                                int32_t count) {
  if (static_cast<uint32_t>(position) > static_cast<uint32_t>(count_)) {
    base::ThrowIndexOutOfBounds(position, count_ + 1);
  }
  if (string == nullptr) base::ThrowNullPtr();
  CheckRange(start, count, string->Length());
  if (count == 0) return;
  if (const unichar* chars = string->Chars()) {
    InsertChars(position, chars + start, count);
    return;
  }
  MakeRoom(position, count);
  try {
    string->GetChars(data_ + position, start, count);
  } catch (...) {
    // Take the room back out, so that a failed insertion changes nothing.
    std::memmove(data_ + position, data_ + position + count,
                 sizeof(unichar) * (count_ - position - count));
    count_ -= count;
    throw;
  }
}

void UTF16Builder::Delete(int32_t start, int32_t count) {
  CheckRange(start, count, count_);
  if (count == 0) return;
  std::memmove(data_ + start, data_ + start + count, sizeof(unichar) * (count_ - start - count));
  count_ -= count;
}

void UTF16Builder::Replace(int32_t start, int32_t count, const data::IOXString* string) {
  CheckRange(start, count, count_);
  if (string == nullptr) base::ThrowNullPtr();
  const int32_t length = string->Length();
  // The new units are taken before anything changes: from the string's storage when it has its
  // own, otherwise (or when it is this builder's storage) from a copy.
  UTF16BuilderT<255> copy;
  const unichar* units = string->Chars();
  if (length > 0 && (units == nullptr || PointsInto(units, data_, capacity_ + 1))) {
    copy.AppendString(string, 0, length);
    units = copy.Data();
  }
  const int32_t surplus = count - length;
  if (surplus > 0) {
    Delete(start, surplus);
  } else if (surplus < 0) {
    MakeRoom(start, -surplus);
  }
  if (length > 0) std::memcpy(data_ + start, units, sizeof(unichar) * length);
}

void UTF16Builder::Trim() {
  while (count_ > 0 && IsWhiteSpace(data_[count_ - 1])) --count_;
  int32_t leading = 0;
  while (leading < count_ && IsWhiteSpace(data_[leading])) ++leading;
  Delete(0, leading);
}

void UTF16Builder::Reserve(int32_t total) {
  if (total <= count_) return;
  const int32_t count = count_;
  MakeRoom(count_, total - count_);
  count_ = count;
}

data::UTF16String* UTF16Builder::ToString() {
  if (data_ == inlineArray_) {
    data::UTF16String* string = data::NewString(data_, count_);
    count_ = 0;
    return string;
  }
  // The heap block becomes the string: header room in front, the text, the terminating unit.
  void* block = base::ReallocateOrThrow(data_ - kHeader,
                                        UnitBytes(static_cast<int64_t>(kHeader) + count_ + 1));
  data::UTF16String* string = data::UTF16String::ConstructInPlace(block, count_);
  data_ = inlineArray_;
  capacity_ = inlineCapacity_;
  count_ = 0;
  return string;
}

data::UTF16String* UTF16Builder::ToString(AutoReleaseTag) { return AutoRelease(ToString()); }

// ---------------------------------------------------------------------------------------------
// UTF8Builder

UTF8Builder::UTF8Builder(uint8_t* inlineArray, uint16_t inlineCapacity) noexcept
    : data_(inlineArray != nullptr ? inlineArray : spare_),
      capacity_(inlineArray != nullptr ? inlineCapacity : 0),
      inlineArray_(data_) {}

UTF8Builder::~UTF8Builder() {
  if (data_ != inlineArray_) base::FreeMemory(data_);
}

uint8_t* UTF8Builder::Grow(int32_t count) {
  if (capacity_ - count_ < count) {
    // Whole multiples of 512 bytes; one spare byte stays free after the text.
    const int64_t bytes = (static_cast<int64_t>(count_) + count + 512) & ~static_cast<int64_t>(511);
    if (bytes - 1 > INT32_MAX ||
        static_cast<uint64_t>(bytes) > std::numeric_limits<std::size_t>::max()) {
      base::ThrowOutOfMemory();
    }
    uint8_t* block;
    if (data_ == inlineArray_) {
      block = static_cast<uint8_t*>(base::AllocateOrThrow(static_cast<std::size_t>(bytes)));
      if (count_ > 0) std::memcpy(block, data_, count_);
    } else {
      block =
          static_cast<uint8_t*>(base::ReallocateOrThrow(data_, static_cast<std::size_t>(bytes)));
    }
    data_ = block;
    capacity_ = static_cast<int32_t>(bytes - 1);
  }
  uint8_t* added = data_ + count_;
  count_ += count;
  return added;
}

const char* UTF8Builder::Terminate() noexcept {
  data_[count_] = 0;
  return reinterpret_cast<const char*>(data_);
}

void UTF8Builder::AppendChars(const unichar* units, int32_t count) {
  CheckBuffer(units, count);
  if (count == 0) return;
  const util::UTF8* utf8 = util::UTF8::Instance();
  const int32_t bytes = utf8->ByteCount(units, count, 0);
  const int32_t before = count_;
  uint8_t* out = Grow(bytes);
  int32_t written = 0;
  utf8->Encode(units, count, 0, out, bytes, &written);
  count_ = before + written;
}

void UTF8Builder::AppendString(const data::IOXString* string, int32_t start, int32_t count) {
  if (string == nullptr) base::ThrowNullPtr();
  const util::UTF8* utf8 = util::UTF8::Instance();
  int32_t bytes = 0;
  string->Encode(start, count, utf8, 0, nullptr, 0, &bytes);  // sizes exactly, checks the range
  if (bytes == 0) return;
  const int32_t before = count_;
  uint8_t* out = Grow(bytes);
  int32_t written = 0;
  try {
    string->Encode(start, count, utf8, 0, out, bytes, &written);
  } catch (...) {
    count_ = before;
    throw;
  }
  count_ = before + written;
}

void UTF8Builder::AppendBytes(const void* bytes, int32_t count, const util::IOXEncoding* encoding) {
  CheckBuffer(bytes, count);
  if (encoding == nullptr) base::ThrowNullPtr();
  if (encoding == util::ASCII::Instance() || encoding == util::UTF8::Instance()) {
    AppendASCII(static_cast<const char*>(bytes), count);
    return;
  }
  UTF16BuilderT<255> decoded;
  decoded.AppendBytes(bytes, count, encoding);
  AppendChars(decoded.Data(), decoded.Count());
}

void UTF8Builder::AppendASCII(const char* text, int32_t count) {
  CheckBuffer(text, count);
  if (count == 0) return;
  const auto* source = reinterpret_cast<const uint8_t*>(text);
  if (PointsInto(source, data_, count_)) {
    // Our own bytes: find them again after a possible move of the storage.
    const std::ptrdiff_t offset = source - data_;
    uint8_t* out = Grow(count);
    std::memmove(out, data_ + offset, count);
    return;
  }
  uint8_t* out = Grow(count);
  std::memcpy(out, source, count);
}

}  // namespace oxcore::impl

namespace oxcore::data {

UTF16String* StringFromBytes(const void* bytes, int32_t count, const util::IOXEncoding* encoding) {
  // UTF-8 goes straight into the string's own block; the result is the builder's.
  if (encoding == util::UTF8::Instance()) return UTF16String::FromUTF8(bytes, count);
  impl::UTF16Builder builder(0);
  builder.AppendBytes(bytes, count, encoding);
  return builder.ToString();
}

}  // namespace oxcore::data
