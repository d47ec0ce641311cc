// Values for the tests of the tools' text forms (autoreleased: call them inside a pool).
#pragma once

#include <cstdint>
#include <limits>

#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/util/date.h"
#include "tools/common/scalar_forms.h"

namespace oxcore::formtest {

// Builds the shared sample for the text-form tests: one autoreleased map holding each kind of
// value, with nested lists and maps. Str turns UTF-8 literals into keys and strings, and EveryKind
// puts them together with numbers, bytes, a date and two maps whose keys do not fit a plain JSON
// object. A caller needs an open pool, which must outlive its use of the map.
inline IOXType* Str(const char* text) { return oxtools::StringOfUtf8(text); }

// One value of every kind, nested ones included (autoreleased).
inline data::IOXMap* EveryKind() {
  const uint8_t bytes[] = {0, 1, 2, 0xFF};
  // An integer key cannot name a JSON member, so this map calls for the $map form.
  data::MutableMap* nonStringKeys = data::NewMutableMap(kAutoRelease, 2);
  nonStringKeys->PutIfAbsent(data::NewInt(kAutoRelease, int32_t{7}), Str("seven"));
  // A real key spelled like a tag: written as a plain object it would read back as bytes.
  data::MutableMap* dollarKey = data::NewMutableMap(kAutoRelease, 1);
  dollarKey->PutIfAbsent(Str("$data"), Str("not data"));
  IOXType* items[] = {data::NewInt(kAutoRelease, int32_t{1}), Str("two"), data::Nil::Instance()};
  return data::NewMap(
      kAutoRelease, Str("int"), data::NewInt(kAutoRelease, int64_t{-42}), Str("big"),
      data::NewInt(kAutoRelease, int64_t{5000000000}), Str("max"),
      data::NewInt(kAutoRelease, std::numeric_limits<int64_t>::max()), Str("double"),
      data::NewDouble(kAutoRelease, 2.5), Str("whole"), data::NewDouble(kAutoRelease, 3.0),
      Str("nan"), data::NewDouble(kAutoRelease, std::numeric_limits<double>::quiet_NaN()),
      Str("inf"), data::NewDouble(kAutoRelease, -std::numeric_limits<double>::infinity()),
      Str("yes"), data::Bool::Instance(true), Str("none"), data::Nil::Instance(), Str("text"),
      Str("h\u00e9 \"q\"\n"), Str("blob"), data::NewData(kAutoRelease, bytes, 4), Str("when"),
      util::NewDate(kAutoRelease, 1798711200.25), Str("list"),
      data::NewList(kAutoRelease, 3, items), Str("keys"), nonStringKeys, Str("dollar"), dollarKey,
      Str("empty"), data::NewMap(kAutoRelease, nullptr), nullptr);
}

}  // namespace oxcore::formtest
