// The format engine: every conversion with its flags, width and precision, the object
// conversions, line feeds, the errors and what they leave behind, and the allocation cost of
// Format.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "oxcore/base/allocators.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/mutable_string.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/impl/format.h"
#include "oxcore/util/encoding.h"
#include "tests/support/text_support.h"

namespace oxcore::impl {
namespace {

using base::OXIllegalArgument;
using base::OXIllegalState;
using base::OXNullPtr;
using texttest::Hex;
using texttest::Raises;
using texttest::UnitsOf;
using texttest::Widen;

class FormatTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

// What the engine appends for a format.
std::u16string F(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  UTF16BuilderT<255> out;
  AppendFormatV(out, format, arguments);
  va_end(arguments);
  return std::u16string(out.Data(), static_cast<std::size_t>(out.Count()));
}

// The C formatter's own rendering, for the conversions whose digits belong to the platform.
template <class T>
std::u16string C(const char* format, T value) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, value);
  return Widen(buffer);
}

// Describes itself by formatting into the same appender, possibly with a nested object.
class Nested final : public IOXType {
 public:
  Nested(int depth, const Nested* child) : depth_(depth), child_(child) {}
  void Describe(data::IOXStringAppender& out) const override {
    out.AppendFormat("{%d %@}", depth_, static_cast<const void*>(child_));
  }

 private:
  int depth_;
  const Nested* child_;
};

class Throwing final : public IOXType {
 public:
  void Describe(data::IOXStringAppender& out) const override {
    out.AppendASCII("half", 4);
    base::ThrowIllegalState("describe failed");
  }
};

TEST_F(FormatTest, IntegerConversions) {
  struct Case {
    const char* format;
    int value;
    std::u16string expected;
  };
  const Case cases[] = {
      {"%d%%", 5, u"5%"},
      {"%04d", 7, u"0007"},
      {"%x", 255, u"ff"},
      {"%X", 255, u"FF"},
      {"%#x", 255, u"0xff"},
      {"%+d", 3, u"+3"},
      {"% d", 5, u" 5"},
      {"%-4d|", 7, u"7   |"},
      {"%o", 8, u"10"},
      {"%u", -1, u"4294967295"},
      {"%i", -42, u"-42"},
      {"%.3d", 7, u"007"},
      {"%ld", 123456, u"123456"},
      {"%lu", -1, u"4294967295"},
      {"%hd", 65537, u"1"},
      {"%hhx", 0x1FF, u"ff"},
      {"%000000000005d", 5, u"00005"},  // 14 characters: the longest specification
      {"%c", 0x1E9, u"\xE9"},
      {"%C", 0x20AC, u"\x20AC"},
      {"%C", 0x120AC, u"\x20AC"},
      {"%5c|", 'a', u"a|"},  // width is ignored for characters
      {"%-3C|", 'b', u"b|"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(F(c.format, c.value)), Hex(c.expected)) << c.format;
  }
}

// Plain d, i, u, x and X are rendered by the engine itself; every such specification and every
// kind of value gives exactly what the C formatter gives, as do the neighbours that still go to it.
TEST_F(FormatTest, IntegersRenderedByTheEngineMatchTheCFormatter) {
  const char* const formats[] = {"%d",    "%i",   "%u",     "%x",    "%X",     "%1d",   "%5d",
                                 "%-5d|", "%05d", "%-05d|", "%012x", "%-12X|", "%199d", "%200d",
                                 "%+05d", "% 5d", "%#8x",   "%.4d",  "%8.3x",  "%hd"};
  const int values[] = {0, 7, -7, 9, 10, 255, 65535, -65536, 123456789, INT32_MAX, INT32_MIN, -1};
  for (const char* format : formats) {
    for (int value : values) {
      EXPECT_EQ(Hex(F(format, value)), Hex(C(format, value))) << format << " with " << value;
    }
  }
}

