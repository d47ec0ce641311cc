// Strings: immutable sequences of UTF-16 code units behind IOXString.
//
// Three kinds: literals (OXLiteral, interned, immortal, over static 7-bit text), heap strings
// (UTF16String: header and text in one block) and mutable strings (data/mutable_string.h). All
// kinds compare equal and hash alike when their code units agree.
//
// Lengths, indices and counts are numbers of code units in signed 32-bit integers. A range
// (start, count) fits a length L when start <= L and count <= L - start, compared unsigned.
#pragma once

#include <atomic>
#include <cstdint>

#include "oxcore/base/object.h"

namespace oxcore {
namespace util {
class IOXEncoding;
}

namespace data {

class MutableString;

// The result of Find: not found is position -1, length 0.
struct OXRange {
  int32_t position;
  int32_t length;
};

class IOXString : public util::IOXCloning {
 public:
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kString; }
  // Defaults, written only in terms of Length, CharAt, GetChars and Chars.
  bool Equals(const IOXType* other) const override;      // content comparison
  uint32_t Hash() const override;                        // the string hash
  void Describe(IOXStringAppender& out) const override;  // the text itself, no quotes

  // Slot 6: CString in UTF-8. Temporary unless the class says otherwise.
  virtual const char* UTF8String() const;
  virtual int32_t Length() const = 0;  // slot 7
  // Slot 8: copies the range's code units to `destination`.
  virtual void GetChars(unichar* destination, int32_t start, int32_t count) const;
  virtual unichar CharAt(int32_t index) const = 0;  // slot 9
  // Slot 10: NUL-terminated UTF-16 text; the string's storage (do not write through it) or a
  // temporary copy that lives until the current pool drains.
  virtual const unichar* WCString() const;
  // Slot 11: the string's own contiguous storage, or null when it has none.
  virtual const unichar* Chars() const = 0;
  // Slot 12: encodes a range into `destination` (or only counts when it is null); returns the
  // code units consumed and stores the bytes produced in `written`. Stops early, never raises
  // for unencodable text.
  virtual int32_t Encode(int32_t start, int32_t count, const util::IOXEncoding* encoding,
                         uint8_t replacement, uint8_t* destination, int32_t capacity,
                         int32_t* written) const;
  // Slot 13: the whole string, terminated, into the caller's buffer; false when it did not fit.
  virtual bool GetCString(char* buffer, int32_t size, const util::IOXEncoding* encoding) const;
  // Slot 14: the whole string in a temporary terminated buffer; raises
  // "IOXString::CString failed" when the encoding cannot represent it.
  virtual const char* CString(const util::IOXEncoding* encoding) const;

  void GetChars(unichar* destination) const;
  bool StartsWith(const IOXString* prefix) const;  // null raises OXNullPtr
  bool EndsWith(const IOXString* suffix) const;    // null raises OXNullPtr
  // The first occurrence of `target` lying wholly inside the range.
  OXRange Find(const IOXString* target, int32_t start, int32_t count) const;
  // An autoreleased MutableString with the same content.
  MutableString* MutableCopy() const;

  // The string hash of `count` code units.
  static uint32_t HashOf(const unichar* units, int32_t count);

 protected:
  // Content equality with another string of kind `kind`, reading both through the fastest view
  // each kind offers.
  bool EqualsString(const IOXString* other, base::ValueKind kind) const;
};

// A string stored as UTF-16 with a length and a cached hash (0 = not yet computed).
class UTF16Base : public IOXString {
 public:
  uint32_t Hash() const override;
  int32_t Length() const override { return length_; }
  unichar CharAt(int32_t index) const override;

 protected:
  explicit UTF16Base(int32_t length) noexcept : length_(length) {}

  int32_t length_;
  mutable std::atomic<uint32_t> hash_{0};
};

// The heap string: the object header is directly followed by the code units and a 0 unit, in one
// block. String builders rely on this: their heap buffers reserve kUTF16StringHeaderUnits code
// units in front of the text so that a buffer can become a UTF16String without copying.
class UTF16String final : public UTF16Base {
 public:
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kUTF16String; }
  // The default content comparison, with the other string's kind asked once: heap strings and
  // literals are compared in place, without a call per code unit or per string.
  bool Equals(const IOXType* other) const override;
  // The string hash of its own text, computed in place once (a decoded map's new keys are each
  // hashed once, without the general path's calls for the length and the text).
  uint32_t Hash() const override;
  IOXType* Copy() const override;  // this string, retained
  const unichar* WCString() const override { return Text(); }
  const unichar* Chars() const override { return Text(); }

  // Builds a UTF16String in place in a block whose first kUTF16StringHeaderUnits units are free
  // room and whose text (length units and a spare one) follows; stores the terminating 0.
  static UTF16String* ConstructInPlace(void* block, int32_t length) noexcept;
  // A new string of `length` code units, all 0, owned; the caller fills MutableText().
  static UTF16String* Allocate(int32_t length);
  // A new string (owned) of `count` UTF-8 bytes, decoded in one pass straight into its own block
  // (sized for one unit per byte, which no UTF-8 text exceeds). Bytes that do not decode
  // completely raise OXIllegalArgument "decode failed".
  static UTF16String* FromUTF8(const void* bytes, int32_t count);

  unichar* MutableText() noexcept { return const_cast<unichar*>(Text()); }

  // Every heap string's block has at least the size the block cache gives a request for its
  // header and text (base/allocators.h): the destructor notes that size, and the block is given
  // back by it.
  static void operator delete(void* memory) noexcept;

 private:
  explicit UTF16String(int32_t length) noexcept : UTF16Base(length) {}
  ~UTF16String() override;
  friend class IOXString;
  const unichar* Text() const noexcept {
    return reinterpret_cast<const unichar*>(reinterpret_cast<const char*>(this) +
                                            sizeof(UTF16String));
  }
};

static_assert(sizeof(UTF16String) % sizeof(unichar) == 0, "string header must be whole units");
// The size of a heap string's header in code units, shared with the string builders.
inline constexpr int32_t kUTF16StringHeaderUnits =
    static_cast<int32_t>(sizeof(UTF16String) / sizeof(unichar));

// The interned literal for static NUL-terminated text of `length` bytes: immortal and borrowed.
IOXString* Literal(const char* text, int32_t length);
template <std::size_t N>
IOXString* Literal(const char (&text)[N]) {
  return Literal(text, static_cast<int32_t>(N - 1));
}
// The empty literal.
IOXString* EmptyString();

// Creation. The plain forms return an owned reference (count 1); the kAutoRelease forms return it
// autoreleased. A (pointer, count) pair with a negative non-zero count or a null pointer raises
// through ThrowBadBuffer; count 0 with a null pointer gives the empty string.
UTF16String* NewString(const unichar* units, int32_t count);
UTF16String* NewString(AutoReleaseTag, const unichar* units, int32_t count);
UTF16String* NewString(const unichar* zeroTerminated);  // null raises OXNullPtr
UTF16String* NewString(AutoReleaseTag, const unichar* zeroTerminated);
// A copy of a range of `source`, which checks the range.
UTF16String* NewString(const IOXString* source, int32_t start, int32_t count);

}  // namespace data
}  // namespace oxcore
