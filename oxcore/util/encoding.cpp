#include "oxcore/util/encoding.h"

#include <algorithm>

#include "oxcore/data/string.h"
#include "oxcore/data/string_appender.h"

namespace oxcore::util {

namespace {

constexpr uint32_t kMaxCount = static_cast<uint32_t>(INT32_MAX);

// Capacities are unsigned (-1 is unbounded); no count may pass INT32_MAX.
uint32_t Limit(int32_t capacity) noexcept {
  return std::min(static_cast<uint32_t>(capacity), kMaxCount);
}

void Store(int32_t* out, int32_t value) noexcept {
  if (out != nullptr) *out = value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// IOXEncoding

void IOXEncoding::Describe(data::IOXStringAppender& out) const { out.AppendString(Name()); }

int32_t IOXEncoding::ByteCount(const unichar* source, int32_t count, uint8_t replacement) const {
  int32_t written = 0;
  Encode(source, count, replacement, nullptr, -1, &written);
  return written;
}

int32_t IOXEncoding::CharCount(const uint8_t* source, int32_t count) const {
  int32_t written = 0;
  Decode(source, count, nullptr, -1, &written);
  return written;
}

// ---------------------------------------------------------------------------------------------
// US-ASCII

const ASCII* ASCII::Instance() {
  static base::Immortal<ASCII> instance;
  return instance.get();
}

data::IOXString* ASCII::Name() const {
  static data::IOXString* const name = data::Literal("US-ASCII");
  return name;
}

int32_t ASCII::Encode(const unichar* source, int32_t count, uint8_t replacement,
                      uint8_t* destination, int32_t capacity, int32_t* written) const {
  if (source == nullptr || count <= 0) {
    Store(written, 0);
    return 0;
  }
  const uint32_t limit = Limit(capacity);
  int32_t i = 0;
  uint32_t produced = 0;
  for (; i < count; ++i) {
    const unichar unit = source[i];
    uint8_t byte;
    if (unit <= 127) {
      byte = static_cast<uint8_t>(unit);
    } else if (replacement != 0) {
      byte = replacement;
    } else {
      break;  // not representable without a replacement
    }
    if (destination != nullptr) {
      if (produced >= limit) break;
      destination[produced] = byte;
    }
    ++produced;
  }
  Store(written, static_cast<int32_t>(produced));
  return i;
}

int32_t ASCII::Decode(const uint8_t* source, int32_t count, unichar* destination,
                      int32_t capacity, int32_t* written) const {
  if (source == nullptr || count <= 0) {
    Store(written, 0);
    return 0;
  }
  if (destination == nullptr) {
    Store(written, count);
    return count;
  }
  // Bytes 0x80 to 0xFF are not rejected: they become U+0080 to U+00FF.
  const int32_t n = static_cast<int32_t>(std::min(static_cast<uint32_t>(count), Limit(capacity)));
  for (int32_t i = 0; i < n; ++i) destination[i] = source[i];
  Store(written, n);
  return n;
}

// ---------------------------------------------------------------------------------------------
// UTF-8

const UTF8* UTF8::Instance() {
  static base::Immortal<UTF8> instance;
  return instance.get();
}

data::IOXString* UTF8::Name() const {
  static data::IOXString* const name = data::Literal("UTF-8");
  return name;
}

int32_t UTF8::Encode(const unichar* source, int32_t count, uint8_t /*replacement*/,
                     uint8_t* destination, int32_t capacity, int32_t* written) const {
  if (source == nullptr || count <= 0) {
    Store(written, 0);
    return 0;
  }
  // Counting is unbounded (up to INT32_MAX bytes).
  const uint32_t limit = destination != nullptr ? Limit(capacity) : kMaxCount;
  int32_t i = 0;
  uint32_t produced = 0;
  while (i < count && produced < limit) {
    const int32_t first = i;
    uint32_t code = source[i++];
    // A high surrogate followed by a low one is a pair; every other unit, an unpaired surrogate
    // included, is a code point by itself.
    if (code >= 0xD800 && code <= 0xDBFF && i < count && source[i] >= 0xDC00 &&
        source[i] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (source[i] - 0xDC00u);
      ++i;
    }
    const uint32_t length = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    if (limit - produced < length) {
      i = first;  // the sequence does not fit: stop before this code point
      break;
    }
    if (destination != nullptr) {
      uint8_t* out = destination + produced;
      switch (length) {
        case 1:
          out[0] = static_cast<uint8_t>(code);
          break;
        case 2:
          out[0] = static_cast<uint8_t>(0xC0 | (code >> 6));
          out[1] = static_cast<uint8_t>(0x80 | (code & 0x3F));
          break;
        case 3:
          out[0] = static_cast<uint8_t>(0xE0 | (code >> 12));
          out[1] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
          out[2] = static_cast<uint8_t>(0x80 | (code & 0x3F));
          break;
        default:
          out[0] = static_cast<uint8_t>(0xF0 | (code >> 18));
          out[1] = static_cast<uint8_t>(0x80 | ((code >> 12) & 0x3F));
          out[2] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
          out[3] = static_cast<uint8_t>(0x80 | (code & 0x3F));
          break;
      }
    }
    produced += length;
  }
  Store(written, static_cast<int32_t>(produced));
  return i;
}

int32_t UTF8::Decode(const uint8_t* source, int32_t count, unichar* destination,
                     int32_t capacity, int32_t* written) const {
  if (source == nullptr || count <= 0) {
    Store(written, 0);
    return 0;
  }
  // What the continuation bytes add to the lead byte, removed in one subtraction.
  static constexpr uint32_t kOffsets[4] = {0, 0x3080, 0xE2080, 0x3C82080};
  // The capacity bounds the units also when only counting (CharCount passes it unbounded).
  const uint32_t limit = Limit(capacity);
  int32_t consumed = 0;
  int32_t remaining = count;
  uint32_t produced = 0;
  while (remaining > 0 && produced < limit) {
    const uint8_t lead = source[consumed];
    int32_t extra;
    if (lead <= 0xBF) {
      extra = 0;  // a stray continuation byte counts as a sequence of its own
    } else if (lead <= 0xDF) {
      extra = 1;
    } else if (lead <= 0xEF) {
      extra = 2;
    } else if (lead <= 0xF7) {
      extra = 3;
    } else {
      break;  // 0xF8 to 0xFF never start a sequence
    }
    if (extra > remaining - 1) break;  // the input ends inside the sequence

    uint32_t value = lead;
    for (int32_t k = 1; k <= extra; ++k) value = (value << 6) + source[consumed + k];
    value -= kOffsets[extra];

    if (value <= 0xFFFF) {
      if (destination != nullptr) destination[produced] = static_cast<unichar>(value);
      produced += 1;
    } else if (value > 0x10FFFF) {
      if (destination != nullptr) destination[produced] = 0xFFFD;
      produced += 1;
    } else {
      if (destination != nullptr) {
        if (limit - produced < 2) break;
        destination[produced] = static_cast<unichar>(0xD800 + ((value - 0x10000) >> 10));
        destination[produced + 1] = static_cast<unichar>(0xDC00 + ((value - 0x10000) & 0x3FF));
      }
      produced += 2;
    }
    consumed += 1 + extra;
    remaining -= 1 + extra;
  }
  Store(written, static_cast<int32_t>(produced));
  return consumed;
}

}  // namespace oxcore::util
