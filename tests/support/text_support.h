// Test helpers for the text classes: the units of a string, readable renderings of units and
// bytes, an exception matcher, and a string class without contiguous storage.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <typeinfo>

#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"

namespace oxcore::texttest {

// The code units of a string (empty for null).
std::u16string UnitsOf(const data::IOXString* string);
// The message of an exception as units (empty when it has none).
std::u16string MessageOf(const base::IOXException& exception);
// "61 e9 20ac": units or bytes in hexadecimal, for failure messages.
std::string Hex(const std::u16string& units);
std::string HexBytes(const void* bytes, std::size_t count);
// Units cut to bytes: for printing ASCII test texts.
std::string Narrow(const std::u16string& units);
// Units from an ASCII text.
std::u16string Widen(const std::string& text);

// Runs `body` and checks that it throws exactly the exception class E with the given message.
template <class E, class Body>
::testing::AssertionResult Raises(Body&& body, const std::string& message) {
  try {
    body();
  } catch (const base::IOXException& exception) {
    const std::string got = Narrow(MessageOf(exception));
    if (typeid(exception) != typeid(E)) {
      return ::testing::AssertionFailure() << "threw " << typeid(exception).name() << " \"" << got
                                           << "\" instead of " << typeid(E).name();
    }
    if (got != message) {
      return ::testing::AssertionFailure()
             << "message \"" << got << "\", expected \"" << message << "\"";
    }
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "nothing was thrown";
}

// A counted string whose units are reachable only through GetChars and CharAt (Chars is null),
// like a literal but with any units. Counts the calls, so tests can see how it is read.
class PlainString final : public data::IOXString {
 public:
  static PlainString* New(const std::u16string& units);  // owned

  IOXType* Copy() const override;
  int32_t Length() const override { return static_cast<int32_t>(units_.size()); }
  void GetChars(unichar* destination, int32_t start, int32_t count) const override;
  unichar CharAt(int32_t index) const override;
  const unichar* Chars() const override { return nullptr; }
  using data::IOXString::GetChars;

  mutable int getCharsCalls = 0;
  mutable int charAtCalls = 0;

 private:
  explicit PlainString(const std::u16string& units) : units_(units) {}
  std::u16string units_;
};

}  // namespace oxcore::texttest
