// Kinds: every value class reports the kind that says what it is (and, for strings, how its text
// may be read); a class from outside the library gets its interface's general kind; the kind's
// predicates agree with the interfaces.
#include <gtest/gtest.h>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/value_kind.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/mutable_string.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/literal_cache.h"
#include "oxcore/util/date.h"
#include "tests/support/text_support.h"

namespace oxcore::data {
namespace {

using base::ValueKind;

TEST(ValueKindTest, EachValueReportsItsKind) {
  base::AutoReleaseScope pool;
  static const char kText[] = "kind";
  impl::OXASCIIWrapper wrapper;  // an ASCII string that is not a literal
  const uint8_t bytes[] = {1, 2};
  struct Case {
    const char* name;
    const IOXType* object;
    ValueKind kind;
  };
  const Case cases[] = {
      {"literal", Literal(kText), ValueKind::kLiteral},
      {"ASCII wrapper", &wrapper, ValueKind::kASCIIString},
      {"heap string", NewString(kAutoRelease, u"kind"), ValueKind::kUTF16String},
      {"mutable string", NewMutableString(kAutoRelease, 0), ValueKind::kMutableString},
      {"string of another class", AutoRelease(texttest::PlainString::New(u"kind")),
       ValueKind::kString},
      {"data", NewData(kAutoRelease, bytes, 2), ValueKind::kData},
      {"Int", NewInt(kAutoRelease, int32_t{1}), ValueKind::kInt},
      {"Uint", NewUint(kAutoRelease, uint32_t{1}), ValueKind::kUint},
      {"Double", NewDouble(kAutoRelease, 1.5), ValueKind::kDouble},
      {"Bool", Bool::Instance(true), ValueKind::kBool},
      {"Nil", Nil::Instance(), ValueKind::kNull},
      {"Date", util::NewDate(kAutoRelease, 1.0), ValueKind::kDate},
      {"List", AutoRelease(NewList(0, nullptr)), ValueKind::kFixedList},
      {"MutableList", AutoRelease(NewMutableList(0)), ValueKind::kMutableList},
      {"Map", AutoRelease(NewMap(nullptr)), ValueKind::kFixedMap},
      {"MutableMap", NewMutableMap(kAutoRelease, 0), ValueKind::kMutableMap},
      {"list iterator", AutoRelease(NewMutableList(0))->Iterator(), ValueKind::kOther},
  };
  for (const Case& c : cases) {
    const ValueKind kind = c.object->Kind();
    EXPECT_EQ(static_cast<int>(kind), static_cast<int>(c.kind)) << c.name;
    EXPECT_EQ(base::IsString(kind), dynamic_cast<const IOXString*>(c.object) != nullptr) << c.name;
    EXPECT_EQ(base::IsData(kind), dynamic_cast<const IOXData*>(c.object) != nullptr) << c.name;
    EXPECT_EQ(base::IsNumber(kind), dynamic_cast<const IOXNumber*>(c.object) != nullptr) << c.name;
    EXPECT_EQ(base::IsList(kind), dynamic_cast<const IOXList*>(c.object) != nullptr) << c.name;
    EXPECT_EQ(base::IsMap(kind), dynamic_cast<const IOXMap*>(c.object) != nullptr) << c.name;
    EXPECT_EQ(base::IsCloning(kind), dynamic_cast<const util::IOXCloning*>(c.object) != nullptr)
        << c.name;
    if (base::IsString(kind)) {
      const auto* string = static_cast<const IOXString*>(c.object);
      if (base::HasUTF16Storage(kind)) {
        EXPECT_NE(string->Chars(), nullptr) << c.name;
      }
      if (base::IsASCIIString(kind)) {
        EXPECT_EQ(string->Chars(), nullptr) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace oxcore::data
