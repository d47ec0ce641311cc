// The readable text form of values, and the result lines nccall prints in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/util/date.h"
#include "tests/support/ncomm_client_support.h"
#include "tests/tools/form_values.h"
#include "tools/common/call_arguments.h"
#include "tools/common/json_form.h"
#include "tools/common/text_form.h"

namespace oxcore {
namespace {

using formtest::EveryKind;
using formtest::Str;

// Checks the readable text of values and the lines built from it. The first test compares exact
// strings for single values, keys and a nested map. The second sends a map with many kinds of
// value through SortedCopy and ResultLines, splits each line into key, operator and text, and
// feeds the text back to ParamValue; the serialized bytes of both values must match. Its end
// checks that sorting reaches into nested maps.
TEST(ToolForms, ReadableTextShowsEveryKindInTheParameterNotation) {
  base::AutoReleaseScope pool;
  IOXType* inner[] = {Str("a"),
                      data::NewMap(kAutoRelease, Str("k"), data::Nil::Instance(), nullptr)};
  // One key can stand bare and one holds a blank and must be quoted. With two entries there are
  // just two possible orders, and both are accepted below.
  data::IOXMap* map =
      data::NewMap(kAutoRelease, Str("plain.name-1"), data::NewList(kAutoRelease, 2, inner),
                   Str("needs quotes"), data::Bool::Instance(false), nullptr);
  const std::string text = oxtools::TextOf(map);
  // The map's own order decides the lines' order.
  const std::string list = "[\n    \"a\"\n    {\n      k = null\n    }\n  ]";
  EXPECT_TRUE(text == "{\n  plain.name-1 = " + list + "\n  \"needs quotes\" = false\n}" ||
              text == "{\n  \"needs quotes\" = false\n  plain.name-1 = " + list + "\n}")
      << text;

  struct Case {
    IOXType* value;
    const char* text;
  };
  const uint8_t bytes[] = {0, 1, 2};
  const Case kCases[] = {
      {data::NewInt(kAutoRelease, int64_t{-42}), "-42"},
      {data::NewUint(kAutoRelease, uint64_t{18446744073709551615u}), "18446744073709551615"},
      {data::NewDouble(kAutoRelease, 2.0), "2.0"},
      {data::Bool::Instance(true), "true"},
      {data::Nil::Instance(), "null"},
      {Str("tab\there"), "\"tab\\there\""},
      {data::NewData(kAutoRelease, bytes, 3), "base64:AAEC"},
      {util::NewDate(kAutoRelease, 1798711200.0), "@2026-12-31T10:00:00Z"},
      {data::NewList(kAutoRelease, 0, nullptr), "[]"},
      {data::NewMap(kAutoRelease, nullptr), "{}"},
  };
  for (const Case& c : kCases) EXPECT_EQ(oxtools::TextOf(c.value), c.text);
  EXPECT_EQ(oxtools::KeyText(data::NewInt(kAutoRelease, int32_t{3})), "3");
  // Quotes keep a string key apart from a bare word or number: the integer key 3 prints bare, the
  // string "true" does not.
  EXPECT_EQ(oxtools::KeyText(Str("true")), "\"true\"");
  EXPECT_EQ(oxtools::KeyText(Str("9lives")), "\"9lives\"");
}

// Each line nccall prints, typed back as the parameter it shows, gives the value that was
// printed; the lines come sorted by key, nested maps too.
TEST(ToolForms, ResultLinesTypeBackAsTheirValuesInKeyOrder) {
  base::AutoReleaseScope pool;
  data::IOXMap* sorted = Cast<data::IOXMap>(oxtools::SortedCopy(EveryKind()));
  const std::string lines = oxtools::ResultLines(sorted);
  std::vector<std::string> keys;
  size_t at = 0;
  for (size_t end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = lines.substr(at, end - at);
    // The key ends at the first blank, so this split works only for keys that are printed without
    // one.
    const size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    const std::string key = line.substr(0, blank);
    // " := " marks a value to be read as JSON, " = " one in the plain notation; the flag also sets
    // how many characters to skip.
    const bool json = line.compare(blank, 4, " := ") == 0;
    ASSERT_TRUE(json || line.compare(blank, 3, " = ") == 0) << line;
    IOXType* typed = oxtools::ParamValue(line.substr(blank + (json ? 4 : 3)), json);
    IOXType* printed = sorted->Get(Str(key.c_str()));
    EXPECT_EQ(nctest::Serialized(typed), nctest::Serialized(printed)) << line;
    keys.push_back(key);
  }
  // Without this count a dropped entry, or no lines at all, would pass the loop unnoticed.
  EXPECT_EQ(keys.size(), static_cast<size_t>(sorted->Count()));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(oxtools::DumpJson(oxtools::ToJson(oxtools::SortedCopy(data::NewMap(
                kAutoRelease, Str("b"),
                data::NewMap(kAutoRelease, Str("y"), Str("1"), Str("x"), Str("2"), nullptr),
                Str("a"), data::Nil::Instance(), nullptr)))),
            R"({"a":null,"b":{"x":"2","y":"1"}})");
}

}  // namespace
}  // namespace oxcore
