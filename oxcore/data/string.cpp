/*
 * Gives strings of different storage kinds shared default behaviour and implements UTF16String,
 * which keeps the object and its zero-terminated text in one block. The defaults first ask Chars
 * for contiguous units and read them in place; on null they fetch units through GetChars, in small
 * pieces where they can. Strings of different kinds can be equal, so both routes have to give the
 * same equality and hash results. Byte conversions all run through Encode, which CString and
 * UTF8String point at a temporary buffer. New UTF16String objects are allocated, filled and then
 * handed out as owned references, or autoreleased ones in the AutoReleaseTag forms.
 */
#include "oxcore/data/string.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "oxcore/base/allocators.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/mutable_string.h"
#include "oxcore/data/string_appender.h"
#include "oxcore/impl/literal_cache.h"
#include "oxcore/impl/text_checks.h"
#include "oxcore/util/encoding.h"

namespace oxcore::data {

namespace {

// Also the chunk size in Encode for strings without contiguous storage.
constexpr int32_t kWindowUnits = 64;

// Reads the units of a string relative to a base index, `limit` units in all. Strings with
// contiguous storage are read in place; others through a buffer refilled with one GetChars call
// per 64 units.
class CharWindow {
 public:
  CharWindow(const IOXString* string, int32_t base, int32_t limit)
      : string_(string), direct_(string->Chars()), base_(base), limit_(limit) {
    if (direct_ != nullptr) direct_ += base;
  }
  CharWindow(const CharWindow&) = delete;
  CharWindow& operator=(const CharWindow&) = delete;

  // The index counts from the base and must be below the limit, or Fill would ask for a negative
  // count. Since start_ and end_ both begin at 0, the first buffered access fills the window.
  unichar operator[](int32_t index) {
    if (direct_ != nullptr) return direct_[index];
    if (index < start_ || index >= end_) Fill(index);
    return buffer_[index - start_];
  }

  // The units in place, or null when the string has no contiguous storage.
  const unichar* Direct() const noexcept { return direct_; }

 private:
  // The window starts at the requested index, so stepping back refills it too. With a limit of
  // 200, reading 64 after 0..63 loads 64..127, and going back to 61 loads 61..124.
  void Fill(int32_t index) {
    start_ = index;
    end_ = std::min(index + kWindowUnits, limit_);
    string_->GetChars(buffer_, base_ + index, end_ - index);
  }