TEST_F(FormatTest, SixtyFourBitIntegersTakeSixtyFourBits) {
  EXPECT_EQ(F("%lld %d", 1LL << 40, 7), u"1099511627776 7");
  EXPECT_EQ(F("%llx|%d", -1LL, 8), u"ffffffffffffffff|8");
  EXPECT_EQ(F("%llu", 18446744073709551615ULL), u"18446744073709551615");
}

TEST_F(FormatTest, FloatingConversions) {
  struct Case {
    const char* format;
    double value;
    std::u16string expected;  // empty: whatever the C formatter gives
  };
  const Case cases[] = {
      {"%f", 1.5, u"1.500000"},    {"%8.3f", 3.14159, u"   3.142"}, {"%-8.1f|", 2.25, u"2.2     |"},
      {"%+.0f", 2.0, u"+2"},       {"%lf", 2.0, u"2.000000"},       {"%g", 0.5, u"0.5"},
      {"%G", 100000.0, u"100000"}, {"%e", 12345.678, u""},          {"%.2E", -0.000123, u""},
  };
  for (const Case& c : cases) {
    const std::u16string expected = c.expected.empty() ? C(c.format, c.value) : c.expected;
    EXPECT_EQ(F(c.format, c.value), expected) << c.format;
  }
}

TEST_F(FormatTest, TextConversions) {
  struct Case {
    const char* format;
    const char* text;
    std::u16string expected;
  };
  const Case cases[] = {
      {"%5s", "ab", u"   ab"},
      {"%-5s", "ab", u"ab   "},
      {"%.1s", "ab", u"a"},
      {"%.5s", "ab", u"ab"},
      {"%.s", "ab", u""},
      {"%s", nullptr, u"(null)"},
      {"%10s", nullptr, u"(null)"},  // no blanks around "(null)"
      {"%-10s|", nullptr, u"(null)|"},
      {"%20s", "x", std::u16string(19, u' ') + u"x"},
      {"%-20.2s|", "abc", u"ab" + std::u16string(18, u' ') + u"|"},
      {"%#+ s", "flags", u"flags"},
      {"%s", "a\nb", u"a\nb"},  // only the format's own line feeds become CR LF
      {"%s", "caf\xE9", u"caf\xE9"},
      {"%hs", "h", u"h"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(F(c.format, c.text)), Hex(c.expected)) << c.format;
  }
  // With a precision the text is read no further than that, terminated or not.
  const char unterminated[3] = {'x', 'y', 'z'};
  EXPECT_EQ(F("%.3s", unterminated), u"xyz");
  EXPECT_EQ(F("%.2s", unterminated), u"xy");
}

TEST_F(FormatTest, WideTextConversions) {
  struct Case {
    const char* format;
    const char16_t* text;
    std::u16string expected;
  };
  const Case cases[] = {
      {"%S", u"h\xE9\xD83D\xDE00", u"h\xE9\xD83D\xDE00"},
      {"%5S", u"ab", u"   ab"},
      {"%-4.1S|", u"xyz", u"x   |"},
      {"%.2S", u"\x20AC\x20AC\x20AC", u"\x20AC\x20AC"},
      {"%S", nullptr, u"(null)"},
      {"%8S", nullptr, u"(null)"},
      {"%lS", u"w", u"w"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(F(c.format, c.text)), Hex(c.expected)) << c.format;
  }
}

TEST_F(FormatTest, ObjectConversions) {
  data::MutableString* mutableString = data::NewMutableString(kAutoRelease, 0);
  mutableString->Append(data::Literal("mutable"));
  base::OXIllegalArgument exception(data::Literal("x"));
  struct Case {
    const char* format;
    const void* object;
    std::u16string expected;
  };
  const Case cases[] = {
      {"%@", data::Literal("\"no quotes\""), u"\"no quotes\""},
      {"%@", data::NewString(kAutoRelease, u"heap \xE9"), u"heap \xE9"},
      {"%@", mutableString, u"mutable"},
      {"%@", util::ASCII::Instance(), u"US-ASCII"},
      {"%@", nullptr, u"(null)"},
      {"%10@|", data::Literal("w"), u"w|"},  // width is ignored for objects
      {"%&", mutableString, u"oxcore::data::MutableString"},
      {"%&", data::NewString(kAutoRelease, u"s"), u"oxcore::data::UTF16String"},
      {"%&", data::Literal("l"), u"oxcore::impl::OXLiteral"},
      {"%&", &exception, u"oxcore::base::OXIllegalArgument"},
      {"%&", nullptr, u"(null)"},
      {"%-20&|", util::UTF8::Instance(), u"oxcore::util::UTF8|"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(F(c.format, c.object)), Hex(c.expected)) << c.format;
  }
}

