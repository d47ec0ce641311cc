// Literals: immortal string objects over static single-byte text, interned process-wide so that
// one text always yields one object. The cache never allocates: its 1024 slots hold the literal
// objects in place, and at most 768 are used.
#pragma once

#include <atomic>
#include <cstdint>

#include "oxcore/base/spin_lock.h"
#include "oxcore/data/string.h"

namespace oxcore::impl {

// A string over NUL-terminated single-byte text that it does not own; each byte is one code unit
// of the same value (0 to 255).
class OXASCIIWrapper : public data::IOXString {
 public:
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kASCIIString; }
  OXASCIIWrapper() noexcept = default;

  bool Equals(const IOXType* other) const override;
  IOXType* Copy() const override;  // itself
  const char* UTF8String() const override { return text_; }
  int32_t Length() const final { return length_; }
  void GetChars(unichar* destination, int32_t start, int32_t count) const override;
  unichar CharAt(int32_t index) const override;
  const unichar* Chars() const override { return nullptr; }
  int32_t Encode(int32_t start, int32_t count, const util::IOXEncoding* encoding,
                 uint8_t replacement, uint8_t* destination, int32_t capacity,
                 int32_t* written) const override;
  const char* CString(const util::IOXEncoding* encoding) const override;

  using data::IOXString::GetChars;

  const char* Text() const noexcept { return text_; }

 protected:
  const char* text_ = nullptr;
  int32_t length_ = 0;
};

class OXLiteral final : public OXASCIIWrapper {
 public:
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kLiteral; }
  // Fills a free cache slot in place as an immortal literal.
  static OXLiteral* ConstructInPlace(void* slot, const char* text, int32_t length) noexcept;

 private:
  OXLiteral(const char* text, int32_t length) noexcept;
};

class OXLiteralCache {
 public:
  static constexpr int kSlots = 1024;
  static constexpr int kCapacity = 768;

  // Constant-initialized: a static cache is ready before any constructor of static storage runs.
  constexpr OXLiteralCache() noexcept = default;
  OXLiteralCache(const OXLiteralCache&) = delete;
  OXLiteralCache& operator=(const OXLiteralCache&) = delete;

  // The one process-wide cache (zero-filled static storage; usable before main).
  static OXLiteralCache& Instance() noexcept;

  // The literal for `text`; a 769th distinct text is fatal ("Literal Cache overrun!"). A text
  // already cached is found without the lock: a slot is published (its text pointer stored with
  // release order) only after its literal is built, and never changes afterwards, so a reader
  // that sees the pointer sees the whole literal. A miss takes the lock and probes again before
  // it inserts, so two threads adding the same new text still get one literal.
  OXLiteral* Add(const char* text, int32_t length);

  int32_t Count() const noexcept { return count_; }

 private:
  struct alignas(OXLiteral) Slot {
    unsigned char bytes[sizeof(OXLiteral)];
  };

  // The literal of `text` among the published slots from `index` on, or null at the first free
  // slot (whose index is left in `index`).
  OXLiteral* Probe(const char* text, int32_t length, uint32_t& index) const noexcept;

  base::SpinLock lock_;
  int32_t count_ = 0;
  Slot table_[kSlots] = {};
  // The text pointer of each slot's literal; null marks a free slot. Kept beside the objects so
  // that probing never reads a slot in which no literal was constructed.
  std::atomic<const char*> texts_[kSlots] = {};
};

}  // namespace oxcore::impl