  const IOXString* string_;
  const unichar* direct_;
  int32_t base_;
  int32_t limit_;
  int32_t start_ = 0;
  int32_t end_ = 0;
  unichar buffer_[kWindowUnits];
};

// Whether `count` units of `a` from `aBase` equal those of `b` from `bBase`.
bool UnitsEqual(const IOXString* a, int32_t aBase, const IOXString* b, int32_t bBase,
                int32_t count) {
  // Also lets empty comparisons succeed before any window is built. Callers make sure that both
  // strings have `count` units from their bases.
  if (count <= 0) return true;
  CharWindow left(a, aBase, count);
  CharWindow right(b, bBase, count);
  if (left.Direct() != nullptr && right.Direct() != nullptr) {
    return std::memcmp(left.Direct(), right.Direct(), sizeof(unichar) * count) == 0;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (left[i] != right[i]) return false;
  }
  return true;
}

// The bytes of `length` code units and the terminating 0, computed without wrapping (a 32-bit
// size would wrap to 0 for INT32_MAX units).
uint64_t TerminatedBytes(int32_t length) noexcept {
  // Three units need (3 + 1) * 2 = 8 bytes.
  return (static_cast<uint64_t>(length) + 1u) * sizeof(unichar);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// IOXString defaults

bool IOXString::Equals(const IOXType* other) const {
  if (other == this) return true;
  if (other == nullptr) return false;
  const base::ValueKind kind = other->Kind();
  if (!base::IsString(kind)) return false;
  return EqualsString(static_cast<const IOXString*>(other), kind);
}

// Takes the kind the caller has already fetched, which must belong to `other`. An ASCII wrapper is
// compared byte against unit when this string is contiguous; otherwise it falls through to the
// general comparison, as other kinds do. Both branches settle the lengths first, because
// UnitsEqual takes a single count for both sides.
bool IOXString::EqualsString(const IOXString* other, base::ValueKind kind) const {
  const int32_t length = Length();
  if (base::IsASCIIString(kind)) {
    const auto* wrapper = static_cast<const impl::OXASCIIWrapper*>(other);
    if (wrapper->Length() != length) return false;
    if (const unichar* chars = Chars())
      return impl::UnitsEqualBytes(chars, wrapper->Text(), length);
  } else if (other->Length() != length) {
    return false;
  }
  return UnitsEqual(this, 0, other, 0, length);
}

uint32_t IOXString::Hash() const {
  const int32_t length = Length();
  if (const unichar* chars = Chars()) return HashOf(chars, length);
  // Only the first and last 8 units count; fetch just those.
  unichar taken[16];
  if (length <= 16) {
    GetChars(taken, 0, length);
    return HashOf(taken, length);
  }
  // For 20 units this takes 0..7 and 12..19. Longer strings that differ only in the middle
  // therefore hash alike, and Equals has to tell them apart.
  GetChars(taken, 0, 8);
  GetChars(taken + 8, length - 8, 8);
  // Must give what HashOf gives for the same text, since a contiguous string with equal content
  // hashes through that path. The mask keeps the shift below 32: length 33 shifts by 1, length 32
  // by 0.
  uint32_t h = static_cast<uint32_t>(length);
  for (unichar unit : taken) h = h * 257u + unit;
  return h + (h << (static_cast<uint32_t>(length) & 31u));
}

// A null pointer is accepted as long as the count is not positive.
uint32_t IOXString::HashOf(const unichar* units, int32_t count) {
  if (count > 0 && units == nullptr) base::ThrowBadBuffer(count);
  return impl::StringHash(units, count);
}

void IOXString::Describe(IOXStringAppender& out) const { out.AppendString(this); }

const char* IOXString::UTF8String() const { return CString(util::UTF8::Instance()); }

void IOXString::GetChars(unichar* destination, int32_t start, int32_t count) const {
  impl::CheckRange(start, count, Length());
  impl::CheckBuffer(destination, count);
  // Leaves before memcpy, so a null destination with nothing to copy does not reach it.
  if (count == 0) return;
  if (const unichar* chars = Chars()) {
    std::memcpy(destination, chars + start, sizeof(unichar) * count);
    return;
  }
  for (int32_t i = 0; i < count; ++i) destination[i] = CharAt(start + i);
}

void IOXString::GetChars(unichar* destination) const { GetChars(destination, 0, Length()); }

// The result is either the string's own storage, which must not be written to, or a terminated
// copy in a temporary buffer.
const unichar* IOXString::WCString() const {
  if (const unichar* chars = Chars()) return chars;
  const int32_t length = Length();
  const uint64_t bytes = TerminatedBytes(length);
  // Length 2147483646 needs 4294967294 bytes and passes; one unit more needs 4294967296 and is
  // refused. The check makes the narrowing cast below lossless.
  if (bytes > UINT32_MAX) base::ThrowOutOfMemory();  // more than a temporary buffer can hold
  auto* buffer = static_cast<unichar*>(
      base::TemporaryBuffer(static_cast<uint32_t>(bytes), base::Malloc::Instance()));
  GetChars(buffer, 0, length);
  buffer[length] = 0;
  return buffer;
}

// Returns the number of units consumed and stores the number of bytes in `written`, if that is not
// null. A null destination, allowed only with capacity 0, selects counting: nothing is stored and
// the bytes are added up.
int32_t IOXString::Encode(int32_t start, int32_t count, const util::IOXEncoding* encoding,
                          uint8_t replacement, uint8_t* destination, int32_t capacity,
                          int32_t* written) const {
  impl::CheckRange(start, count, Length());
  if (capacity != 0 && (capacity < 0 || destination == nullptr)) base::ThrowBadBuffer(capacity);
  if (encoding == nullptr) base::ThrowNullPtr();

  const unichar* chars = Chars();
  unichar buffer[kWindowUnits];
  // Held in 64 bits so that the sum can be tested against INT32_MAX before it is narrowed.
  int64_t total = 0;
  int32_t consumed = 0;
  for (int32_t done = 0; done < count;) {
    const unichar* chunk;
    int32_t units;
    if (chars != nullptr) {
      chunk = chars + start + done;
      units = count - done;
    } else {
      units = std::min(kWindowUnits, count - done);
      GetChars(buffer, start + done, units);
      chunk = buffer;
    }
    int32_t bytes = 0;
    int32_t taken;
    if (destination != nullptr) {
      // Each chunk continues where the last one ended: with capacity 100 and 64 bytes written, the
      // next call gets offset 64 and 36 bytes of room.
      taken = encoding->Encode(chunk, units, replacement, destination + total,
                               capacity - static_cast<int32_t>(total), &bytes);
    } else {
      // Counting: the encoder reports where it would stop, as it does when it stores.
      taken = encoding->Encode(chunk, units, replacement, nullptr, -1, &bytes);
      // Stops before adding the chunk, so the byte and unit totals still describe the same text.
      if (total + bytes > INT32_MAX) break;
    }
    total += bytes;
    consumed += taken;
    done += units;
    // The encoder stopped inside this chunk. Going on would leave a gap in the output; the short
    // return value tells the caller instead.
    if (taken < units) break;
  }
  if (written != nullptr) *written = static_cast<int32_t>(total);
  return consumed;
}

bool IOXString::GetCString(char* buffer, int32_t size, const util::IOXEncoding* encoding) const {
  if (size <= 0) base::ThrowBadBuffer(-1);  // the capacity size - 1 is negative
  // Must come before Encode, which would take a null buffer with size 1 as a counting request and
  // return normally, leaving the terminator to be written through null.
  if (buffer == nullptr) base::ThrowNullPtr();
  const int32_t length = Length();
  int32_t written = 0;
  const int32_t consumed =
      Encode(0, length, encoding, 0, reinterpret_cast<uint8_t*>(buffer), size - 1, &written);
  // Encode was given size - 1 bytes, so the terminator has a place even when the text was cut. The
  // return value then reports the cut as false.
  buffer[written] = 0;
  return consumed == length;
}

const char* IOXString::CString(const util::IOXEncoding* encoding) const {
  if (encoding == nullptr) base::ThrowNullPtr();
  const int32_t length = Length();
  const int32_t maxBytes = encoding->MaxBytes(length);
  // INT32_MAX is refused like a negative bound, so the buffer size with its terminator stays
  // within 2^31 - 1 bytes.
  if (maxBytes < 0 || maxBytes == INT32_MAX) base::ThrowOutOfMemory();
  auto* buffer = static_cast<char*>(
      base::TemporaryBuffer(static_cast<uint32_t>(maxBytes) + 1u, base::Malloc::Instance()));
  int32_t written = 0;
  const int32_t consumed =
      Encode(0, length, encoding, 0, reinterpret_cast<uint8_t*>(buffer), maxBytes, &written);
  // Unlike GetCString, incomplete text is an error here and is not returned.
  if (consumed < length) base::ThrowException("IOXString::CString failed");
  buffer[written] = 0;
  return buffer;
}

bool IOXString::StartsWith(const IOXString* prefix) const {
  if (prefix == nullptr) base::ThrowNullPtr();
  const int32_t count = prefix->Length();
  if (count > Length()) return false;
  return UnitsEqual(this, 0, prefix, 0, count);
}

bool IOXString::EndsWith(const IOXString* suffix) const {
  if (suffix == nullptr) base::ThrowNullPtr();
  const int32_t count = suffix->Length();
  const int32_t length = Length();
  if (count > length) return false;
  // A suffix of 3 units in a string of 10 is compared from unit 7. An empty suffix matches.
  return UnitsEqual(this, length - count, suffix, 0, count);
}

// Searches only the given range, but the location returned counts from the start of the string.
// The result is {-1, 0} when nothing matches.
OXRange IOXString::Find(const IOXString* target, int32_t start, int32_t count) const {
  impl::CheckRange(start, count, Length());
  if (target == nullptr) base::ThrowNullPtr();
  const OXRange notFound{-1, 0};
  const int32_t targetLength = target->Length();
  // The order of these two tests decides the empty cases: an empty range finds nothing, not even
  // an empty target, while an empty target in a non-empty range is found at `start`.
  if (count == 0 || targetLength > count) return notFound;
  if (targetLength == 0) return OXRange{start, 0};

  CharWindow wanted(target, 0, targetLength);
  const unichar first = wanted[0];
  // Last offset where the target still fits: 10 units and a target of 3 give 7, so i + j stays
  // below count.
  const int32_t last = count - targetLength;
  const unichar* chars = Chars();
  if (chars != nullptr && wanted.Direct() != nullptr) {
    const unichar* units = chars + start;
    for (int32_t i = 0; i <= last; ++i) {
      if (units[i] == first &&
          std::memcmp(units + i, wanted.Direct(), sizeof(unichar) * targetLength) == 0) {
        return OXRange{start + i, targetLength};
      }
    }
    return notFound;
  }
  CharWindow here(this, start, count);
  for (int32_t i = 0; i <= last; ++i) {
    if (here[i] != first) continue;
    int32_t j = 1;
    while (j < targetLength && here[i + j] == wanted[j]) ++j;
    if (j == targetLength) return OXRange{start + i, targetLength};
  }
  return notFound;
}

MutableString* IOXString::MutableCopy() const {
  MutableString* copy = NewMutableString(kAutoRelease, 0);
  copy->Append(this);
  return copy;
}

// ---------------------------------------------------------------------------------------------
// UTF16Base and UTF16String

uint32_t UTF16Base::Hash() const {
  uint32_t hash = hash_.load(std::memory_order_relaxed);
  // 0 stands for "not computed yet"; a text that really hashes to 0 is recomputed on each call.
  // Relaxed order is enough, because threads racing here compute the same value from the same text
  // and publish nothing else through the field.
  if (hash == 0) {
    hash = IOXString::Hash();
    hash_.store(hash, std::memory_order_relaxed);
  }
  return hash;
}

unichar UTF16Base::CharAt(int32_t index) const {
  // As unsigned, a negative index becomes huge (-1 is 4294967295), so one comparison covers both
  // ends.
  if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(length_)) {
    base::ThrowIndexOutOfBounds(index, length_);
  }
  // If WCString resolved to the IOXString default with Chars null, the per-unit fallback in
  // GetChars would call back here without end.
  return WCString()[index];
}

uint32_t UTF16String::Hash() const {
  uint32_t hash = hash_.load(std::memory_order_relaxed);
  if (hash == 0) {
    hash = impl::StringHash(Text(), length_);
    hash_.store(hash, std::memory_order_relaxed);
  }
  return hash;
}

bool UTF16String::Equals(const IOXType* other) const {
  if (other == this) return true;
  if (other == nullptr) return false;
  const base::ValueKind kind = other->Kind();
  if (kind == base::ValueKind::kUTF16String) {
    const auto* string = static_cast<const UTF16String*>(other);
    if (string->length_ != length_) return false;
    // Cached hashes that differ settle it without reading the text.
    const uint32_t mine = hash_.load(std::memory_order_relaxed);
    const uint32_t theirs = string->hash_.load(std::memory_order_relaxed);
    // A 0 on either side means unknown and decides nothing. Equal hashes do not prove equality
    // either, so the text is still compared.
    if (mine != 0 && theirs != 0 && mine != theirs) return false;
    return std::memcmp(Text(), string->Text(), sizeof(unichar) * length_) == 0;
  }
  if (base::IsASCIIString(kind)) {
    const auto* wrapper = static_cast<const impl::OXASCIIWrapper*>(other);
    return wrapper->Length() == length_ && impl::UnitsEqualBytes(Text(), wrapper->Text(), length_);
  }
  return base::IsString(kind) && EqualsString(static_cast<const IOXString*>(other), kind);
}

// Shares the object instead of duplicating the text; the caller gets a further reference to
// release.
IOXType* UTF16String::Copy() const { return Retain(const_cast<UTF16String*>(this)); }

// operator delete receives just the pointer, and length_ is gone once the destructor has ended, so
// the size is noted here for FreeNotedBlock.
UTF16String::~UTF16String() {
  base::NoteBlockSize(sizeof(UTF16String) +
                      (static_cast<std::size_t>(length_) + 1u) * sizeof(unichar));
}

void UTF16String::operator delete(void* memory) noexcept { base::FreeNotedBlock(memory); }

// The block needs room for the object and length + 1 units. Text already placed behind the object
// is kept; the terminator is stored here because the block may be uninitialized.
UTF16String* UTF16String::ConstructInPlace(void* block, int32_t length) noexcept {
  auto* string = new (block) UTF16String(length);
  string->MutableText()[length] = 0;
  return string;
}

UTF16String* UTF16String::Allocate(int32_t length) {
  if (length < 0) base::ThrowBadBuffer(length);
  // The tail is zero-filled, which also stores the terminating 0.
  const uint64_t extra = TerminatedBytes(length);
  // Can be true only where size_t has 32 bits.
  if (extra > SIZE_MAX) base::ThrowOutOfMemory();
  return new (base::ExtraBytes{static_cast<std::size_t>(extra)}) UTF16String(length);
}

UTF16String* UTF16String::FromUTF8(const void* bytes, int32_t count) {
  impl::CheckBuffer(bytes, count);
  const auto* source = static_cast<const uint8_t*>(bytes);
  // One unit per byte is enough: UTF-8 sequences of 1 to 3 bytes give one unit and those of 4
  // bytes give two.
  const std::size_t size =
      sizeof(UTF16String) + (static_cast<std::size_t>(count) + 1u) * sizeof(unichar);
  void* block = base::AllocateUninitializedInLine(size);
  auto* text = reinterpret_cast<unichar*>(static_cast<char*>(block) + sizeof(UTF16String));
  // Plain ASCII (the common case) is widened in one simple pass; anything else decoded.
  uint32_t any = 0;
  for (int32_t k = 0; k < count; ++k) {
    // Collects the high bits of all bytes. The bytes C3 A9 give EB, which is at least 80 hex, so
    // the widened text is overwritten by decoding and `units` becomes 1.
    any |= source[k];
    text[k] = source[k];
  }
  int32_t units = count;
  if (any >= 0x80 && util::DecodeUTF8(source, count, text, count, &units) != count) {
    // No object exists in the block yet, so the raw memory is freed directly, before the throw.
    base::FreeMemory(block);
    base::ThrowIllegalArgument("decode failed");
  }
  return ConstructInPlace(block, units);
}

// ---------------------------------------------------------------------------------------------
// Creation

IOXString* EmptyString() {
  // Literal runs once, on the first call, and later calls return the same object.
  static IOXString* const empty = Literal("", 0);
  return empty;
}

UTF16String* NewString(const unichar* units, int32_t count) {
  impl::CheckBuffer(units, count);
  UTF16String* string = UTF16String::Allocate(count);
  // The guard keeps a null `units` with count 0 away from memcpy.
  if (count > 0) std::memcpy(string->MutableText(), units, sizeof(unichar) * count);
  return string;
}

UTF16String* NewString(AutoReleaseTag, const unichar* units, int32_t count) {
  return AutoRelease(NewString(units, count));
}

UTF16String* NewString(const unichar* zeroTerminated) {
  return NewString(zeroTerminated, impl::TextLength(zeroTerminated));
}

UTF16String* NewString(AutoReleaseTag, const unichar* zeroTerminated) {
  return AutoRelease(NewString(zeroTerminated));
}

UTF16String* NewString(const IOXString* source, int32_t start, int32_t count) {
  if (source == nullptr) base::ThrowNullPtr();
  // Checked before allocating, so that a bad count never asks for a huge block.
  impl::CheckRange(start, count, source->Length());
  UTF16String* string = UTF16String::Allocate(count);
  try {
    source->GetChars(string->MutableText(), start, count);
  } catch (...) {
    // GetChars belongs to the source and may throw; the new string has no other owner yet, so it
    // is released before the exception goes on.
    Release(string);
    throw;
  }
  return string;
}

}  // namespace oxcore::data
