#include "tests/support/text_support.h"

#include <cstdio>

namespace oxcore::texttest {

std::u16string UnitsOf(const data::IOXString* string) {
  if (string == nullptr) return std::u16string();
  std::u16string units(static_cast<std::size_t>(string->Length()), u'\0');
  if (!units.empty()) string->GetChars(&units[0], 0, string->Length());
  return units;
}

std::u16string MessageOf(const base::IOXException& exception) {
  return UnitsOf(exception.Message());
}

std::string Hex(const std::u16string& units) {
  std::string text;
  char piece[8];
  for (char16_t unit : units) {
    std::snprintf(piece, sizeof piece, "%x", static_cast<unsigned>(unit));
    if (!text.empty()) text += ' ';
    text += piece;
  }
  return text;
}

std::string HexBytes(const void* bytes, std::size_t count) {
  std::string text;
  char piece[4];
  const auto* b = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(piece, sizeof piece, "%02x", static_cast<unsigned>(b[i]));
    if (!text.empty()) text += ' ';
    text += piece;
  }
  return text;
}

std::string Narrow(const std::u16string& units) {
  std::string text;
  for (char16_t unit : units) text += static_cast<char>(unit);
  return text;
}

std::u16string Widen(const std::string& text) {
  std::u16string units;
  for (char c : text) units += static_cast<char16_t>(static_cast<unsigned char>(c));
  return units;
}

PlainString* PlainString::New(const std::u16string& units) { return new PlainString(units); }

IOXType* PlainString::Copy() const { return data::NewString(this, 0, Length()); }

void PlainString::GetChars(unichar* destination, int32_t start, int32_t count) const {
  ++getCharsCalls;
  // The same checks as every string, from the library's default.
  if (static_cast<uint32_t>(start) > static_cast<uint32_t>(Length()) ||
      static_cast<uint32_t>(count) > static_cast<uint32_t>(Length() - start)) {
    base::ThrowRangeOutOfBounds(static_cast<uint32_t>(start), static_cast<uint32_t>(count),
                                Length());
  }
  if (count != 0 && destination == nullptr) base::ThrowBadBuffer(count);
  for (int32_t i = 0; i < count; ++i) destination[i] = units_[static_cast<std::size_t>(start + i)];
}

unichar PlainString::CharAt(int32_t index) const {
  ++charAtCalls;
  if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(Length())) {
    base::ThrowIndexOutOfBounds(index, Length());
  }
  return units_[static_cast<std::size_t>(index)];
}

}  // namespace oxcore::texttest
