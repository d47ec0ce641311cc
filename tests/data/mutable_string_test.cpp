// Mutable strings: creation, content equality and hashing as the content changes, snapshots,
// the mutators with their checks, ReplaceAll, and the storage they reuse.
#include <gtest/gtest.h>

#include <string>

#include "oxcore/base/allocators.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/mutable_string.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/util/encoding.h"
#include "tests/support/sanitizers.h"
#include "tests/support/text_support.h"

namespace oxcore::data {
namespace {

using base::HeapAllocationCount;
using base::OXIllegalArgument;
using base::OXNullPtr;
using base::OXOutOfRange;
using texttest::Hex;
using texttest::PlainString;
using texttest::Raises;
using texttest::UnitsOf;

// The pool is a fixture member, so it exists before each test body and ends after it. Objects made
// with kAutoRelease or passed to AutoRelease therefore stay usable for the whole test, while those
// the tests own outright, such as the results of Copy and TakeString, need an explicit Release.
class MutableStringTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;

  // Text is read up to its terminator, so content with an embedded zero unit can't be built this
  // way. The string starts with capacity 0, and the pool owns the result, so callers must not
  // release it.
  MutableString* Make(const char16_t* text) {
    MutableString* string = NewMutableString(kAutoRelease, 0);
    string->InsertWCString(0, text);
    return string;
  }
};

TEST_F(MutableStringTest, Creation) {
  EXPECT_TRUE(Raises<OXIllegalArgument>([] { NewMutableString(-1); }, "size < 0"));
  MutableString* empty = NewMutableString(0);
  EXPECT_EQ(empty->Length(), 0);
  EXPECT_EQ(empty->RefCount(), 1);
  // Even with no content, Chars() must point at a readable terminator.
  EXPECT_EQ(empty->Chars()[0], 0);
  EXPECT_TRUE(empty->Equals(EmptyString()));
  Release(empty);

  // A capacity is reserved at once: filling it allocates nothing more.
  MutableString* reserved = NewMutableString(kAutoRelease, 600);
  const std::u16string units(600, u'r');
  // Read after both the string and the source units exist, so only allocations made by the
  // insertion can show up in the difference.
  const uint64_t before = HeapAllocationCount();
  reserved->InsertChars(0, units.data(), 600);
  EXPECT_EQ(HeapAllocationCount() - before, 0u);
  EXPECT_EQ(UnitsOf(reserved), units);
}

TEST_F(MutableStringTest, ShortTextsLiveInTheObject) {
  // Read before the object is created, so the object accounts for the expected 1. The units buffer
  // is also built within the counted span, so the test relies on the counter ignoring
  // std::u16string's own allocations.
  const uint64_t before = HeapAllocationCount();
  MutableString* string = NewMutableString(0);
  const std::u16string units(255, u's');
  string->InsertChars(0, units.data(), 255);
  EXPECT_EQ(HeapAllocationCount() - before, 1u) << "only the object itself";
  // 255 units are the most the object holds itself; the 256th forces the text into a heap block,
  // which is the second allocation.
  string->InsertChars(255, u"!", 1);
  EXPECT_EQ(HeapAllocationCount() - before, 2u);
  Release(string);
}

// Equality is checked from both sides and against several string classes, because each class may
// bring its own Equals and they have to agree on content alone.
TEST_F(MutableStringTest, EqualityAndHashFollowTheContent) {
  IOXString* literal = Literal("a/b");
  MutableString* string = Make(u"a/b");
  EXPECT_TRUE(string->Equals(literal));
  EXPECT_TRUE(literal->Equals(string));
  EXPECT_TRUE(string->Equals(NewString(kAutoRelease, u"a/b")));
  EXPECT_TRUE(NewString(kAutoRelease, u"a/b")->Equals(string));
  EXPECT_TRUE(string->Equals(AutoRelease(PlainString::New(u"a/b"))));
  EXPECT_EQ(string->Hash(), literal->Hash());

  // Hash was already called on "a/b", so a value remembered from then would differ from that of
  // "a/b/c" and fail below.
  string->Append(Literal("/c"));
  EXPECT_FALSE(string->Equals(literal));
  EXPECT_FALSE(literal->Equals(string));
  EXPECT_EQ(string->Hash(), Literal("a/b/c")->Hash()) << "the hash is never cached";
  EXPECT_TRUE(string->Equals(Literal("a/b/c")));
  // A null argument compares unequal instead of raising, unlike the mutators, which reject null.
  EXPECT_FALSE(string->Equals(nullptr));
}

TEST_F(MutableStringTest, CopyIsASnapshot) {
  MutableString* string = Make(u"before");
  // Copy hands the caller one reference, so the single Release at the end balances it. The cast
  // yields another pointer to the same object and adds no reference.
  IOXType* copy = string->Copy();
  auto* snapshot = dynamic_cast<UTF16String*>(copy);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->RefCount(), 1);
  string->Replace(0, 6, Literal("after"));
  EXPECT_EQ(UnitsOf(snapshot), u"before");
  EXPECT_EQ(UnitsOf(string), u"after");
  Release(copy);
}

