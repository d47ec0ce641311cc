// Scalar values: the three number kinds behind IOXNumber, the boolean pair and the null value.
//
// All of them are immutable counted objects. Numbers of different kinds compare equal when their
// values agree (a NaN equals a NaN) and equal numbers hash alike, so they are one key in a map.
// Small integers (-1..9 for Int, 0..9 for Uint) and every zero double are shared immortal objects:
// creating them never allocates. Bool has exactly two instances and Nil one, so identity is value
// equality for them.
#pragma once

#include <cstdint>

#include "oxcore/base/allocators.h"
#include "oxcore/base/object.h"

namespace oxcore::data {

class IOXNumber : public IOXType {
 public:
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kNumber; }
  // Cross-kind equality: when either side is a double the values compare as numbers (both NaN
  // counts as equal); otherwise as signed 64-bit patterns when either is an Int, else as unsigned.
  bool Equals(const IOXType* other) const override;

  // The integer accessors of Int and Uint cut or reinterpret the bits and never check ranges.
  // Double truncates toward zero; out-of-range values saturate at the 64-bit limits (NaN gives
  // 0) and the 32-bit accessors take the low 32 bits of that 64-bit result.
  virtual int32_t IntValue() const = 0;      // slot 5
  virtual uint32_t UintValue() const = 0;    // slot 6
  virtual int64_t Int64Value() const = 0;    // slot 7
  virtual uint64_t Uint64Value() const = 0;  // slot 8
  virtual double DoubleValue() const = 0;    // slot 9: rounded to nearest for the integer kinds
  virtual bool IsInt() const = 0;            // slot 10
  virtual bool IsUint() const = 0;           // slot 11
  virtual bool IsDouble() const = 0;         // slot 12
  // Slot 13: Int outside the signed 32-bit range, Uint above 4294967295, every Double.
  virtual bool Is64Bit() const = 0;
};

class Int final : public IOXNumber {
 public:
  // Made only by the plain class allocation (in line: decoders make many): given back by size.
  using OXMemory::operator new;
  static void* operator new(std::size_t size) { return base::AllocateUninitializedInLine(size); }
  static void operator delete(void* memory, std::size_t size) noexcept {
    base::FreeMemoryInLine(memory, size);
  }
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kInt; }
  uint32_t Hash() const override;                        // low 32 bits of the magnitude
  void Describe(IOXStringAppender& out) const override;  // decimal, as "%lld"

  int32_t IntValue() const override { return static_cast<int32_t>(value_); }
  uint32_t UintValue() const override { return static_cast<uint32_t>(value_); }
  int64_t Int64Value() const override { return value_; }
  uint64_t Uint64Value() const override { return static_cast<uint64_t>(value_); }
  double DoubleValue() const override { return static_cast<double>(value_); }
  bool IsInt() const override { return true; }
  bool IsUint() const override { return false; }
  bool IsDouble() const override { return false; }
  bool Is64Bit() const override { return value_ < INT32_MIN || value_ > INT32_MAX; }

 private:
  friend Int* NewInt(int64_t value);
  friend void BuildNumberCaches() noexcept;
  explicit Int(int64_t value) noexcept : value_(value) {}
  static Int* ConstructImmortal(void* where, int64_t value) noexcept;

  int64_t value_;
};

class Uint final : public IOXNumber {
 public:
  // Made only by the plain class allocation (in line: decoders make many): given back by size.
  using OXMemory::operator new;
  static void* operator new(std::size_t size) { return base::AllocateUninitializedInLine(size); }
  static void operator delete(void* memory, std::size_t size) noexcept {
    base::FreeMemoryInLine(memory, size);
  }
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kUint; }
  uint32_t Hash() const override;                        // as Int's, of the bits read as signed
  void Describe(IOXStringAppender& out) const override;  // decimal, as "%llu"

  int32_t IntValue() const override { return static_cast<int32_t>(value_); }
  uint32_t UintValue() const override { return static_cast<uint32_t>(value_); }
  int64_t Int64Value() const override { return static_cast<int64_t>(value_); }
  uint64_t Uint64Value() const override { return value_; }
  double DoubleValue() const override { return static_cast<double>(value_); }
  bool IsInt() const override { return false; }
  bool IsUint() const override { return true; }
  bool IsDouble() const override { return false; }
  bool Is64Bit() const override { return value_ > UINT32_MAX; }

 private:
  friend Uint* NewUint(uint64_t value);
  friend void BuildNumberCaches() noexcept;
  explicit Uint(uint64_t value) noexcept : value_(value) {}
  static Uint* ConstructImmortal(void* where, uint64_t value) noexcept;

  uint64_t value_;
};

