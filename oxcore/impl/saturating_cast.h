// Conversion of a double to a signed 64-bit integer that never overflows: shared by the numbers
// (Double's integer accessors) and the dates (their hash and milliseconds). Internal to the
// library.
#pragma once

#include "oxcore/base/cxx_standard.h"

#include <cmath>
#include <cstdint>

namespace oxcore::impl {

// Truncation toward zero that saturates at the 64-bit limits instead of overflowing; NaN gives 0.
inline int64_t SaturatingInt64(double value) noexcept {
  constexpr double kTwoPow63 = 9223372036854775808.0;
  if (std::isnan(value)) return 0;
  if (value >= kTwoPow63) return INT64_MAX;
  if (value <= -kTwoPow63) return INT64_MIN;
  return static_cast<int64_t>(value);
}

}  // namespace oxcore::impl
