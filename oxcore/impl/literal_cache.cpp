#include "oxcore/impl/literal_cache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "oxcore/base/exception.h"
#include "oxcore/impl/text_checks.h"
#include "oxcore/util/encoding.h"

namespace oxcore::impl {

namespace {

// Zero-filled static storage with a constant initializer: ready before main, never destroyed
// (its destructor is trivial).
OXLiteralCache gLiteralCache;

}  // namespace

// ---------------------------------------------------------------------------------------------
// OXASCIIWrapper

bool OXASCIIWrapper::Equals(const IOXType* other) const {
  if (other == this) return true;
  if (other == nullptr) return false;
  const base::ValueKind kind = other->Kind();
  if (base::IsASCIIString(kind)) {
    const auto* wrapper = static_cast<const OXASCIIWrapper*>(other);
    return wrapper->length_ == length_ &&
           (length_ == 0 || std::memcmp(wrapper->text_, text_, length_) == 0);
  }
  if (!base::IsString(kind)) return false;
  const auto* string = static_cast<const data::IOXString*>(other);
  if (string->Length() != length_) return false;
  if (const unichar* chars = string->Chars()) return UnitsEqualBytes(chars, text_, length_);
  return EqualsString(string, kind);
}

IOXType* OXASCIIWrapper::Copy() const {
  // Literals are immortal, so this changes no count for them.
  return Retain(const_cast<OXASCIIWrapper*>(this));
}

void OXASCIIWrapper::GetChars(unichar* destination, int32_t start, int32_t count) const {
  CheckRange(start, count, length_);
  CheckBuffer(destination, count);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_) + start;
  for (int32_t i = 0; i < count; ++i) destination[i] = bytes[i];
}

unichar OXASCIIWrapper::CharAt(int32_t index) const {
  if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(length_)) {
    base::ThrowIndexOutOfBounds(index, length_);
  }
  return static_cast<unsigned char>(text_[index]);
}

int32_t OXASCIIWrapper::Encode(int32_t start, int32_t count, const util::IOXEncoding* encoding,
                               uint8_t replacement, uint8_t* destination, int32_t capacity,
                               int32_t* written) const {
  CheckRange(start, count, length_);
  if (capacity != 0 && (capacity < 0 || destination == nullptr)) base::ThrowBadBuffer(capacity);
  if (encoding == nullptr) base::ThrowNullPtr();
  if (!encoding->IsASCIICompatible()) {
    return IOXString::Encode(start, count, encoding, replacement, destination, capacity, written);
  }
  // The text's bytes are passed on unchanged.
  int32_t n = count;
  if (destination != nullptr) {
    n = std::min(count, capacity);
    if (n > 0) std::memcpy(destination, text_ + start, n);
  }
  if (written != nullptr) *written = n;
  return n;
}

const char* OXASCIIWrapper::CString(const util::IOXEncoding* encoding) const {
  if (encoding == nullptr) base::ThrowNullPtr();
  if (encoding->IsASCIICompatible()) return text_;
  return IOXString::CString(encoding);
}

// ---------------------------------------------------------------------------------------------
// OXLiteral

OXLiteral::OXLiteral(const char* text, int32_t length) noexcept {
  text_ = text;
  length_ = length;
}

OXLiteral* OXLiteral::ConstructInPlace(void* slot, const char* text, int32_t length) noexcept {
  auto* literal = new (slot) OXLiteral(text, length);
  literal->MakeImmortal();
  return literal;
}

// ---------------------------------------------------------------------------------------------
// OXLiteralCache

OXLiteralCache& OXLiteralCache::Instance() noexcept { return gLiteralCache; }

OXLiteral* OXLiteralCache::Add(const char* text, int32_t length) {
  if (text == nullptr) base::ThrowNullPtr();
  if (length < 0) base::ThrowBadBuffer(length);

  // Hashed before the lock is taken.
  const uint32_t hash = StringHash(text, length);

  lock_.Lock();
  uint32_t index = hash % kSlots;
  while (const char* stored = texts_[index]) {
    auto* literal = std::launder(reinterpret_cast<OXLiteral*>(table_[index].bytes));
    // The stored text matches when it agrees with the new text over length + 1 bytes (the new
    // terminator included). A stored text shorter than the new one cannot agree (its own
    // terminator comes first), and is never read past its end.
    if (length <= literal->Length() && std::memcmp(stored, text, length + 1u) == 0) {
      lock_.Unlock();
      return literal;
    }
    index = (index + 1) % kSlots;
  }
  if (count_ >= kCapacity) {
    // Released first: the fatal-error path may itself ask for literals.
    lock_.Unlock();
    base::FatalError("oxcore::impl::OXLiteralCache::Add", "Literal Cache overrun!");
  }
  OXLiteral* literal = OXLiteral::ConstructInPlace(table_[index].bytes, text, length);
  texts_[index] = text;
  ++count_;
  lock_.Unlock();
  return literal;
}

}  // namespace oxcore::impl
