#include "oxcore/data/mutable_string.h"

#include "oxcore/base/exception.h"
#include "oxcore/impl/format.h"
#include "oxcore/impl/text_checks.h"

namespace oxcore::data {

// ---------------------------------------------------------------------------------------------
// IOXMutableString

IOXMutableString* IOXMutableString::AppendFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  try {
    AppendFormatV(format, arguments);
  } catch (...) {
    va_end(arguments);
    throw;
  }
  va_end(arguments);
  return this;
}

IOXMutableString* IOXMutableString::Append(const IOXString* string) {
  if (string == nullptr) base::ThrowNullPtr();
  return InsertString(Length(), string);
}

int32_t IOXMutableString::ReplaceAll(const IOXString* target, const IOXString* replacement) {
  if (target == nullptr || replacement == nullptr) base::ThrowNullPtr();
  // An empty target would be found at every position: nothing is replaced.
  if (target->Length() == 0) return 0;
  // This string as target or replacement changes with every replacement: use a snapshot.
  Ref<IOXType> targetCopy;
  Ref<IOXType> replacementCopy;
  if (target == this) {
    targetCopy = Ref<IOXType>::Adopt(target->Copy());
    target = static_cast<const IOXString*>(targetCopy.get());
  }
  if (replacement == this) {
    replacementCopy = Ref<IOXType>::Adopt(replacement->Copy());
    replacement = static_cast<const IOXString*>(replacementCopy.get());
  }
  const int32_t length = replacement->Length();
  int32_t replaced = 0;
  OXRange found = Find(target, 0, Length());
  while (found.position != -1) {
    Replace(found.position, found.length, replacement);
    const int32_t resume = found.position + length;
    ++replaced;
    found = Find(target, resume, Length() - resume);
  }
  return replaced;
}

// ---------------------------------------------------------------------------------------------
// MutableString

bool MutableString::Equals(const IOXType* other) const { return IOXString::Equals(other); }

uint32_t MutableString::Hash() const { return HashOf(builder_.Data(), builder_.Count()); }

void MutableString::Describe(IOXStringAppender& out) const {
  out.AppendChars(builder_.Data(), builder_.Count());
}

IOXType* MutableString::Copy() const { return NewString(this, 0, Length()); }

int32_t MutableString::Length() const { return builder_.Count(); }

unichar MutableString::CharAt(int32_t index) const {
  if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(builder_.Count())) {
    base::ThrowIndexOutOfBounds(index, builder_.Count());
  }
  return builder_.Data()[index];
}

const unichar* MutableString::WCString() const {
  // The builder always keeps one spare unit after its content.
  builder_.Data()[builder_.Count()] = 0;
  return builder_.Data();
}

const unichar* MutableString::Chars() const { return WCString(); }

IOXMutableString* MutableString::AppendBytes(const void* bytes, int32_t count,
                                             const util::IOXEncoding* encoding) {
  builder_.AppendBytes(bytes, count, encoding);
  return this;
}

IOXMutableString* MutableString::AppendFormatV(const char* format, va_list arguments) {
  impl::AppendFormatV(builder_, format, arguments);
  return this;
}

IOXMutableString* MutableString::InsertChars(int32_t position, const unichar* units,
                                             int32_t count) {
  builder_.InsertChars(position, units, count);
  return this;
}

IOXMutableString* MutableString::InsertWCString(int32_t position, const unichar* text) {
  builder_.InsertChars(position, text, impl::TextLength(text));
  return this;
}

IOXMutableString* MutableString::InsertString(int32_t position, const IOXString* string,
                                              int32_t start, int32_t count) {
  builder_.InsertString(position, string, start, count);
  return this;
}

IOXMutableString* MutableString::InsertString(int32_t position, const IOXString* string) {
  if (string == nullptr) base::ThrowNullPtr();
  builder_.InsertString(position, string, 0, string->Length());
  return this;
}

IOXMutableString* MutableString::Delete(int32_t start, int32_t count) {
  builder_.Delete(start, count);
  return this;
}

IOXMutableString* MutableString::Clear() {
  builder_.Clear();
  return this;
}

IOXMutableString* MutableString::Trim() {
  builder_.Trim();
  return this;
}

IOXMutableString* MutableString::Replace(int32_t start, int32_t count, const IOXString* string) {
  builder_.Replace(start, count, string);
  return this;
}

UTF16String* MutableString::TakeString() { return builder_.ToString(); }

// ---------------------------------------------------------------------------------------------
// Creation

MutableString* NewMutableString(int32_t capacity) {
  if (capacity < 0) base::ThrowIllegalArgument("size < 0");
  auto* string = new MutableString();
  if (capacity > 0) {
    try {
      string->builder_.Reserve(capacity);
    } catch (...) {
      Release(string);
      throw;
    }
  }
  return string;
}

MutableString* NewMutableString(AutoReleaseTag, int32_t capacity) {
  return AutoRelease(NewMutableString(capacity));
}

}  // namespace oxcore::data
