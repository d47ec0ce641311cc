#include "oxcore/data/number.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/object.h"
#include "oxcore/data/string_appender.h"
#include "oxcore/impl/saturating_cast.h"

namespace oxcore::data {
namespace {

using impl::SaturatingInt64;

constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr double kHashModulus = 4294967295.0;  // 2^32 - 1

constexpr int64_t kIntCacheLow = -1;
constexpr int64_t kIntCacheHigh = 9;
constexpr uint64_t kUintCacheHigh = 9;
constexpr int kIntCacheSize = static_cast<int>(kIntCacheHigh - kIntCacheLow + 1);
constexpr int kUintCacheSize = static_cast<int>(kUintCacheHigh + 1);

// Static storage of the shared numbers. Everything here is zero- or constant-initialized, so it
// is valid before any dynamic initializer runs.
struct alignas(Int) IntSlot {
  unsigned char bytes[sizeof(Int)];
};
struct alignas(Uint) UintSlot {
  unsigned char bytes[sizeof(Uint)];
};
IntSlot gIntStorage[kIntCacheSize];
UintSlot gUintStorage[kUintCacheSize];
Int* gIntCache[kIntCacheSize];
Uint* gUintCache[kUintCacheSize];
std::atomic<bool> gCachesBuilt{false};

inline void EnsureCaches() noexcept {
  if (!gCachesBuilt.load(std::memory_order_acquire)) BuildNumberCaches();
}

// Int and Uint: the 64 bits read as signed, the magnitude in two's complement (the most negative
// value stays as it is), low 32 bits.
uint32_t IntegerHash(uint64_t bits) noexcept {
  if (static_cast<int64_t>(bits) < 0) bits = 0 - bits;
  return static_cast<uint32_t>(bits);
}

uint64_t SaturatingUint64(double value) noexcept {
  if (std::isnan(value)) return 0;
  if (value >= kTwoPow64) return UINT64_MAX;
  if (value >= 0.0) return static_cast<uint64_t>(value);
  // Negative values keep the two's complement of their truncation, as Int::Uint64Value does.
  return static_cast<uint64_t>(SaturatingInt64(value));
}

bool SameDouble(double a, double b) noexcept { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A double equals an integer only when it holds exactly that integer. Comparing through a
// conversion to double would make distinct integers above 2^53 equal to one double (and so to
// each other through it), and their hashes could not agree.
bool DoubleEqualsSigned(double d, int64_t value) noexcept {
  if (!(d >= -kTwoPow63 && d < kTwoPow63) || std::trunc(d) != d) return false;
  return static_cast<int64_t>(d) == value;
}

bool DoubleEqualsUnsigned(double d, uint64_t value) noexcept {
  if (!(d >= 0.0 && d < kTwoPow64) || std::trunc(d) != d) return false;
  return static_cast<uint64_t>(d) == value;
}

bool DoubleEqualsNumber(double d, const IOXNumber& other) {
  if (other.IsInt()) return DoubleEqualsSigned(d, other.Int64Value());
  if (other.IsUint()) return DoubleEqualsUnsigned(d, other.Uint64Value());
  return SameDouble(d, other.DoubleValue());
}

// Decimal text of a magnitude with an optional sign, formed in a 32-character buffer.
void AppendDecimal(IOXStringAppender& out, uint64_t magnitude, bool negative) {
  char buffer[32];
  int position = sizeof(buffer);
  do {
    buffer[--position] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) buffer[--position] = '-';
  out.AppendASCII(buffer + position, static_cast<int32_t>(sizeof(buffer) - position));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------------------------

Int* Int::ConstructImmortal(void* where, int64_t value) noexcept {
  Int* number = new (where) Int(value);
  number->MakeImmortal();
  return number;
}

Uint* Uint::ConstructImmortal(void* where, uint64_t value) noexcept {
  Uint* number = new (where) Uint(value);
  number->MakeImmortal();
  return number;
}

void BuildNumberCaches() noexcept {
  // One-time initialization: concurrent first callers wait until the caches are complete.
  static const bool built = [] {
    for (int i = 0; i < kIntCacheSize; ++i)
      gIntCache[i] = Int::ConstructImmortal(gIntStorage[i].bytes, kIntCacheLow + i);
    for (int i = 0; i < kUintCacheSize; ++i)
      gUintCache[i] = Uint::ConstructImmortal(gUintStorage[i].bytes, static_cast<uint64_t>(i));
    gCachesBuilt.store(true, std::memory_order_release);
    return true;
  }();
  (void)built;
}

// ---------------------------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------------------------

bool IOXNumber::Equals(const IOXType* other) const {
  if (other == this) return true;
  if (other == nullptr || !base::IsNumber(other->Kind())) return false;
  const auto* number = static_cast<const IOXNumber*>(other);
  const bool thisDouble = IsDouble();
  const bool otherDouble = number->IsDouble();
  if (thisDouble && otherDouble) return SameDouble(DoubleValue(), number->DoubleValue());
  if (thisDouble) return DoubleEqualsNumber(DoubleValue(), *number);
  if (otherDouble) return DoubleEqualsNumber(number->DoubleValue(), *this);
  if (IsInt() || number->IsInt()) return Int64Value() == number->Int64Value();
  if (IsUint() || number->IsUint()) return Uint64Value() == number->Uint64Value();
  return false;
}

uint32_t Int::Hash() const { return IntegerHash(static_cast<uint64_t>(value_)); }

void Int::Describe(IOXStringAppender& out) const {
  const bool negative = value_ < 0;
  const uint64_t bits = static_cast<uint64_t>(value_);
  AppendDecimal(out, negative ? 0 - bits : bits, negative);
}

uint32_t Uint::Hash() const { return IntegerHash(value_); }

void Uint::Describe(IOXStringAppender& out) const { AppendDecimal(out, value_, false); }

namespace {

// fmod(whole, 2^32 - 1) of a non-negative integral double, exactly, without the math library
// (which the programs then need not load): whole = m * 2^e, and 2^32 = 1 modulo 2^32 - 1.
uint32_t WholeModulus(double whole) noexcept {
  constexpr uint64_t kModulus = 4294967295u;
  if (whole < kTwoPow64) return static_cast<uint32_t>(static_cast<uint64_t>(whole) % kModulus);
  uint64_t bits = 0;
  std::memcpy(&bits, &whole, sizeof bits);
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1075;  // >= 12 here
  const uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const uint64_t scaled = (mantissa % kModulus) << (exponent % 32);  // < 2^64
  return static_cast<uint32_t>(scaled % kModulus);
}

}  // namespace

uint32_t Double::Hash() const {
  const double magnitude = std::fabs(value_);
  if (std::isnan(magnitude)) return 0x7FF80000u;
  if (std::isinf(magnitude)) return 0x7FF00000u;
  const double whole = std::floor(magnitude);
  if (whole == magnitude && magnitude >= kHashModulus && magnitude < kTwoPow64) {
    // An integral value that an Int or Uint can hold exactly hashes as that integer does, so
    // equal numbers of different kinds share a bucket. (Below 2^32 - 1 the general formula
    // already gives the magnitude.)
    return IntegerHash(static_cast<uint64_t>(magnitude));
  }
  const auto wholePart = WholeModulus(whole);
  const auto fractionPart = static_cast<uint32_t>((magnitude - whole) * kHashModulus);
  return wholePart + fractionPart;
}

void Double::Describe(IOXStringAppender& out) const { out.AppendFormat("%f", value_); }

int32_t Double::IntValue() const { return static_cast<int32_t>(UintValue()); }
uint32_t Double::UintValue() const { return static_cast<uint32_t>(Uint64Value()); }
int64_t Double::Int64Value() const { return SaturatingInt64(value_); }
uint64_t Double::Uint64Value() const { return SaturatingUint64(value_); }

// ---------------------------------------------------------------------------------------------
// Booleans and null
// ---------------------------------------------------------------------------------------------

Bool* Bool::Instance(bool value) {
  static base::Immortal<Bool> trueValue(true);
  static base::Immortal<Bool> falseValue(false);
  return value ? trueValue.get() : falseValue.get();
}

void Bool::Describe(IOXStringAppender& out) const {
  if (value_ != 0)
    out.AppendASCII("true", 4);
  else
    out.AppendASCII("false", 5);
}

Nil* Nil::Instance() {
  static base::Immortal<Nil> instance;
  return instance.get();
}

void Nil::Describe(IOXStringAppender& out) const { out.AppendASCII("null", 4); }

// ---------------------------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------------------------

Int* NewInt(int64_t value) {
  if (value >= kIntCacheLow && value <= kIntCacheHigh) {
    EnsureCaches();
    return gIntCache[value - kIntCacheLow];
  }
  return new Int(value);
}

Int* NewInt(int32_t value) { return NewInt(static_cast<int64_t>(value)); }
Int* NewInt(AutoReleaseTag, int32_t value) { return AutoRelease(NewInt(value)); }
Int* NewInt(AutoReleaseTag, int64_t value) { return AutoRelease(NewInt(value)); }

Uint* NewUint(uint64_t value) {
  if (value <= kUintCacheHigh) {
    EnsureCaches();
    return gUintCache[value];
  }
  return new Uint(value);
}

Uint* NewUint(uint32_t value) { return NewUint(static_cast<uint64_t>(value)); }
Uint* NewUint(AutoReleaseTag, uint32_t value) { return AutoRelease(NewUint(value)); }
Uint* NewUint(AutoReleaseTag, uint64_t value) { return AutoRelease(NewUint(value)); }

IOXNumber* NewDouble(double value) {
  if (value == 0.0) return NewInt(static_cast<int64_t>(0));  // +0.0 and -0.0: the shared zero
  return new Double(value);
}

IOXNumber* NewDouble(AutoReleaseTag, double value) { return AutoRelease(NewDouble(value)); }

}  // namespace oxcore::data
