// String builders: inline storage and growth, the hand-over of the heap block to the result
// string, the editing operations with their checks, decoding, and the UTF-8 builder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "oxcore/base/allocators.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/util/encoding.h"
#include "tests/support/sanitizers.h"
#include "tests/support/text_support.h"

namespace oxcore::impl {
namespace {

using base::HeapAllocationCount;
using base::OXIllegalArgument;
using base::OXNullPtr;
using base::OXOutOfRange;
using data::kUTF16StringHeaderUnits;
using texttest::Hex;
using texttest::PlainString;
using texttest::Raises;
using texttest::UnitsOf;

class BuildersTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

std::u16string Content(const UTF16Builder& builder) {
  return std::u16string(builder.Data(), static_cast<std::size_t>(builder.Count()));
}

std::string Content(const UTF8Builder& builder) {
  return std::string(reinterpret_cast<const char*>(builder.Data()),
                     static_cast<std::size_t>(builder.Count()));
}

void Fill(UTF16Builder& builder, int32_t count, char16_t unit = u'x') {
  const std::u16string units(static_cast<std::size_t>(count), unit);
  builder.AppendChars(units.data(), count);
}

data::IOXString* Str(const char16_t* text) { return data::NewString(kAutoRelease, text); }

TEST_F(BuildersTest, UTF16BuilderGrowsToTheHeapAtThe256thUnit) {
  UTF16BuilderT<255> builder;
  EXPECT_EQ(builder.Capacity(), 255);
  uint64_t before = HeapAllocationCount();
  Fill(builder, 255);
  EXPECT_TRUE(builder.IsInline());
  EXPECT_EQ(HeapAllocationCount() - before, 0u);

  Fill(builder, 1, u'y');
  EXPECT_FALSE(builder.IsInline());
  EXPECT_EQ(HeapAllocationCount() - before, 1u);
  EXPECT_EQ(builder.Count(), 256);
  // The block (header room, text, spare unit) is a whole multiple of 256 units.
  EXPECT_EQ((builder.Capacity() + kUTF16StringHeaderUnits + 1) % 256, 0);
  EXPECT_GE(builder.Capacity(), 256);
  EXPECT_EQ(Content(builder), std::u16string(255, u'x') + u"y");

  // Growth is rare: filling up to the capacity costs nothing more.
  before = HeapAllocationCount();
  Fill(builder, builder.Capacity() - builder.Count());
  EXPECT_EQ(HeapAllocationCount() - before, 0u);
  Fill(builder, 1);
  EXPECT_EQ(HeapAllocationCount() - before, 1u);
  EXPECT_EQ((builder.Capacity() + kUTF16StringHeaderUnits + 1) % 256, 0);
}

TEST_F(BuildersTest, ToStringHandsTheHeapBlockOverWithoutCopying) {
  UTF16BuilderT<255> builder;
  Fill(builder, 300, u'h');
  const unichar* text = builder.Data();
  data::UTF16String* string = builder.ToString();
  EXPECT_EQ(UnitsOf(string), std::u16string(300, u'h'));
  EXPECT_EQ(string->Chars()[300], 0);
  EXPECT_EQ(string->RefCount(), 1);
  EXPECT_EQ(string->Hash(), data::IOXString::HashOf(string->Chars(), 300));
  // The shrinking reallocation keeps the block in place (the sanitizers' allocators always move).
  if (!sanitizers::kAddress && !sanitizers::kThread) {
    EXPECT_EQ(string->Chars(), text) << "the text was copied";
  }
  EXPECT_TRUE(builder.IsInline());
  EXPECT_EQ(builder.Count(), 0);
  EXPECT_EQ(builder.Capacity(), 255);
  Release(string);

  // The builder is reusable; an empty one gives an empty heap string.
  data::UTF16String* empty = builder.ToString();
  EXPECT_EQ(empty->Length(), 0);
  EXPECT_EQ(empty->Chars()[0], 0);
  Release(empty);
  Fill(builder, 3, u'r');
  EXPECT_EQ(UnitsOf(builder.ToString(kAutoRelease)), u"rrr");
}

TEST_F(BuildersTest, PlainUTF16Builder) {
  UTF16Builder plain;
  EXPECT_EQ(plain.Capacity(), 0);
  EXPECT_TRUE(plain.IsInline());
  plain.Data()[plain.Count()] = 0;  // room for the terminator even without storage
  plain.AppendASCII("abc", 3);
  EXPECT_FALSE(plain.IsInline());
  EXPECT_EQ(Content(plain), u"abc");

  UTF16Builder reserved(1000);
  EXPECT_GE(reserved.Capacity(), 1000);
  EXPECT_EQ(reserved.Count(), 0);
  const uint64_t before = HeapAllocationCount();
  Fill(reserved, 1000);
  EXPECT_EQ(HeapAllocationCount() - before, 0u);

  EXPECT_TRUE(Raises<OXIllegalArgument>([] { UTF16Builder negative(-1); }, "size < 0"));
}

TEST_F(BuildersTest, InsertChecksThePosition) {
  UTF16BuilderT<255> builder;
  builder.AppendASCII("abc", 3);
  builder.InsertChars(3, u"d", 1);  // at count: appends
  EXPECT_EQ(Content(builder), u"abcd");
  EXPECT_TRUE(Raises<OXOutOfRange>([&] { builder.InsertChars(5, u"x", 1); },
                                   "Index out of bounds 5  [0:5]"));
  EXPECT_TRUE(Raises<OXOutOfRange>([&] { builder.InsertChars(-1, u"x", 1); },
                                   "Index out of bounds -1  [0:5]"));
  EXPECT_TRUE(Raises<OXOutOfRange>([&] { builder.InsertString(5, Str(u"x"), 0, 1); },
                                   "Index out of bounds 5  [0:5]"));
  EXPECT_TRUE(Raises<OXNullPtr>([&] { builder.InsertChars(0, nullptr, 1); }, ""));
  EXPECT_TRUE(Raises<OXIllegalArgument>([&] { builder.InsertChars(0, u"x", -1); }, "length < 0"));
  EXPECT_TRUE(Raises<OXNullPtr>([&] { builder.InsertString(0, nullptr, 0, 0); }, ""));
  EXPECT_TRUE(Raises<OXOutOfRange>([&] { builder.InsertString(0, Str(u"xy"), 1, 2); },
                                   "Index out of bounds 3  [0:2]"));
  EXPECT_EQ(Content(builder), u"abcd") << "failed insertions change nothing";
  builder.InsertChars(0, nullptr, 0);
  EXPECT_EQ(Content(builder), u"abcd");
}

TEST_F(BuildersTest, Editing) {
  struct Case {
    const char* name;
    void (*edit)(UTF16Builder&);
    std::u16string expected;
  };
  const Case cases[] = {
      {"insert in the middle", [](UTF16Builder& b) { b.InsertChars(2, u"XY", 2); }, u"abXYcde"},
      {"insert at 0", [](UTF16Builder& b) { b.InsertChars(0, u"XY", 2); }, u"XYabcde"},
      {"insert a range of a string", [](UTF16Builder& b) { b.InsertString(1, Str(u"0123"), 1, 2); },
       u"a12bcde"},
      {"insert a range of a literal",
       [](UTF16Builder& b) { b.InsertString(5, data::Literal("0123"), 2, 2); }, u"abcde23"},
      {"delete", [](UTF16Builder& b) { b.Delete(1, 3); }, u"ae"},
      {"delete all", [](UTF16Builder& b) { b.Delete(0, 5); }, u""},
      {"delete nothing at the end", [](UTF16Builder& b) { b.Delete(5, 0); }, u"abcde"},
      {"replace by a longer string", [](UTF16Builder& b) { b.Replace(1, 2, Str(u"xyz")); },
       u"axyzde"},
      {"replace by a shorter string", [](UTF16Builder& b) { b.Replace(1, 3, Str(u"z")); }, u"aze"},
      {"replace by the empty string", [](UTF16Builder& b) { b.Replace(0, 5, data::EmptyString()); },
       u""},
      {"replace an empty range", [](UTF16Builder& b) { b.Replace(5, 0, Str(u"!")); }, u"abcde!"},
      {"replace with a literal", [](UTF16Builder& b) { b.Replace(0, 1, data::Literal("AA")); },
       u"AAbcde"},
      {"replace with a string without storage",
       [](UTF16Builder& b) { b.Replace(4, 1, AutoRelease(PlainString::New(u"EEE"))); }, u"abcdEEE"},
      {"replace growing to the heap",
       [](UTF16Builder& b) {
         b.Replace(2, 1, data::NewString(kAutoRelease, std::u16string(300, u'-').c_str()));
       },
       u"ab" + std::u16string(300, u'-') + u"de"},
  };
  for (const Case& c : cases) {
    UTF16BuilderT<255> builder;
    builder.AppendASCII("abcde", 5);
    c.edit(builder);
    EXPECT_EQ(Hex(Content(builder)), Hex(c.expected)) << c.name;
  }
}

TEST_F(BuildersTest, EditingChecks) {
  UTF16BuilderT<255> builder;
  builder.AppendASCII("abcde", 5);
  EXPECT_TRUE(Raises<OXOutOfRange>([&] { builder.Delete(3, 3); }, "Index out of bounds 6  [0:5]"));
  EXPECT_TRUE(Raises<OXOutOfRange>([&] { builder.Delete(6, 0); }, "Index out of bounds 6  [0:5]"));
  EXPECT_TRUE(Raises<OXOutOfRange>([&] { builder.Replace(4, 2, Str(u"x")); },
                                   "Index out of bounds 6  [0:5]"));
  EXPECT_TRUE(Raises<OXNullPtr>([&] { builder.Replace(0, 1, nullptr); }, ""));
  EXPECT_EQ(Content(builder), u"abcde");
}

TEST_F(BuildersTest, SourcesInsideTheBuilderItself) {
  UTF16BuilderT<255> builder;
  for (int i = 0; i < 200; ++i) builder.AppendChars(i % 2 ? u"o" : u"e", 1);
  const std::u16string original = Content(builder);
  // Doubling moves the text to the heap while the source is the inline array.
  builder.InsertChars(1, builder.Data(), builder.Count());
  const std::u16string doubled = original.substr(0, 1) + original + original.substr(1);
  EXPECT_EQ(Content(builder), doubled);
  builder.AppendChars(builder.Data() + 10, 300);  // grows again while reading itself
  EXPECT_EQ(Content(builder), doubled + doubled.substr(10, 300));

  UTF8BuilderT<1023> bytes;
  bytes.AppendASCII("0123456789", 10);
  for (int i = 0; i < 8; ++i) {
    bytes.AppendASCII(reinterpret_cast<const char*>(bytes.Data()), bytes.Count());
  }
  EXPECT_EQ(bytes.Count(), 2560);
  EXPECT_FALSE(bytes.IsInline());
  EXPECT_EQ(Content(bytes).substr(2550), "0123456789");
}

TEST_F(BuildersTest, Trim) {
  struct Case {
    std::u16string text;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"  abc  ", u"abc"},   {u"\t\n\v\f\r abc \r\n", u"abc"},
      {u" \t \t ", u""},      {u"a b\tc", u"a b\tc"},  // inner white space stays
      {u"  a  b  ", u"a  b"}, {u"", u""},
      {u"abc", u"abc"},
  };
  for (const Case& c : cases) {
    UTF16BuilderT<255> builder;
    builder.AppendChars(c.text.data(), static_cast<int32_t>(c.text.size()));
    builder.Trim();
    EXPECT_EQ(Hex(Content(builder)), Hex(c.expected)) << Hex(c.text);
  }
}

TEST_F(BuildersTest, Reserve) {
  UTF16BuilderT<255> builder;
  builder.AppendASCII("keep", 4);
  builder.Reserve(100);
  EXPECT_TRUE(builder.IsInline());
  builder.Reserve(2);
  EXPECT_EQ(Content(builder), u"keep");
  builder.Reserve(1000);
  EXPECT_FALSE(builder.IsInline());
  EXPECT_GE(builder.Capacity(), 1000);
  EXPECT_EQ(Content(builder), u"keep");
  const uint64_t before = HeapAllocationCount();
  Fill(builder, 996);
  EXPECT_EQ(HeapAllocationCount() - before, 0u);
}

TEST_F(BuildersTest, AppendBytesDecodes) {
  struct Case {
    const char* name;
    std::string bytes;
    const util::IOXEncoding* encoding;
    std::u16string appended;
    bool fails;
  };
  const Case cases[] = {
      {"utf-8", "h\xC3\xA9llo \xF0\x9F\x98\x80", util::UTF8::Instance(), u"h\xE9llo \xD83D\xDE00",
       false},
      {"ascii high bytes", "\xE9\xFF", util::ASCII::Instance(), u"\xE9\xFF", false},
      {"cut sequence", "\xE2\x82", util::UTF8::Instance(), u"", true},
      {"text then cut sequence", "A\xE2\x82", util::UTF8::Instance(), u"A", true},
      {"f8 byte", "ok\xF8ko", util::UTF8::Instance(), u"ok", true},
      {"nothing", "", util::UTF8::Instance(), u"", false},
  };
  for (const Case& c : cases) {
    UTF16BuilderT<255> builder;
    builder.AppendASCII("<", 1);
    auto append = [&] {
      builder.AppendBytes(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), c.encoding);
    };
    if (c.fails) {
      EXPECT_TRUE(Raises<OXIllegalArgument>(append, "decode failed")) << c.name;
    } else {
      append();
    }
    EXPECT_EQ(Hex(Content(builder)), Hex(u"<" + c.appended)) << c.name;
  }
  UTF16BuilderT<255> builder;
  EXPECT_TRUE(Raises<OXNullPtr>([&] { builder.AppendBytes("a", 1, nullptr); }, ""));
  EXPECT_TRUE(
      Raises<OXNullPtr>([&] { builder.AppendBytes(nullptr, 1, util::UTF8::Instance()); }, ""));
  EXPECT_TRUE(Raises<OXIllegalArgument>(
      [&] { builder.AppendBytes("a", -2, util::UTF8::Instance()); }, "length < 0"));
}

