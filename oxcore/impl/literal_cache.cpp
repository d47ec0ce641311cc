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

// memcmp(a, b, n) == 0 for the short texts of literals, without a call.
inline bool SameBytes(const char* a, const char* b, uint32_t n) noexcept {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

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

}  // namespace oxcore::impl

namespace oxcore::data {

// Here rather than with the other creation functions, so that the lookup is inlined into it.
IOXString* Literal(const char* text, int32_t length) {
  return impl::gLiteralCache.Add(text, length);
}

}  // namespace oxcore::data

namespace oxcore::impl {

OXLiteral* OXLiteralCache::Probe(const char* text, int32_t length, uint32_t& index) const noexcept {
  while (const char* stored = texts_[index].load(std::memory_order_acquire)) {
    auto* literal =
        std::launder(reinterpret_cast<OXLiteral*>(const_cast<unsigned char*>(table_[index].bytes)));
    // The stored text matches when it agrees with the new text over length + 1 bytes (the new
    // terminator included). A stored text shorter than the new one cannot agree (its own
    // terminator comes first), and is never read past its end.
    if (length <= literal->Length() && SameBytes(stored, text, length + 1u)) return literal;
    index = (index + 1) % kSlots;
  }
  return nullptr;
}

OXLiteral* OXLiteralCache::Add(const char* text, int32_t length) {
  if (text == nullptr) base::ThrowNullPtr();
  if (length < 0) base::ThrowBadBuffer(length);

  // Hashed before the lock is taken.
  const uint32_t start = StringHash(text, length) % kSlots;
  uint32_t index = start;
  if (OXLiteral* literal = Probe(text, length, index)) return literal;

  lock_.Lock();
  // Another thread may have inserted since: probe again from the start.
  index = start;
  if (OXLiteral* literal = Probe(text, length, index)) {
    lock_.Unlock();
    return literal;
  }
  if (count_ >= kCapacity) {
    // Released first: the fatal-error path may itself ask for literals.
    lock_.Unlock();
    base::FatalError("oxcore::impl::OXLiteralCache::Add", "Literal Cache overrun!");
  }
  OXLiteral* literal = OXLiteral::ConstructInPlace(table_[index].bytes, text, length);
  ++count_;
  texts_[index].store(text, std::memory_order_release);
  lock_.Unlock();
  return literal;
}

}  // namespace oxcore::impl
