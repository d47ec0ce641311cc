// The tools' forms of single values: base64, ISO 8601 dates and doubles.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "tools/common/scalar_forms.h"

namespace oxcore {
namespace {

// Checks the conversions between single values and their text, mostly through tables that are run
// in both directions, so a formatter and its parser must agree on each row. Text that breaks a
// form must end in a FormError instead of a partly read value. The last test covers the narrowing
// of a size_t length to int32_t, which fails the same way.
TEST(ToolForms, Base64EncodesAndDecodesRfc4648AndRefusesOtherText) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // The last row holds a NUL, so its length is given; a plain literal would end at the first byte.
  const Case kCases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const Case& c : kCases) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
    EXPECT_EQ(oxtools::EncodeBase64(bytes, c.bytes.size()), c.text);
    const oxtools::Bytes decoded = oxtools::DecodeBase64(c.text);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.bytes) << c.text;
  }
  // In turn: padding one short, too much padding, text after the padding, a line feed, a foreign
  // character, padding in front.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm*v", "=Zg="}) {
    EXPECT_THROW(oxtools::DecodeBase64(bad), oxtools::FormError) << bad;
  }
}

TEST(ToolForms, IsoDatesFormatInUtcAndParseWithFractionsAndOffsets) {
  struct Case {
    int64_t milliseconds;
    const char* text;
  };
  // Negative counts must borrow from the day before: -1 is the last millisecond of 1969. Years
  // outside 0000 to 9999 carry a sign.
  const Case kCases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1798711200000, "2026-12-31T10:00:00Z"},
      {1798711200250, "2026-12-31T10:00:00.250Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {-62167219200000, "0000-01-01T00:00:00Z"},
      {253402300800000, "+10000-01-01T00:00:00Z"},
      {-62198755200000, "-0001-01-01T00:00:00Z"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(oxtools::FormatIsoDate(c.milliseconds), c.text);
    EXPECT_EQ(oxtools::ParseIsoDate(c.text), c.milliseconds) << c.text;
  }
  // The offset is subtracted to reach UTC: 12:30 at +02:30 and 09:00 at -01:00 are both 10:00Z.
  EXPECT_EQ(oxtools::ParseIsoDate("2026-12-31T12:30:00+02:30"), 1798711200000);
  EXPECT_EQ(oxtools::ParseIsoDate("2026-12-31T09:00:00-01:00"), 1798711200000);
  EXPECT_EQ(oxtools::ParseIsoDate("2026-12-31T10:00:00.2504Z"), 1798711200250);
  // Digits past the third are rounded, and the carry may reach the seconds: .9996 becomes 1000 ms.
  EXPECT_EQ(oxtools::ParseIsoDate("2026-12-31T10:00:00.9996Z"), 1798711201000);
  for (const char* bad : {"2026-12-31", "2026-12-31T10:00:00", "2026-13-01T00:00:00Z",
                          "2026-02-29T00:00:00Z", "2026-12-31T24:00:00Z", "2026-12-31 10:00:00Z",
                          "2026-12-31T10:00:00.Z", "2026-12-31T10:00:00Zx", "26-12-31T10:00:00Z"}) {
    EXPECT_THROW(oxtools::ParseIsoDate(bad), oxtools::FormError) << bad;
  }
}

TEST(ToolForms, DoublesShowTheShortestTextThatReadsBackWithAPointOrExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const Case kCases[] = {{2.5, "2.5"},
                         {1.0, "1.0"},
                         {-0.0, "-0.0"},
                         {0.1, "0.1"},
                         {1e300, "1e+300"},
                         {1.0 / 3, "0.3333333333333333"},
                         {std::numeric_limits<double>::quiet_NaN(), "nan"},
                         {-std::numeric_limits<double>::infinity(), "-inf"}};
  // Comparing text also tells -0.0 from 0.0, which compare equal as doubles.
  for (const Case& c : kCases) EXPECT_EQ(oxtools::FormatDouble(c.value), c.text);
}

TEST(ToolForms, LengthsBeyondTheLibrarysInt32AreRefusedByName) {
  constexpr size_t kMost = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  EXPECT_EQ(oxtools::CheckedLength(0, "text"), 0);
  EXPECT_EQ(oxtools::CheckedLength(kMost, "text"), std::numeric_limits<int32_t>::max());
  try {
    oxtools::CheckedLength(kMost + 1, "list");
    ADD_FAILURE() << "no FormError";
  } catch (const oxtools::FormError& error) {
    EXPECT_STREQ(error.what(), "list too long");
  }
}

}  // namespace
}  // namespace oxcore
