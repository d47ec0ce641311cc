#include "oxcore/util/date.h"

#include <cmath>

#include "oxcore/data/string_appender.h"
#include "oxcore/impl/saturating_cast.h"

namespace oxcore::util {

using impl::SaturatingInt64;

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
  const double milliseconds = seconds_ * 1000.0;
  return SaturatingInt64(milliseconds >= 0.0 ? milliseconds + 0.5 : milliseconds - 0.5);
}

Date* NewDate(double seconds) { return new Date(seconds); }

Date* NewDate(AutoReleaseTag, double seconds) { return AutoRelease(NewDate(seconds)); }

}  // namespace oxcore::util