TEST_F(BuildersTest, AppendASCIIWidensBytesWithoutSign) {
  UTF16BuilderT<255> builder;
  builder.AppendASCII("a\xE9\x80", 3);
  EXPECT_EQ(Hex(Content(builder)), Hex(u"a\xE9\x80"));
  builder.AppendCString("!");
  EXPECT_EQ(Content(builder), u"a\xE9\x80!");
  EXPECT_TRUE(Raises<OXNullPtr>([&] { builder.AppendCString(nullptr); }, ""));
  EXPECT_TRUE(Raises<OXNullPtr>([&] { builder.AppendString(nullptr); }, ""));
}

TEST_F(BuildersTest, StringFromBytes) {
  const std::string text = "gr\xC3\xBC\xC3\x9F dich";
  data::UTF16String* string =
      data::StringFromBytes(text.data(), static_cast<int32_t>(text.size()), util::UTF8::Instance());
  EXPECT_EQ(UnitsOf(string), u"gr\xFC\xDF dich");
  EXPECT_EQ(string->RefCount(), 1);
  Release(string);
  data::UTF16String* empty = data::StringFromBytes(nullptr, 0, util::UTF8::Instance());
  EXPECT_EQ(empty->Length(), 0);
  Release(empty);
  EXPECT_TRUE(Raises<OXIllegalArgument>(
      [] { data::StringFromBytes("ab\xC3", 3, util::UTF8::Instance()); }, "decode failed"));
  EXPECT_TRUE(Raises<OXNullPtr>([] { data::StringFromBytes("ab", 2, nullptr); }, ""));
}

