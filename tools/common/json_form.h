// The typed JSON form of a value (nccall --json and `key:=JSON`, ncdump --json and --encode):
// JSON's own types map to null, booleans, integers (JSON numbers without fraction or exponent),
// doubles (with one), strings, lists and maps with string keys. The other values are objects of
// one "$" key:
//   {"$data": "<base64>"}   {"$date": "2026-12-31T10:00:00.000Z"}
//   {"$double": "NaN" | "Infinity" | "-Infinity"}   {"$map": [[key, value], ...]}
// A map is written in the "$map" form when a key is not a string, or when it has a single key
// that begins with "$", so every value reads back as itself.
//
// Values are the library's objects; functions that make them return them autoreleased (call them
// inside a pool). Bad input raises FormError (scalar_forms.h) with a one-line message.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "oxcore/base/object.h"

namespace oxtools {

using Json = nlohmann::ordered_json;

Json ToJson(const oxcore::IOXType* value);
// Autoreleased; a malformed tagged object raises FormError.
oxcore::IOXType* FromJson(const Json& json);
// JSON text on one line (indent < 0) or indented; text that is not valid UTF-8 (a string with an
// unpaired surrogate) is shown with U+FFFD in its place.
std::string DumpJson(const Json& json, int indent = -1);

}  // namespace oxtools