TEST_F(FormatTest, DescriptionsMayFormatIntoTheSameAppender) {
  const Nested inner(2, nullptr);
  const Nested outer(1, &inner);
  EXPECT_EQ(F("<%@>", static_cast<const void*>(&outer)), u"<{1 {2 (null)}}>");
}

TEST_F(FormatTest, ExceptionsOfDescriptionsPassThrough) {
  const Throwing throwing;
  UTF16BuilderT<255> out;
  EXPECT_TRUE(Raises<OXIllegalState>(
      [&] { AppendFormat(out, "a%@b", static_cast<const void*>(&throwing)); }, "describe failed"));
  EXPECT_EQ(std::u16string(out.Data(), out.Count()), u"ahalf");
}

TEST_F(FormatTest, Pointers) {
  int target = 12345;
  const void* p = &target;
  EXPECT_EQ(F("%p", p), C("%p", p));
  EXPECT_EQ(F("%#p", p), C("%#p", p));
  EXPECT_EQ(F("%20p|", p), C("%20p|", p));
  EXPECT_EQ(F("%p", static_cast<const void*>(nullptr)), u"(null)");
  EXPECT_EQ(F("%#20p", static_cast<const void*>(nullptr)), u"(null)");
}

TEST_F(FormatTest, CountConversionNeverWrites) {
  int target = 12345;
  EXPECT_EQ(F("a%nb", &target), u"ab");
  EXPECT_EQ(target, 12345);
  EXPECT_EQ(F("a%nb%d", &target, 4), u"ab4") << "the pointer is taken as the argument";
  EXPECT_EQ(F("%n", static_cast<int*>(nullptr)), u"(null)");
}