TEST_F(MutableStringTest, MutableCopyAndReplaceAllOfSlashes) {
  IOXString* literal = Literal("a/b/c");
  MutableString* copy = literal->MutableCopy();
  EXPECT_EQ(copy->ReplaceAll(Literal("/"), Literal("\\")), 2);
  EXPECT_EQ(UnitsOf(copy), u"a\\b\\c");
  EXPECT_EQ(UnitsOf(literal), u"a/b/c");
}

TEST_F(MutableStringTest, ReplaceAll) {
  struct Case {
    std::u16string text;
    std::u16string target;
    std::u16string replacement;
    std::u16string expected;
    int32_t count;
  };
  // Matches are found from left to right and don't overlap: in "aaa" the target "aa" matches at 0,
  // the search goes on at 2, and the lone "a" left gives "ba" with a count of 1. The last row
  // doubles 300 units to 600, so the text has to grow while it is being replaced.
  const Case cases[] = {
      {u"aa", u"a", u"aa", u"aaaa", 2},  // the inserted replacement is not searched again
      {u"abc", u"x", u"y", u"abc", 0},
      {u"abc", u"", u"y", u"abc", 0},  // an empty target replaces nothing
      {u"", u"", u"y", u"", 0},
      {u"", u"a", u"b", u"", 0},
      {u"aaa", u"aa", u"b", u"ba", 1},
      {u"abcabc", u"abc", u"", u"", 2},
      {u"x.y.z", u".", u"::", u"x::y::z", 2},
      {u"end.", u".", u"!", u"end!", 1},
      {std::u16string(300, u'/'), u"/", u"\\\\", std::u16string(600, u'\\'), 300},
  };
  for (const Case& c : cases) {
    MutableString* string = Make(c.text.c_str());
    // Target and replacement are built with explicit lengths, which also covers the empty ones.
    IOXString* target =
        NewString(kAutoRelease, c.target.data(), static_cast<int32_t>(c.target.size()));
    IOXString* replacement =
        NewString(kAutoRelease, c.replacement.data(), static_cast<int32_t>(c.replacement.size()));
    EXPECT_EQ(string->ReplaceAll(target, replacement), c.count) << Hex(c.text);
    EXPECT_EQ(Hex(UnitsOf(string)), Hex(c.expected)) << Hex(c.text);
  }
  MutableString* string = Make(u"abc");
  EXPECT_TRUE(Raises<OXNullPtr>([&] { string->ReplaceAll(nullptr, Literal("x")); }, ""));
  EXPECT_TRUE(Raises<OXNullPtr>([&] { string->ReplaceAll(Literal("a"), nullptr); }, ""));
}

TEST_F(MutableStringTest, ReplaceAllWithItself) {
  MutableString* string = Make(u"ab");
  // The replacement is the string being edited, so it must count as it stood before the call: "a"
  // followed by the old "ab" gives "aab". Reading it while the edit is under way could pick up
  // half-changed text.
  EXPECT_EQ(string->ReplaceAll(Literal("b"), string), 1);
  EXPECT_EQ(UnitsOf(string), u"aab");
  // Here the target is the string itself, so it matches once over the full length and only "x"
  // remains.
  EXPECT_EQ(string->ReplaceAll(string, Literal("x")), 1);
  EXPECT_EQ(UnitsOf(string), u"x");
}

