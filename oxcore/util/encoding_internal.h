// Pieces shared by the encodings (encoding_ascii.cpp, encoding_utf8.cpp). Not public.
#pragma once

#include <algorithm>
#include <cstdint>

namespace oxcore::util::encoding_detail {

inline constexpr uint32_t kMaxCount = static_cast<uint32_t>(INT32_MAX);

// Capacities are unsigned (-1 is unbounded); no count may pass INT32_MAX.
inline uint32_t Limit(int32_t capacity) noexcept {
  return std::min(static_cast<uint32_t>(capacity), kMaxCount);
}

inline void Store(int32_t* out, int32_t value) noexcept {
  if (out != nullptr) *out = value;
}

}  // namespace oxcore::util::encoding_detail
