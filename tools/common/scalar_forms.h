// The text forms of single values that nccall and ncdump share: base64 of bytes, ISO 8601 of
// calendar dates, the shortest decimal of doubles and the UTF-8 bytes of strings. The readable
// text form (text_form.h) and the typed JSON form (json_form.h) are built on them.
//
// Functions that make library objects return them autoreleased (call them inside a pool). Bad
// input raises FormError with a one-line message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace oxcore::data {
class IOXString;
}  // namespace oxcore::data

namespace oxtools {

using Bytes = std::vector<uint8_t>;

class FormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// RFC 4648 base64 with "=" padding. Decoding accepts exactly that form (no blanks, no line
// breaks) and raises FormError otherwise.
std::string EncodeBase64(const uint8_t* bytes, size_t count);
Bytes DecodeBase64(const std::string& text);

// "YYYY-MM-DDTHH:MM:SS[.mmm]Z" in UTC; the fraction only when the milliseconds are not whole
// seconds. Years outside 0..9999 are written with a sign and at least four digits.
std::string FormatIsoDate(int64_t milliseconds);
// The same forms, with any number of fraction digits (rounded to milliseconds) and "Z" or an
// offset "+HH:MM" / "-HH:MM". Raises FormError for anything else.
int64_t ParseIsoDate(const std::string& text);

// The shortest decimal text that reads back as the same double, always with "." or an exponent
// ("1.0", "2.5", "1e+300"); "nan", "inf", "-inf" for the others.
std::string FormatDouble(double value);

// The UTF-8 bytes of a string, embedded NUL units included.
std::string Utf8Of(const oxcore::data::IOXString* string);
// A new string from UTF-8 bytes (autoreleased); invalid UTF-8 raises FormError.
oxcore::data::IOXString* StringOfUtf8(const std::string& text);

// `size` as a library length (int32); beyond that raises FormError "<what> too long".
int32_t CheckedLength(size_t size, const char* what);

}  // namespace oxtools