TEST_F(MutableStringTest, Mutators) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas in the table captures
    // anything.
    void (*edit)(MutableString*);
    std::u16string expected;
  };
  // Every row starts from " abc ", five units with spaces at 0 and 4. Insert range takes two units
  // from index 1 of "0123", hence "12". The expected literal with \xE9 is split because a, b and c
  // are hex digits and would otherwise extend the escape. In the self-referencing rows the
  // argument counts as it was before the edit: inserting at 1 gives one space, the old " abc ",
  // then "abc ".
  const Case cases[] = {
      {"append", [](MutableString* s) { s->Append(Literal("!")); }, u" abc !"},
      {"insert string at length", [](MutableString* s) { s->InsertString(5, Literal("+")); },
       u" abc +"},
      {"insert range", [](MutableString* s) { s->InsertString(0, Literal("0123"), 1, 2); },
       u"12 abc "},
      {"insert chars", [](MutableString* s) { s->InsertChars(1, u"\xE9", 1); },
       u" \xE9"
       u"abc "},
      {"insert text", [](MutableString* s) { s->InsertWCString(4, u"-d"); }, u" abc-d "},
      {"delete", [](MutableString* s) { s->Delete(0, 2); }, u"bc "},
      {"clear", [](MutableString* s) { s->Clear(); }, u""},
      {"trim", [](MutableString* s) { s->Trim(); }, u"abc"},
      {"replace", [](MutableString* s) { s->Replace(1, 3, Literal("xyz!")); }, u" xyz! "},
      {"chained", [](MutableString* s) { s->Trim()->Append(Literal("d"))->Delete(0, 1); }, u"bcd"},
      {"append bytes",
       [](MutableString* s) { s->AppendBytes("\xC3\xA9", 2, util::UTF8::Instance()); },
       u" abc \xE9"},
      {"append format", [](MutableString* s) { s->AppendFormat("%d|%s\n", 4, "x"); },
       u" abc 4|x\r\n"},
      {"append itself", [](MutableString* s) { s->Append(s); }, u" abc  abc "},
      {"insert itself", [](MutableString* s) { s->InsertString(1, s); }, u"  abc abc "},
      {"replace by itself", [](MutableString* s) { s->Replace(0, 1, s); }, u" abc abc "},
  };
  for (const Case& c : cases) {
    // A fresh string for each row keeps one edit from affecting the next.
    MutableString* string = Make(u" abc ");
    c.edit(string);
    EXPECT_EQ(Hex(UnitsOf(string)), Hex(c.expected)) << c.name;
  }
}

// Insertion accepts the length itself as a position, so for "abc" the reported limit is 4, while
// calls that address existing units report 3.
TEST_F(MutableStringTest, MutatorChecks) {
  MutableString* string = Make(u"abc");
  EXPECT_TRUE(Raises<OXOutOfRange>([&] { string->InsertString(4, Literal("x")); },
                                   "Index out of bounds 4  [0:4]"));
  EXPECT_TRUE(Raises<OXOutOfRange>([&] { string->InsertChars(-1, u"x", 1); },
                                   "Index out of bounds -1  [0:4]"));
  // The index reported is the end of the range, 2 + 2 = 4, not the start, which is valid by
  // itself.
  EXPECT_TRUE(Raises<OXOutOfRange>([&] { string->Delete(2, 2); }, "Index out of bounds 4  [0:3]"));
  EXPECT_TRUE(Raises<OXOutOfRange>([&] { string->Replace(4, 0, Literal("x")); },
                                   "Index out of bounds 4  [0:3]"));
  EXPECT_TRUE(Raises<OXOutOfRange>([&] { string->CharAt(3); }, "Index out of bounds 3  [0:3]"));
  EXPECT_TRUE(Raises<OXNullPtr>([&] { string->InsertWCString(0, nullptr); }, ""));
  EXPECT_TRUE(Raises<OXNullPtr>([&] { string->InsertString(0, nullptr); }, ""));
  EXPECT_TRUE(Raises<OXNullPtr>([&] { string->Append(nullptr); }, ""));
  EXPECT_TRUE(Raises<OXNullPtr>([&] { string->InsertChars(0, nullptr, 2); }, ""));
  // E2 82 is the beginning of a three-byte UTF-8 sequence, so nothing can be decoded and nothing
  // is appended.
  EXPECT_TRUE(Raises<OXIllegalArgument>(
      [&] { string->AppendBytes("\xE2\x82", 2, util::UTF8::Instance()); }, "decode failed"));
  EXPECT_EQ(UnitsOf(string), u"abc") << "failed changes leave the content alone";

  // Appending is not all or nothing: "d" is decoded and kept before the cut-off sequence raises.
  // The following check builds on this, so the order of these steps matters.
  EXPECT_TRUE(Raises<OXIllegalArgument>(
      [&] { string->AppendBytes("d\xE2\x82", 3, util::UTF8::Instance()); }, "decode failed"));
  EXPECT_EQ(UnitsOf(string), u"abcd") << "the decodable part stays";
  EXPECT_TRUE(
      Raises<OXIllegalArgument>([&] { string->AppendFormat("<%d%q", 5); }, "Invalid format spec"));
  EXPECT_EQ(UnitsOf(string), u"abcd<5") << "the text formatted before the error stays";
}

