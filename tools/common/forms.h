// The text forms that nccall and ncdump share: base64, ISO 8601 dates, numbers, the readable
// text form of a value and the typed JSON form of a value.
//
// Readable text (nccall's default output, ncdump's lines):
//   null  true  false  42  2.5  1.0  nan  inf  "text"  base64:AAEC  @2026-12-31T10:00:00Z
//   [ ... ] and { key = value ... } over several lines, two blanks per level; a string key that
//   is a plain name (letters, digits, '_', '.', '-', not starting with a digit) is shown bare.
//
// Typed JSON (nccall --json and `key:=JSON`, ncdump --json and --encode): JSON's own types map to
// null, booleans, integers (JSON numbers without fraction or exponent), doubles (with one),
// strings, lists and maps with string keys. The other values are objects of one "$" key:
//   {"$data": "<base64>"}   {"$date": "2026-12-31T10:00:00.000Z"}
//   {"$double": "NaN" | "Infinity" | "-Infinity"}   {"$map": [[key, value], ...]}
// A map is written in the "$map" form when a key is not a string, or when it has a single key
// that begins with "$", so every value reads back as itself.
//
// Values are the library's objects; functions that make them return them autoreleased (call them
// inside a pool). Bad input raises FormError with a one-line message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "oxcore/base/object.h"

namespace oxcore::data {
class IOXMap;
class IOXMutableMap;
}  // namespace oxcore::data

namespace oxtools {

using Json = nlohmann::ordered_json;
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

// The readable text of a value, nested values indented by `indent` blanks more per level.
std::string TextOf(const oxcore::IOXType* value, int indent = 0);
// A map key as the readable text shows it (bare name or value text).
std::string KeyText(const oxcore::IOXType* key);
// A results map as nccall prints it, one line per entry in the map's order, each in the form
// nccall takes as a parameter: "key = value" for numbers, booleans, null, dates and data (the
// readable text), "key := JSON" for strings, lists and maps (typed JSON on one line).
std::string ResultLines(const oxcore::data::IOXMap* map);
// The value with the entries of every map in it, nested ones too, sorted by their key's text
// (KeyText), so that printing it shows the same order whatever the maps' own (autoreleased; the
// value itself when it holds no list or map).
oxcore::IOXType* SortedCopy(oxcore::IOXType* value);

Json ToJson(const oxcore::IOXType* value);
// Autoreleased; a malformed tagged object raises FormError.
oxcore::IOXType* FromJson(const Json& json);
// JSON text on one line (indent < 0) or indented; text that is not valid UTF-8 (a string with an
// unpaired surrogate) is shown with U+FFFD in its place.
std::string DumpJson(const Json& json, int indent = -1);

}  // namespace oxtools