TEST_F(BuildersTest, UTF8BuilderHolds1023BytesInline) {
  UTF8BuilderT<1023> builder;
  EXPECT_EQ(builder.Capacity(), 1023);
  const std::string block(1023, 'b');
  uint64_t before = HeapAllocationCount();
  builder.AppendASCII(block.data(), 1023);
  EXPECT_TRUE(builder.IsInline());
  EXPECT_EQ(HeapAllocationCount() - before, 0u);
  EXPECT_STREQ(builder.Terminate(), block.c_str());

  builder.AppendASCII("!", 1);
  EXPECT_FALSE(builder.IsInline());
  EXPECT_EQ(HeapAllocationCount() - before, 1u);
  EXPECT_EQ((builder.Capacity() + 1) % 512, 0);
  EXPECT_EQ(Content(builder), block + "!");

  UTF8Builder plain;
  EXPECT_EQ(plain.Capacity(), 0);
  EXPECT_STREQ(plain.Terminate(), "");
  plain.AppendASCII("x", 1);
  EXPECT_EQ(Content(plain), "x");
}

TEST_F(BuildersTest, UTF8BuilderAppends) {
  UTF8BuilderT<1023> builder;
  builder.AppendChars(u"\xE9\xD83D\xDE00", 3);
  builder.AppendString(data::Literal("lit"), 1, 2);
  builder.AppendString(Str(u"[\x20AC]"));
  builder.AppendString(AutoRelease(PlainString::New(std::u16string(70, u'\xFC'))));
  builder.AppendBytes("\xFF\xFE", 2, util::UTF8::Instance());  // copied unchanged
  builder.AppendBytes("\xE9", 1, util::ASCII::Instance());
  std::string expected = "\xC3\xA9\xF0\x9F\x98\x80it[\xE2\x82\xAC]";
  for (int i = 0; i < 70; ++i) expected += "\xC3\xBC";
  expected += "\xFF\xFE\xE9";
  EXPECT_EQ(texttest::HexBytes(builder.Data(), builder.Count()),
            texttest::HexBytes(expected.data(), expected.size()));

  EXPECT_TRUE(Raises<OXOutOfRange>([&] { builder.AppendString(data::Literal("lit"), 2, 2); },
                                   "Index out of bounds 4  [0:3]"));
  EXPECT_TRUE(Raises<OXNullPtr>([&] { builder.AppendString(nullptr, 0, 0); }, ""));
  EXPECT_TRUE(Raises<OXNullPtr>([&] { builder.AppendChars(nullptr, 1); }, ""));
  EXPECT_TRUE(Raises<OXNullPtr>([&] { builder.AppendBytes("x", 1, nullptr); }, ""));
  EXPECT_TRUE(Raises<OXIllegalArgument>([&] { builder.AppendASCII("x", -1); }, "length < 0"));
  EXPECT_EQ(builder.Count(), static_cast<int32_t>(expected.size())) << "failures append nothing";
}

}  // namespace
}  // namespace oxcore::impl
