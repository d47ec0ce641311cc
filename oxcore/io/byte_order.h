// Big-endian (network order) loads and stores of fixed-width unsigned integers: the byte order of
// every integer the library puts on a stream (serialized values, stream tags).
//
// REQUIRES: the pointer addresses at least 4 (32-bit) or 8 (64-bit) bytes; no alignment needed.
// The 64-bit forms put the high 32-bit word first.
#pragma once

#include "oxcore/base/cxx_standard.h"

#include <cstdint>

namespace oxcore::io {

inline uint32_t LoadBigEndian32(const void* source) noexcept {
  const auto* p = static_cast<const uint8_t*>(source);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t LoadBigEndian64(const void* source) noexcept {
  const auto* p = static_cast<const uint8_t*>(source);
  return (static_cast<uint64_t>(LoadBigEndian32(p)) << 32) | LoadBigEndian32(p + 4);
}

inline void StoreBigEndian32(void* destination, uint32_t value) noexcept {
  auto* p = static_cast<uint8_t*>(destination);
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

inline void StoreBigEndian64(void* destination, uint64_t value) noexcept {
  auto* p = static_cast<uint8_t*>(destination);
  StoreBigEndian32(p, static_cast<uint32_t>(value >> 32));
  StoreBigEndian32(p + 4, static_cast<uint32_t>(value));
}

}  // namespace oxcore::io
