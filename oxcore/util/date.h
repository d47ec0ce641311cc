// Dates: immutable points in time, held as seconds since 1970-01-01 00:00:00 UTC in a double
// (fractions of a second allowed). NewDate never raises except for memory exhaustion
// (OXOutOfMemory); no date operation raises.
#pragma once

#include <cstdint>

#include "oxcore/base/object.h"

namespace oxcore::util {

class IOXDate : public IOXType {
 public:
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kDate; }
  virtual double Seconds() const = 0;  // slot 5: the stored value
  // Slot 6: Seconds × 1000 rounded half away from zero (saturating at the 64-bit limits; NaN
  // gives 0). The serializer writes dates through this value.
  virtual int64_t Milliseconds() const = 0;
};

class Date final : public IOXDate {
 public:
  // Made only by the plain class allocation: given back by size.
  static void operator delete(void* memory, std::size_t size) noexcept { FreeSized(memory, size); }
  // Equal when both Seconds compare equal as doubles (so two NaN dates are not equal).
  bool Equals(const IOXType* other) const override;
  uint32_t Hash() const override;  // the whole seconds (truncated toward zero), low 32 bits
  // The C library's ctime text in local time, 24 characters without the line feed
  // ("Thu Jan  1 00:00:00 1970"). A time the C library cannot render (out of its range, NaN)
  // is described by its seconds as "%f" prints them.
  void Describe(data::IOXStringAppender& out) const override;

  double Seconds() const override { return seconds_; }
  int64_t Milliseconds() const override;

 private:
  friend Date* NewDate(double seconds);
  explicit Date(double seconds) noexcept : seconds_(seconds) {}

  // Platform seam (date_win32.cpp / date_posix.cpp): the ctime text of `seconds` in local time,
  // without its line feed, into `buffer` of at least kTextBufferSize bytes, NUL-terminated.
  // Returns the number of characters, or 0 when the C library cannot render the time.
  static constexpr int kTextBufferSize = 26;
  static int32_t LocalTimeText(int64_t seconds, char* buffer) noexcept;

  double seconds_;
};

// A new date holding `seconds` unchanged: owned, or autoreleased with kAutoRelease.
Date* NewDate(double seconds);
Date* NewDate(AutoReleaseTag, double seconds);

}  // namespace oxcore::util
