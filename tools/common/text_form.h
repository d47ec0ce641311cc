// The readable text form of a value (nccall's default output, ncdump's lines):
//   null  true  false  42  2.5  1.0  nan  inf  "text"  base64:AAEC  @2026-12-31T10:00:00Z
//   [ ... ] and { key = value ... } over several lines, two blanks per level; a string key that
//   is a plain name (letters, digits, '_', '.', '-', not starting with a digit) is shown bare.
//
// Values are the library's objects; functions that make them return them autoreleased (call them
// inside a pool).
#pragma once

#include <string>

#include "oxcore/base/object.h"

namespace oxcore::data {
class IOXMap;
}  // namespace oxcore::data

namespace oxtools {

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

}  // namespace oxtools
