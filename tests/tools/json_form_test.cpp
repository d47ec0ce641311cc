// The typed JSON form of values.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/map.h"
#include "tests/tools/form_values.h"
#include "tools/common/json_form.h"
#include "tools/common/scalar_forms.h"
#include "tools/common/text_form.h"

namespace oxcore {
namespace {

using formtest::EveryKind;
using oxtools::Json;

// Turns the shared sample map into typed JSON, looks at the members that need a tag or a special
// number form, and reads the dumped text back to an equal map. A second test feeds FromJson texts
// that parse as JSON but break the tag rules or the integer range, and expects a FormError for
// each. Both open a pool before making any value.
TEST(ToolForms, TypedJsonCarriesEveryKindAndReadsBackEqual) {
  base::AutoReleaseScope pool;
  data::IOXMap* original = EveryKind();
  const Json json = oxtools::ToJson(original);
  EXPECT_EQ(json["blob"], Json({{"$data", "AAEC/w=="}}));
  EXPECT_EQ(json["when"], Json({{"$date", "2026-12-31T10:00:00.250Z"}}));
  EXPECT_EQ(json["nan"], Json({{"$double", "NaN"}}));
  EXPECT_EQ(json["inf"], Json({{"$double", "-Infinity"}}));
  // Json::array keeps the pairs as arrays; plain braces around pairs that start with a string
  // would make an object.
  EXPECT_EQ(json["keys"], Json({{"$map", Json::array({Json::array({7, "seven"})})}}));
  EXPECT_EQ(json["dollar"], Json({{"$map", Json::array({Json::array({"$data", "not data"})})}}));
  EXPECT_EQ(oxtools::DumpJson(json["whole"]), "3.0");
  EXPECT_TRUE(json["big"].is_number_integer());
  EXPECT_EQ(json["max"].get<int64_t>(), std::numeric_limits<int64_t>::max());

  // Through the text as well, as the tools print and read it.
  IOXType* back = oxtools::FromJson(Json::parse(oxtools::DumpJson(json, 2)));
  EXPECT_TRUE(original->Equals(back)) << oxtools::TextOf(back);
}

TEST(ToolForms, MalformedTaggedJsonIsRefused) {
  base::AutoReleaseScope pool;
  // The last two numbers are 2^63 and 2^64 - 1, too large for a signed 64-bit integer even inside
  // a list.
  for (const char* bad : {R"({"$data": 1})", R"({"$data": "A"})", R"({"$date": "yesterday"})",
                          R"({"$double": "nope"})", R"({"$map": [[1]]})", R"({"$map": 3})",
                          R"({"$what": 1})", "9223372036854775808", "[18446744073709551615]"}) {
    EXPECT_THROW(oxtools::FromJson(Json::parse(bad)), oxtools::FormError) << bad;
  }
}

}  // namespace
}  // namespace oxcore
