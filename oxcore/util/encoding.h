// Character encodings: US-ASCII and UTF-8, each one immortal process-wide object. Encoding
// operations never raise: they stop early and report what they consumed.
//
// Capacities are compared as unsigned numbers; -1 means unbounded. A replacement byte of 0 means
// no replacement. A null source or a count not above 0 consumes and produces nothing. Counts of
// bytes or units never exceed INT32_MAX: an encoder that would pass it stops there.
#pragma once

#include <cstdint>

#include "oxcore/base/object.h"

namespace oxcore::util {

class IOXEncoding : public IOXType {
 public:
  void Describe(data::IOXStringAppender& out) const override;  // appends Name

  // Slot 5: encodes `count` units; returns units consumed, stores bytes produced in `written`.
  virtual int32_t Encode(const unichar* source, int32_t count, uint8_t replacement,
                         uint8_t* destination, int32_t capacity, int32_t* written) const = 0;
  // Slot 6: decodes `count` bytes; returns bytes consumed, stores units produced in `written`.
  virtual int32_t Decode(const uint8_t* source, int32_t count, unichar* destination,
                         int32_t capacity, int32_t* written) const = 0;
  virtual int32_t ByteCount(const unichar* source, int32_t count, uint8_t replacement) const;
  virtual int32_t CharCount(const uint8_t* source, int32_t count) const;
  virtual int32_t MaxBytes(int32_t count) const = 0;
  virtual bool IsASCIICompatible() const = 0;
  virtual bool IsUnicode() const = 0;
  virtual uint32_t MaxCodePoint() const = 0;
  virtual data::IOXString* Name() const = 0;
};

class ASCII final : public IOXEncoding {
 public:
  static const ASCII* Instance();

  int32_t Encode(const unichar* source, int32_t count, uint8_t replacement, uint8_t* destination,
                 int32_t capacity, int32_t* written) const override;
  int32_t Decode(const uint8_t* source, int32_t count, unichar* destination, int32_t capacity,
                 int32_t* written) const override;
  int32_t MaxBytes(int32_t count) const override { return count; }
  bool IsASCIICompatible() const override { return true; }
  bool IsUnicode() const override { return false; }
  uint32_t MaxCodePoint() const override { return 127; }
  data::IOXString* Name() const override;
};

class UTF8 final : public IOXEncoding {
 public:
  static const UTF8* Instance();

  int32_t Encode(const unichar* source, int32_t count, uint8_t replacement, uint8_t* destination,
                 int32_t capacity, int32_t* written) const override;
  int32_t Decode(const uint8_t* source, int32_t count, unichar* destination, int32_t capacity,
                 int32_t* written) const override;
  // Three bytes per unit (a pair of units takes four); saturates at INT32_MAX.
  int32_t MaxBytes(int32_t count) const override {
    return count > INT32_MAX / 3 ? INT32_MAX : 3 * count;
  }
  bool IsASCIICompatible() const override { return true; }
  bool IsUnicode() const override { return true; }
  uint32_t MaxCodePoint() const override { return 0x10FFFF; }
  data::IOXString* Name() const override;
};

// What UTF8::Encode and UTF8::Decode do, callable without the virtual call (the serializer's and
// the strings' hot paths). Runs of ASCII are converted several units at a time with exactly the
// results of the sequence-by-sequence rules, malformed input included.
int32_t EncodeUTF8(const unichar* source, int32_t count, uint8_t* destination, int32_t capacity,
                   int32_t* written) noexcept;
int32_t DecodeUTF8(const uint8_t* source, int32_t count, unichar* destination, int32_t capacity,
                   int32_t* written) noexcept;

}  // namespace oxcore::util
