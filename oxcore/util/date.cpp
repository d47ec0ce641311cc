#include "oxcore/util/date.h"

#include <cmath>

#include "oxcore/data/string_appender.h"
#include "oxcore/impl/saturating_cast.h"

namespace oxcore::util {

using impl::SaturatingInt64;

namespace {

// 2^53: every whole count of milliseconds below it is a double.
constexpr double kExactMilliseconds = 9007199254740992.0;

}  // namespace

bool Date::Equals(const IOXType* other) const {
  if (other == this) return true;
  if (other == nullptr || other->Kind() != base::ValueKind::kDate) return false;
  return static_cast<const IOXDate*>(other)->Seconds() == seconds_;
}

uint32_t Date::Hash() const { return static_cast<uint32_t>(SaturatingInt64(seconds_)); }

void Date::Describe(data::IOXStringAppender& out) const {
  char text[kTextBufferSize];
  const int32_t length =
      std::isfinite(seconds_) ? LocalTimeText(SaturatingInt64(seconds_), text) : 0;
  if (length > 0)
    out.AppendASCII(text, length);
  else
    out.AppendFormat("%f", seconds_);
}

int64_t Date::Milliseconds() const {
  // The product is a double (every target computes in double precision, the i686 one with SSE2),
  // then rounded half away from zero exactly: the fraction of a double is exact, whereas adding
  // 0.5 rounds, which moved odd counts above 2^52 up by one on every trip through the wire.
  const double milliseconds = seconds_ * 1000.0;
  const double whole = std::trunc(milliseconds);
  double rounded = whole;
  if (milliseconds - whole >= 0.5)
    rounded += 1.0;
  else if (whole - milliseconds >= 0.5)
    rounded -= 1.0;
  // Seconds that a count of milliseconds gave (count / 1000.0, as the serializer reads a date)
  // give that count back: the product above may miss it by a step or two once the seconds' last
  // bit is worth more than a microsecond, which made a count drift on every trip. The nearest
  // count whose quotient is exactly these seconds wins; seconds that no count near gives keep
  // the rounded product. Below 2^53 every count is a double, so the search is exact there.
  if (std::fabs(rounded) < kExactMilliseconds) {
    for (const double step : {0.0, -1.0, 1.0, -2.0, 2.0}) {
      if ((rounded + step) / 1000.0 == seconds_) return static_cast<int64_t>(rounded + step);
    }
  }
  return SaturatingInt64(rounded);
}

Date* NewDate(double seconds) { return new Date(seconds); }

Date* NewDate(AutoReleaseTag, double seconds) { return AutoRelease(NewDate(seconds)); }

}  // namespace oxcore::util