TEST_F(FormatTest, LineFeeds) {
  struct Case {
    const char* format;
    std::u16string expected;
  };
  const Case cases[] = {
      {"a\nb", u"a\r\nb"}, {"a\r\nb", u"a\r\r\nb"}, {"\n", u"\r\n"}, {"\n\n", u"\r\n\r\n"},
      {"x\n", u"x\r\n"},   {"plain", u"plain"},     {"", u""},       {"%%\n%%", u"%\r\n%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(F(c.format)), Hex(c.expected)) << c.format;
  }
  EXPECT_EQ(F("%d\n%d", 1, 2), u"1\r\n2");
}

TEST_F(FormatTest, APercentThatEndsTheFormatIsWritten) {
  EXPECT_EQ(F("100%"), u"100%");
  EXPECT_EQ(F("%"), u"%");
  EXPECT_EQ(F("%d%", 5), u"5%");
}

TEST_F(FormatTest, RenderingsAreCutAt255Characters) {
  EXPECT_EQ(F("%300d", 1), std::u16string(255, u' ')) << "the first 255 characters are kept";
  EXPECT_EQ(F("%-300d|", 1), u"1" + std::u16string(254, u' ') + u"|");
  EXPECT_EQ(F("%.300f", 1.0).size(), 255u);
  // The engine's own text conversions are not cut.
  EXPECT_EQ(F("%300s", "x").size(), 300u);
}

TEST_F(FormatTest, Errors) {
  struct Case {
    const char* format;
    const char* message;
    std::u16string left;  // what stays in the appender
  };
  const Case cases[] = {
      {"%*d", "'*' not supported as field width", u""},
      {"%-*d", "'*' not supported as field width", u""},
      {"%.*d", "'*' not supported as field precision", u""},
      {"%5.*s", "'*' not supported as field precision", u""},
      {"%q", "Invalid format spec", u""},
      {"%5", "Invalid format spec", u""},
      {"%-", "Invalid format spec", u""},
      {"%5.", "Invalid format spec", u""},
      {"%l", "Invalid format spec", u""},
      {"%lq", "Invalid format spec", u""},
      {"%5*d", "Invalid format spec", u""},
      {"%0000000000005d", "Invalid format spec", u""},  // 15 characters
      {"%+++++++++++++d", "Invalid format spec", u""},
      {"ab%q", "Invalid format spec", u"ab"},
      {"x\ny%*d", "'*' not supported as field width", u"x\r\ny"},
      {"%%%q", "Invalid format spec", u"%"},
  };
  for (const Case& c : cases) {
    UTF16BuilderT<255> out;
    out.AppendASCII("[", 1);
    EXPECT_TRUE(Raises<OXIllegalArgument>([&] { AppendFormat(out, c.format, 1, 2); }, c.message))
        << c.format;
    EXPECT_EQ(Hex(std::u16string(out.Data(), out.Count())), Hex(u"[" + c.left)) << c.format;
  }
  UTF16BuilderT<255> out;
  out.AppendASCII("kept ", 5);
  EXPECT_TRUE(Raises<OXIllegalArgument>([&] { AppendFormat(out, "%d %s %q", 1, "two"); },
                                        "Invalid format spec"));
  EXPECT_EQ(std::u16string(out.Data(), out.Count()), u"kept 1 two ");
  EXPECT_TRUE(Raises<OXNullPtr>([&] { AppendFormat(out, nullptr); }, ""));
  EXPECT_TRUE(Raises<OXNullPtr>([] { data::Format(static_cast<const char*>(nullptr)); }, ""));
}

TEST_F(FormatTest, FormatMakesAString) {
  data::UTF16String* owned = data::Format("%s=%d", "answer", 42);
  EXPECT_EQ(UnitsOf(owned), u"answer=42");
  EXPECT_EQ(owned->RefCount(), 1);
  Release(owned);
  EXPECT_EQ(UnitsOf(data::Format(kAutoRelease, "%@!", data::Literal("auto"))), u"auto!");
  EXPECT_EQ(UnitsOf(data::Format(kAutoRelease, "%400s", "long")).size(), 400u);
  EXPECT_TRUE(
      Raises<OXIllegalArgument>([] { data::Format(kAutoRelease, "%q"); }, "Invalid format spec"));
}

TEST_F(FormatTest, ATypicalMessageCostsOneAllocation) {
  IOXType* literal = data::Literal("GetChars");
  const uint64_t before = base::HeapAllocationCount();
  data::UTF16String* message =
      data::Format("Index out of bounds %d  [%d:%d] in %@ (%s, %5.2f, %#x)\n", 7, 0, 3,
                   static_cast<const void*>(literal), "range", 1.25, 255);
  EXPECT_EQ(base::HeapAllocationCount() - before, 1u);
  EXPECT_EQ(UnitsOf(message), u"Index out of bounds 7  [0:3] in GetChars (range,  1.25, 0xff)\r\n");
  Release(message);

  // Formatting into a builder on the stack costs nothing.
  UTF16BuilderT<255> out;
  const uint64_t start = base::HeapAllocationCount();
  AppendFormat(out, "%d %s %@ %&", 1, "two", static_cast<const void*>(literal),
               static_cast<const void*>(literal));
  EXPECT_EQ(base::HeapAllocationCount() - start, 0u);
}

TEST_F(FormatTest, UTF8BuilderReceivesFormattedText) {
  UTF8BuilderT<1023> out;
  out.AppendFormat("%s %C %@\n", "caf", 0xE9, data::Literal("x"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), out.Count()),
            "caf \xC3\xA9 x\r\n");
}

}  // namespace
}  // namespace oxcore::impl