class Double final : public IOXNumber {
 public:
  // Made only by the plain class allocation (in line: decoders make many): given back by size.
  using OXMemory::operator new;
  static void* operator new(std::size_t size) { return base::AllocateUninitializedInLine(size); }
  static void operator delete(void* memory, std::size_t size) noexcept {
    base::FreeMemoryInLine(memory, size);
  }
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kDouble; }
  // Integral magnitudes hash like the Int or Uint of the same value; other values combine the
  // integral part modulo 4294967295 with the fraction scaled by 4294967295.
  uint32_t Hash() const override;
  void Describe(IOXStringAppender& out) const override;  // "%f": six digits after the point

  int32_t IntValue() const override;
  uint32_t UintValue() const override;
  int64_t Int64Value() const override;
  uint64_t Uint64Value() const override;
  double DoubleValue() const override { return value_; }
  bool IsInt() const override { return false; }
  bool IsUint() const override { return false; }
  bool IsDouble() const override { return true; }
  bool Is64Bit() const override { return true; }

 private:
  friend IOXNumber* NewDouble(double value);
  explicit Double(double value) noexcept : value_(value) {}

  double value_;
};

class IOXBool : public IOXType {
 public:
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kBool; }
  virtual bool BoolValue() const = 0;  // slot 5
};

// The two shared booleans. Equals and Hash are the identity defaults.
class Bool final : public IOXBool {
 public:
  // The shared true or false object: borrowed, immortal, built on first use (thread-safe).
  static Bool* Instance(bool value);

  void Describe(IOXStringAppender& out) const override;  // "true" or "false"
  bool BoolValue() const override { return value_ != 0; }

 private:
  template <class T>
  friend class base::Immortal;
  explicit Bool(bool value) noexcept : value_(value ? 1 : 0) {}

  uint8_t value_;
};

class IOXNull : public IOXType {
 public:
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kNull; }
};

// The shared null value. Equals and Hash are the identity defaults.
class Nil final : public IOXNull {
 public:
  // The one null object: borrowed, immortal, built on first use (thread-safe).
  static Nil* Instance();

  void Describe(IOXStringAppender& out) const override;  // "null"

 private:
  template <class T>
  friend class base::Immortal;
  Nil() noexcept = default;
};

// Creation. The plain forms return an owned reference, the kAutoRelease forms an autoreleased
// one. Values in -1..9 (Int) and 0..9 (Uint) give the shared immortal objects, for which owning
// and releasing are no-ops. Pass exactly int32_t/int64_t (uint32_t/uint64_t): other integer
// types may be ambiguous between the two widths.
Int* NewInt(int32_t value);
Int* NewInt(int64_t value);
Int* NewInt(AutoReleaseTag, int32_t value);
Int* NewInt(AutoReleaseTag, int64_t value);
Uint* NewUint(uint32_t value);
Uint* NewUint(uint64_t value);
Uint* NewUint(AutoReleaseTag, uint32_t value);
Uint* NewUint(AutoReleaseTag, uint64_t value);
// A zero of either sign gives the shared Int 0 (not a Double); every other value, NaN and the
// infinities included, a new Double. Do not assume the result answers IsDouble.
IOXNumber* NewDouble(double value);
IOXNumber* NewDouble(AutoReleaseTag, double value);

// ---------------------------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------------------------

// Builds the shared small numbers (Int -1..9, Uint 0..9) as immortal objects in static storage.
// Idempotent and thread-safe. The process start-up calls it before main; the creation functions
// above also call it if they run first (static initializers of other translation units), so the
// shared objects are always there when asked for.
void BuildNumberCaches() noexcept;

}  // namespace oxcore::data
