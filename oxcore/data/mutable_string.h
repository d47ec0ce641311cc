// Mutable strings: counted strings whose content changes in place. The storage is an embedded
// UTF16BuilderT<255>, so texts of up to 255 units need no second allocation. Compares and hashes
// by its current content (the hash is never cached); Copy gives an immutable snapshot.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"

namespace oxcore::data {

class IOXMutableString : public IOXString {
 public:
  // Every mutator returns this string so that calls can be chained.
  virtual IOXMutableString* AppendBytes(const void* bytes, int32_t count,
                                        const util::IOXEncoding* encoding) = 0;        // 15
  virtual IOXMutableString* AppendFormatV(const char* format, va_list arguments) = 0;  // 16
  virtual IOXMutableString* InsertChars(int32_t position, const unichar* units,
                                        int32_t count) = 0;                             // 17
  virtual IOXMutableString* InsertWCString(int32_t position, const unichar* text) = 0;  // 18
  virtual IOXMutableString* InsertString(int32_t position, const IOXString* string, int32_t start,
                                         int32_t count) = 0;                              // 19
  virtual IOXMutableString* InsertString(int32_t position, const IOXString* string) = 0;  // 20
  virtual IOXMutableString* Delete(int32_t start, int32_t count) = 0;                     // 21
  virtual IOXMutableString* Clear() = 0;                                                  // 22
  virtual IOXMutableString* Trim() = 0;                                                   // 23
  virtual IOXMutableString* Replace(int32_t start, int32_t count,
                                    const IOXString* string) = 0;  // 24
  // Slot 25: the content as a new immutable string (owned); this string becomes empty.
  virtual UTF16String* TakeString() = 0;

  IOXMutableString* AppendFormat(const char* format, ...);
  // Appends the whole string; null raises OXNullPtr.
  IOXMutableString* Append(const IOXString* string);
  // Replaces every occurrence of `target`, resuming after each inserted replacement; returns the
  // number of replacements. An empty target replaces nothing and returns 0.
  int32_t ReplaceAll(const IOXString* target, const IOXString* replacement);
};

class MutableString final : public IOXMutableString {
 public:
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kMutableString; }
  bool Equals(const IOXType* other) const override;
  uint32_t Hash() const override;
  void Describe(IOXStringAppender& out) const override;
  IOXType* Copy() const override;  // a new UTF16String with the present content
  int32_t Length() const override;
  unichar CharAt(int32_t index) const override;
  // Both store a 0 unit after the content; the pointer is valid until the next change.
  const unichar* WCString() const override;
  const unichar* Chars() const override;

  IOXMutableString* AppendBytes(const void* bytes, int32_t count,
                                const util::IOXEncoding* encoding) override;
  IOXMutableString* AppendFormatV(const char* format, va_list arguments) override;
  IOXMutableString* InsertChars(int32_t position, const unichar* units, int32_t count) override;
  IOXMutableString* InsertWCString(int32_t position, const unichar* text) override;
  IOXMutableString* InsertString(int32_t position, const IOXString* string, int32_t start,
                                 int32_t count) override;
  IOXMutableString* InsertString(int32_t position, const IOXString* string) override;
  IOXMutableString* Delete(int32_t start, int32_t count) override;
  IOXMutableString* Clear() override;
  IOXMutableString* Trim() override;
  IOXMutableString* Replace(int32_t start, int32_t count, const IOXString* string) override;
  UTF16String* TakeString() override;

  using IOXString::GetChars;

  // The embedded builder, as an appender for descriptions and formatted output.
  data::IOXStringAppender& Appender() noexcept { return builder_; }

 private:
  friend MutableString* NewMutableString(int32_t capacity);
  MutableString() noexcept = default;

  mutable impl::UTF16BuilderT<255> builder_;
};

// A new empty mutable string; a negative capacity raises OXIllegalArgument "size < 0", a positive
// one is reserved at once.
MutableString* NewMutableString(int32_t capacity);
MutableString* NewMutableString(AutoReleaseTag, int32_t capacity);

}  // namespace oxcore::data