TEST_F(MutableStringTest, TakeString) {
  MutableString* string = Make(u"short");
  // TakeString gives the caller an owned string and leaves the source empty but usable, so a
  // second call yields an empty string that must be released too.
  UTF16String* taken = string->TakeString();
  EXPECT_EQ(UnitsOf(taken), u"short");
  EXPECT_EQ(string->Length(), 0);
  Release(taken);
  UTF16String* again = string->TakeString();
  EXPECT_EQ(again->Length(), 0);
  Release(again);

  const std::u16string units(400, u'L');
  string->InsertChars(0, units.data(), 400);
  // 400 units exceed the 255 kept in the object, so this points into a heap block. Finding the
  // same address in the taken string shows that the block was handed over.
  const unichar* storage = string->Chars();
  UTF16String* moved = string->TakeString();
  EXPECT_EQ(UnitsOf(moved), units);
  // The sanitizers' allocators move every reallocated block.
  if (!sanitizers::kAddress && !sanitizers::kThread) {
    EXPECT_EQ(moved->Chars(), storage) << "the heap text was copied";
  }
  EXPECT_EQ(string->Length(), 0);
  // Having given its block away, the string must be able to start again with storage of its own.
  string->Append(Literal("reuse"));
  EXPECT_EQ(UnitsOf(string), u"reuse");
  Release(moved);
}

TEST_F(MutableStringTest, ClearKeepsTheStorage) {
  MutableString* string = NewMutableString(kAutoRelease, 0);
  const std::u16string units(1000, u'c');
  string->InsertChars(0, units.data(), 1000);
  // Unlike TakeString, Clear keeps the heap block. The same address and an unchanged allocation
  // count afterwards show that the short text goes into it rather than back into the object.
  const unichar* storage = string->Chars();
  string->Clear();
  EXPECT_EQ(string->Length(), 0);
  const uint64_t before = HeapAllocationCount();
  string->Append(Literal("short again"));
  EXPECT_EQ(HeapAllocationCount() - before, 0u);
  EXPECT_EQ(string->Chars(), storage);
  EXPECT_EQ(UnitsOf(string), u"short again");
}

TEST_F(MutableStringTest, CharsReadsTheContentAndATerminator) {
  MutableString* string = Make(u"xyz");
  const unichar* chars = string->Chars();
  // The explicit count of 4 takes in the terminator; without it, both strings would stop after
  // "xyz".
  EXPECT_EQ(std::u16string(chars, 4), std::u16string(u"xyz\0", 4));
  EXPECT_EQ(string->WCString(), chars);
  // Deleting must also move the terminator, or WCString would read on past "xz" into leftover
  // units.
  string->Delete(1, 1);
  EXPECT_EQ(std::u16string(string->WCString()), u"xz");
  EXPECT_EQ(string->CharAt(1), u'z');
  EXPECT_STREQ(string->UTF8String(), "xz");
}

TEST_F(MutableStringTest, DescribeWritesTheCurrentText) {
  MutableString* string = Make(u"now");
  impl::UTF16BuilderT<255> out;
  // The object's text is written out during the call, so the later append doesn't alter the
  // "[now]" already in the builder.
  out.AppendFormat("[%@]", static_cast<const void*>(string));
  string->Append(Literal(" later"));
  out.AppendFormat("[%@]", static_cast<const void*>(string));
  EXPECT_EQ(std::u16string(out.Data(), out.Count()), u"[now][now later]");
  // Describing into its own storage.
  string->Describe(string->Appender());
  // The source was "now later" when Describe began, and exactly one copy of it is added, even
  // though the string being read grows as it is written.
  EXPECT_EQ(UnitsOf(string), u"now laternow later");
}

}  // namespace
}  // namespace oxcore::data
