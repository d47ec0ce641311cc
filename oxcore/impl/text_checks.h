// Argument checks shared by the text classes (strings, builders, the format engine). Internal to
// the library: not part of the public string API.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

#include "oxcore/base/exception.h"

namespace oxcore::impl {

// A range (start, count) fits a length when start <= length and count <= length - start, both
// compared unsigned, so a negative start or count never fits.
inline bool RangeFits(int32_t start, int32_t count, int32_t length) noexcept {
  return static_cast<uint32_t>(start) <= static_cast<uint32_t>(length) &&
         static_cast<uint32_t>(count) <=
             static_cast<uint32_t>(length) - static_cast<uint32_t>(start);
}

// Raises OXOutOfRange (reporting start, or start + count) when the range does not fit.
inline void CheckRange(int32_t start, int32_t count, int32_t length) {
  if (!RangeFits(start, count, length)) {
    base::ThrowRangeOutOfBounds(static_cast<uint32_t>(start), static_cast<uint32_t>(count), length);
  }
}

// A (pointer, count) pair: a non-zero count must be positive and come with a pointer.
inline void CheckBuffer(const void* pointer, int32_t count) {
  if (count != 0 && (count < 0 || pointer == nullptr)) base::ThrowBadBuffer(count);
}

// The length of NUL-terminated single-byte text as a code-unit count; null raises OXNullPtr.
inline int32_t TextLength(const char* text) {
  if (text == nullptr) base::ThrowNullPtr();
  const std::size_t length = std::strlen(text);
  if (length > static_cast<std::size_t>(INT32_MAX)) base::ThrowIllegalArgument("length > 2^31 - 1");
  return static_cast<int32_t>(length);
}

// The length of NUL-terminated UTF-16 text; null raises OXNullPtr.
inline int32_t TextLength(const char16_t* text) {
  if (text == nullptr) base::ThrowNullPtr();
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  if (length > static_cast<std::size_t>(INT32_MAX)) base::ThrowIllegalArgument("length > 2^31 - 1");
  return static_cast<int32_t>(length);
}

// The string hash of `count` units (bytes are taken as the units 0 to 255): up to 16 units (all
// of them, or the first 8 and the last 8), h = count, h = h * 257 + unit, then
// h + (h << count % 32). Four units are folded in per step as
// h * 257^4 + (u0 * 257^3 + u1 * 257^2 + u2 * 257 + u3), the same value modulo 2^32 with a quarter
// of the dependent multiplications.
template <class Unit>
inline uint32_t StringHash(const Unit* units, int32_t count) noexcept {
  if (count <= 0) return 0;
  constexpr uint32_t k1 = 257u, k2 = k1 * k1, k3 = k2 * k1, k4 = k3 * k1;
  uint32_t h = static_cast<uint32_t>(count);
  auto unit = [](const Unit* at) {
    return static_cast<uint32_t>(static_cast<std::make_unsigned_t<Unit>>(*at));
  };
  auto add = [&](const Unit* from, int32_t n) {
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
      h = h * k4 + (unit(from + i) * k3 + unit(from + i + 1) * k2 + unit(from + i + 2) * k1 +
                    unit(from + i + 3));
    }
    for (; i < n; ++i) h = h * k1 + unit(from + i);
  };
  if (count <= 16) {
    add(units, count);
  } else {
    add(units, 8);
    add(units + count - 8, 8);
  }
  return h + (h << (static_cast<uint32_t>(count) & 31u));
}

// Whether `count` UTF-16 units equal `count` single-byte units (each byte the unit 0 to 255).
inline bool UnitsEqualBytes(const char16_t* units, const char* bytes, int32_t count) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  for (int32_t i = 0; i < count; ++i) {
    if (units[i] != b[i]) return false;
  }
  return true;
}

// True when `pointer` lies inside [begin, begin + count); used to detect sources that alias a
// builder's own storage. The end is outside: a source that merely follows the storage (the next
// block of the heap) is not the builder's own.
template <class T>
inline bool PointsInto(const T* pointer, const T* begin, int32_t count) noexcept {
  return pointer != nullptr && begin != nullptr && std::less_equal<const T*>()(begin, pointer) &&
         std::less<const T*>()(pointer, begin + count);
}

}  // namespace oxcore::impl
