// Immutable strings: hashing, equality across the string kinds, range checks, the creation
// functions, encoding into bytes, and the search operations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "oxcore/base/allocators.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/mutable_string.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/impl/text_checks.h"
#include "oxcore/util/encoding.h"
#include "tests/support/text_support.h"

namespace oxcore::data {
namespace {

using base::OXException;
using base::OXIllegalArgument;
using base::OXNullPtr;
using base::OXOutOfMemory;
using base::OXOutOfRange;
using texttest::Hex;
using texttest::PlainString;
using texttest::Raises;
using texttest::UnitsOf;

// Static texts for literals (a literal keeps its text pointer for the whole run).
constexpr char kAbc[] = "abc";
// 89 units long, so a reader working in windows of 64 units needs a second one of 25, and the
// hash, which takes 16 units at most, skips the middle.
constexpr char kLong[] =
    "The quick brown fox jumps over the lazy dog; the quick brown fox jumps over the lazy cat.";
// Same length as kLong and equal up to index 85; the texts part at 86 and 87, so a comparison that
// stopped after the first 64 units would call them equal.
constexpr char kLongOther[] =
    "The quick brown fox jumps over the lazy dog; the quick brown fox jumps over the lazy cow.";

std::u16string U(const char* text) { return texttest::Widen(text); }

// The hash written independently: 64-bit arithmetic reduced modulo 2^32 at the end.
uint32_t ReferenceHash(const std::u16string& units) {
  // The length is both the starting value and the source of the final shift. For "a": 1 * 257 + 97
  // = 354, then 354 + (354 << 1) = 1062, the value listed in HashValues.
  const uint64_t n = units.size();
  // Up to 16 units all take part; beyond that only the first 8 and the last 8 do. With 17 units
  // the one at index 8 is left out.
  std::u16string taken = n <= 16 ? units : units.substr(0, 8) + units.substr(n - 8);
  uint64_t h = n;
  for (char16_t u : taken) h = (h * 257 + u) % 4294967296ull;
  // h is below 2^32 and the shift is at most 31, so the sum fits 64 bits and reducing once at the
  // end loses nothing. A length of 32 shifts by 0, which simply doubles h.
  return static_cast<uint32_t>((h + (h << (n % 32))) % 4294967296ull);
}

class StringTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;

  // The four kinds of string with the given units: a literal (only for the static texts above),
  // a heap string, a mutable string, and a string without contiguous storage.
  struct Kinds {
    // Each string is paired with the name of its kind for failure messages. The pointers are
    // plain, so the list is meant to be used within the test that built it.
    std::vector<std::pair<const char*, IOXString*>> all;
  };

  // The text must outlive the test, because the literal keeps the pointer instead of copying it.
  // It also has to be free of embedded zeros, since its length comes from strlen.
  Kinds AllKinds(const char* staticText) {
    const std::u16string units = U(staticText);
    Kinds kinds;
    kinds.all.push_back(
        {"literal", Literal(staticText, static_cast<int32_t>(std::strlen(staticText)))});
    kinds.all.push_back(
        {"heap", NewString(kAutoRelease, units.data(), static_cast<int32_t>(units.size()))});
    kinds.all.push_back(
        {"mutable",
         NewString(kAutoRelease, units.data(), static_cast<int32_t>(units.size()))->MutableCopy()});
    kinds.all.push_back({"plain", AutoRelease(PlainString::New(units))});
    return kinds;
  }
};

TEST_F(StringTest, HashValues) {
  struct Case {
    std::u16string units;
    uint32_t hash;
  };
  // "abc" traced by hand: starting from 3, the steps give 868, 223174 and 57355817; shifting by 3
  // and adding multiplies that by 9, which makes 516202353. The short fixed values guard against a
  // mistake shared by the code and ReferenceHash.
  const Case cases[] = {
      {u"", 0},
      {u"a", 1062},
      {u"abc", 516202353},
      {U("0123456789abcdef"), ReferenceHash(U("0123456789abcdef"))},    // 16: all units
      {U("0123456789abcdefg"), ReferenceHash(U("0123456789abcdefg"))},  // 17: first and last 8
      {std::u16string(40, u'\xE9'), ReferenceHash(std::u16string(40, u'\xE9'))},  // shift by 8
  };
  for (const Case& c : cases) {
    UTF16String* heap =
        NewString(kAutoRelease, c.units.data(), static_cast<int32_t>(c.units.size()));
    EXPECT_EQ(heap->Hash(), c.hash) << Hex(c.units);
    EXPECT_EQ(heap->Hash(), c.hash) << "cached value, " << Hex(c.units);
    EXPECT_EQ(IOXString::HashOf(c.units.data(), static_cast<int32_t>(c.units.size())), c.hash)
        << Hex(c.units);
    EXPECT_EQ(heap->MutableCopy()->Hash(), c.hash) << Hex(c.units);
    EXPECT_EQ(AutoRelease(PlainString::New(c.units))->Hash(), c.hash) << Hex(c.units);
  }
  EXPECT_EQ(Literal(kAbc)->Hash(), 516202353u);
  EXPECT_EQ(EmptyString()->Hash(), 0u);
}

// The hash folds several units per step; every length, for units and for literal bytes, gives
// the value of the one-unit-at-a-time definition.
TEST_F(StringTest, HashOfEveryLengthIsTheDefinedHash) {
  // Lengths 0 to 40 cross both turning points of the definition: 16, after which the middle is
  // skipped, and 32, where the shift starts again from 0.
  for (int n = 0; n <= 40; ++n) {
    std::u16string units;
    std::string bytes;
    for (int i = 0; i < n; ++i) {
      // Every third unit is raised above 0xFF, so a loop that handled units as single bytes would
      // give a different hash.
      units.push_back(static_cast<char16_t>(0x41 + (i * 7) % 60 + (i % 3 == 0 ? 0x1F00 : 0)));
      bytes.push_back(static_cast<char>(0x21 + (i * 11) % 200));
    }
    std::u16string widened(bytes.begin(), bytes.end());
    // Where char is signed, copying a byte such as 0x84 into a unit extends its sign to 0xFF84.
    // Cutting back to the low 8 bits restores 0x84, the value a literal byte stands for.
    for (char16_t& unit : widened) unit = static_cast<unsigned char>(unit);
    EXPECT_EQ(IOXString::HashOf(units.data(), n), ReferenceHash(units)) << "units, length " << n;
    EXPECT_EQ(impl::StringHash(bytes.data(), n), ReferenceHash(widened)) << "bytes, length " << n;
    // A heap string hashes its own text, the first time and from its cache after.
    UTF16String* heap = NewString(kAutoRelease, units.data(), n);
    for (int twice = 0; twice < 2; ++twice)
      EXPECT_EQ(heap->Hash(), ReferenceHash(units)) << "heap string, length " << n;
  }
}

TEST_F(StringTest, StringsDifferingOnlyInTheMiddleCollideButAreNotEqual) {
  std::u16string a(20, u'x');
  std::u16string b = a;
  // With 20 units the hash reads indices 0 to 7 and 12 to 19, so a change at index 10 goes unseen.
  // Equals therefore has to compare the text even when the hashes agree.
  b[10] = u'y';
  IOXString* left = NewString(kAutoRelease, a.data(), 20);
  IOXString* right = NewString(kAutoRelease, b.data(), 20);
  EXPECT_EQ(left->Hash(), right->Hash());
  EXPECT_FALSE(left->Equals(right));
  EXPECT_FALSE(right->Equals(left));
}

TEST_F(StringTest, EqualityAcrossKindsInBothDirections) {
  for (const char* text : {kAbc, kLong, ""}) {
    const Kinds first = AllKinds(text);
    // A second set from separate calls, so that each kind also meets another string of its own
    // kind and not merely itself.
    const Kinds second = AllKinds(text);
    for (const auto& a : first.all) {
      for (const auto& b : second.all) {
        EXPECT_TRUE(a.second->Equals(b.second)) << a.first << " vs " << b.first << ": " << text;
        EXPECT_EQ(a.second->Hash(), b.second->Hash()) << a.first << " vs " << b.first;
      }
    }
  }
}

TEST_F(StringTest, InequalityAcrossKinds) {
  // kLongOther differs from kLong only in its second-to-last unit, beyond the first window.
  const Kinds longs = AllKinds(kLong);
  const Kinds others = AllKinds(kLongOther);
  const Kinds shorts = AllKinds(kAbc);
  for (const auto& a : longs.all) {
    for (const auto& b : others.all) {
      EXPECT_FALSE(a.second->Equals(b.second)) << a.first << " vs " << b.first;
      EXPECT_FALSE(b.second->Equals(a.second)) << b.first << " vs " << a.first;
    }
    // 89 units against 3: a comparison that took its length from one side only would read past the
    // end of the shorter text or stop too early.
    for (const auto& b : shorts.all) {
      EXPECT_FALSE(a.second->Equals(b.second)) << a.first << " vs short " << b.first;
      EXPECT_FALSE(b.second->Equals(a.second)) << "short " << b.first << " vs " << a.first;
    }
    EXPECT_FALSE(a.second->Equals(nullptr)) << a.first;
    // Any object may be passed to Equals, so the string must check what it was given before
    // reading it as text. The encoding instance serves here as a handy object that is no string.
    EXPECT_FALSE(a.second->Equals(util::UTF8::Instance())) << a.first << " vs a non-string";
    EXPECT_TRUE(a.second->Equals(a.second)) << a.first;
  }
}

TEST_F(StringTest, StringsWithoutStorageAreReadIn64UnitWindows) {
  const std::u16string units(200, u'q');
  PlainString* plain = AutoRelease(PlainString::New(units));
  IOXString* heap = NewString(kAutoRelease, units.data(), 200);
  EXPECT_TRUE(heap->Equals(plain));
  // PlainString counts the calls it receives. Expecting no CharAt calls keeps the comparison from
  // falling back to one virtual call per unit.
  EXPECT_EQ(plain->getCharsCalls, 4);  // 64 + 64 + 64 + 8 units
  EXPECT_EQ(plain->charAtCalls, 0);

  // The counter adds up over calls, so it is cleared before the next measurement. The affix is as
  // long as the string, so the suffix starts at 0 and takes the same four windows.
  plain->getCharsCalls = 0;
  EXPECT_TRUE(plain->EndsWith(heap));
  EXPECT_EQ(plain->getCharsCalls, 4);
  EXPECT_EQ(plain->charAtCalls, 0);
}

TEST_F(StringTest, CharAt) {
  // Where char is signed, the byte 0xE9 is negative; widened carelessly it would come back as
  // 0xFFE9 instead of 0xE9.
  static constexpr char kLatin[] = "caf\xE9";
  EXPECT_EQ(Literal(kLatin)->CharAt(3), u'\xE9');
  EXPECT_EQ(Literal(kAbc)->CharAt(0), u'a');
  const Kinds kinds = AllKinds(kAbc);
  for (const auto& kind : kinds.all) {
    EXPECT_EQ(kind.second->CharAt(2), u'c') << kind.first;
    // 3 equals the length and is the first invalid index. The negative one must be refused too,
    // rather than pass a check of the upper bound alone.
    for (int32_t index : {3, -1, 1000}) {
      char expected[64];
      std::snprintf(expected, sizeof expected, "Index out of bounds %d  [0:3]", index);
      EXPECT_TRUE(Raises<OXOutOfRange>([&] { kind.second->CharAt(index); }, expected))
          << kind.first << " index " << index;
    }
  }
}

TEST_F(StringTest, RangeErrorsReportTheirIndex) {
  struct Case {
    int32_t start;
    int32_t count;
    const char* message;
  };
  // A start outside 0 to 3 is reported itself. If the start fits, the end is reported, even when a
  // negative count puts it in front of the start: 1 and -1 give 0.
  const Case cases[] = {
      {2, 5, "Index out of bounds 7  [0:3]"},  // start fits: start + count is reported
      {4, 0, "Index out of bounds 4  [0:3]"},  // start beyond the length
      {-1, 1, "Index out of bounds -1  [0:3]"},
      {1, -1, "Index out of bounds 0  [0:3]"},
  };
  const Kinds kinds = AllKinds(kAbc);
  for (const auto& kind : kinds.all) {
    IOXString* s = kind.second;
    // The same ranges go through four operations, so they must agree on the check and on the
    // reported index for every kind of string.
    for (const Case& c : cases) {
      unichar buffer[16];
      EXPECT_TRUE(Raises<OXOutOfRange>([&] { s->GetChars(buffer, c.start, c.count); }, c.message))
          << kind.first << " GetChars " << c.start << "," << c.count;
      EXPECT_TRUE(
          Raises<OXOutOfRange>([&] { s->Find(Literal(kAbc), c.start, c.count); }, c.message))
          << kind.first << " Find " << c.start << "," << c.count;
      EXPECT_TRUE(Raises<OXOutOfRange>([&] { NewString(s, c.start, c.count); }, c.message))
          << kind.first << " NewString " << c.start << "," << c.count;
      // Encode runs in its counting form, with no destination and capacity 0, so that the range is
      // the only thing wrong with the call.
      int32_t written = -1;
      EXPECT_TRUE(Raises<OXOutOfRange>(
          [&] { s->Encode(c.start, c.count, util::UTF8::Instance(), 0, nullptr, 0, &written); },
          c.message))
          << kind.first << " Encode " << c.start << "," << c.count;
    }
    // A range ending exactly at the length fits; so does the empty range at the end.
    unichar buffer[3] = {};
    s->GetChars(buffer, 1, 2);
    EXPECT_EQ(std::u16string(buffer, 2), u"bc") << kind.first;
    s->GetChars(buffer, 3, 0);
    // The range is valid here, so the null destination is what raises the exception.
    EXPECT_TRUE(Raises<OXNullPtr>([&] { s->GetChars(nullptr, 0, 1); }, "")) << kind.first;
  }
}

TEST_F(StringTest, NewStringForms) {
  // A null text is accepted when the length is 0, and the result still has a terminator to read.
  UTF16String* empty = NewString(kAutoRelease, nullptr, 0);
  EXPECT_EQ(empty->Length(), 0);
  EXPECT_EQ(empty->WCString()[0], 0);
  EXPECT_TRUE(empty->Equals(EmptyString()));

  EXPECT_TRUE(Raises<OXNullPtr>([] { NewString(nullptr, 2); }, ""));
  EXPECT_TRUE(Raises<OXIllegalArgument>([] { NewString(u"ab", -1); }, "length < 0"));
  // The cast picks the overload that takes a terminated text. The next line calls the one that
  // takes a source string, which refuses null even for an empty range, unlike the text form with
  // length 0 above.
  EXPECT_TRUE(Raises<OXNullPtr>([] { NewString(static_cast<const unichar*>(nullptr)); }, ""));
  EXPECT_TRUE(Raises<OXNullPtr>([] { NewString(nullptr, 0, 0); }, ""));

  UTF16String* owned = NewString(u"h\xE9llo\xD83D\xDE00");
  EXPECT_EQ(owned->RefCount(), 1);
  EXPECT_EQ(UnitsOf(owned), u"h\xE9llo\xD83D\xDE00");
  // A heap string already stores terminated units, so WCString returns that storage and makes no
  // copy.
  EXPECT_EQ(owned->WCString(), owned->Chars());
  EXPECT_EQ(owned->Chars()[owned->Length()], 0) << "storage is terminated";
  Release(owned);

  UTF16String* part = NewString(Literal(kLong), 4, 5);
  EXPECT_EQ(UnitsOf(part), u"quick");
  Release(part);
}

TEST_F(StringTest, NewStringAllocatesOnceForHeaderAndText) {
  const uint64_t before = base::HeapAllocationCount();
  UTF16String* s = NewString(u"one block");
  // The distance checked next ties this to the layout: the units start kUTF16StringHeaderUnits
  // units after the object's own address, inside the same block.
  EXPECT_EQ(base::HeapAllocationCount() - before, 1u);
  EXPECT_EQ(reinterpret_cast<const char*>(s->Chars()) - reinterpret_cast<const char*>(s),
            static_cast<std::ptrdiff_t>(kUTF16StringHeaderUnits * sizeof(unichar)));
  Release(s);
}

TEST_F(StringTest, CopyOfImmutableStrings) {
  UTF16String* s = NewString(u"abc");
  // Copying an immutable string returns the same object with one more reference, so two releases
  // follow: one for the copy and one for the original.
  IOXType* copy = s->Copy();
  EXPECT_EQ(copy, s);
  EXPECT_EQ(s->RefCount(), 2);
  Release(copy);
  Release(s);

  IOXString* literal = Literal(kAbc);
  EXPECT_EQ(literal->Copy(), literal);
  EXPECT_TRUE(literal->IsImmortal());
}

// FromUTF8 widens ASCII several bytes at a time: every length around those steps, with one
// non-ASCII character or one malformed byte at every place, gives the units of the decoding
// (the bytes around it widened too), or is refused as the decoding refuses it.
TEST_F(StringTest, FromUTF8AtEveryLengthAndPlace) {
  for (int length = 0; length <= 40; ++length) {
    std::string ascii;
    // The characters run from '!' to at most 'z' (33 + 89 = 122), so the base text is plain ASCII
    // and only the inserted bytes leave the fast path.
    for (int i = 0; i < length; ++i) ascii += static_cast<char>('!' + (i * 7) % 90);
    std::vector<std::string> texts = {ascii};
    for (int at = 0; at <= length; ++at) {
      // In order: a two-byte character, a four-byte one that becomes a surrogate pair, a
      // continuation byte with no lead, and a byte that cannot occur in UTF-8. The first two must
      // decode, the others must be refused.
      for (const char* inserted : {"\xC3\xA9", "\xF0\x9F\x98\x80", "\x80", "\xFF"})
        texts.push_back(ascii.substr(0, at) + inserted + ascii.substr(at));
    }
    for (const std::string& text : texts) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
      const auto count = static_cast<int32_t>(text.size());
      // UTF-8 never yields more units than it has bytes, so this is large enough. The extra
      // element also gives the empty text a real buffer.
      std::vector<unichar> expected(text.size() + 1);
      int32_t units = 0;
      // DecodeUTF8 serves as the reference: consuming fewer bytes than given means malformed text,
      // and FromUTF8 must then raise instead of returning a shortened string.
      if (util::DecodeUTF8(bytes, count, expected.data(), count, &units) != count) {
        EXPECT_TRUE(Raises<OXIllegalArgument>([&] { UTF16String::FromUTF8(bytes, count); },
                                              "decode failed"))
            << ::testing::PrintToString(text);
        continue;
      }
      UTF16String* string = AutoRelease(UTF16String::FromUTF8(bytes, count));
      // This stops the test on a mismatch, because the memcmp below reads as many units as the
      // reference counted.
      ASSERT_EQ(string->Length(), units) << ::testing::PrintToString(text);
      EXPECT_EQ(std::memcmp(string->WCString(), expected.data(), sizeof(unichar) * units), 0)
          << ::testing::PrintToString(text);
      EXPECT_EQ(string->WCString()[units], 0) << ::testing::PrintToString(text);
    }
  }
}

TEST_F(StringTest, CStringAndUTF8String) {
  static constexpr char kText[] = "plain text";
  IOXString* literal = Literal(kText);
  // EXPECT_EQ on two char pointers compares addresses, so this demands the literal's own bytes.
  // The checks with EXPECT_STREQ further down compare contents.
  EXPECT_EQ(literal->CString(util::ASCII::Instance()), kText) << "literal text, no copy";
  EXPECT_EQ(literal->CString(util::UTF8::Instance()), kText);
  EXPECT_EQ(literal->UTF8String(), kText);

  IOXString* accented = NewString(kAutoRelease, u"\xE9");
  EXPECT_TRUE(Raises<OXException>([&] { accented->CString(util::ASCII::Instance()); },
                                  "IOXString::CString failed"));
  EXPECT_STREQ(accented->CString(util::UTF8::Instance()), "\xC3\xA9");
  EXPECT_STREQ(accented->UTF8String(), "\xC3\xA9");
  EXPECT_STREQ(NewString(kAutoRelease, u"\x20AC!")->UTF8String(), "\xE2\x82\xAC!");
  EXPECT_STREQ(EmptyString()->UTF8String(), "");
  EXPECT_STREQ(NewString(kAutoRelease, nullptr, 0)->UTF8String(), "");
  EXPECT_STREQ(NewString(kAutoRelease, u"abc")->MutableCopy()->CString(util::ASCII::Instance()),
               "abc");
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(AutoRelease(PlainString::New(std::u16string(100, u'\xE9')))->UTF8String(), expected)
      << "a string without storage, encoded in chunks";
  EXPECT_TRUE(Raises<OXNullPtr>([&] { accented->CString(nullptr); }, ""));
  EXPECT_TRUE(Raises<OXNullPtr>([&] { literal->CString(nullptr); }, ""));
}

TEST_F(StringTest, WCStringIsTerminated) {
  const Kinds kinds = AllKinds(kLong);
  for (const auto& kind : kinds.all) {
    const unichar* text = kind.second->WCString();
    // The temporary is built up to the first zero unit, so a missing or misplaced terminator would
    // show up as a wrong length.
    EXPECT_EQ(std::u16string(text), U(kLong)) << kind.first;
  }
  // A literal keeps its text as bytes and has no units to point at; callers must handle this null
  // or use WCString.
  EXPECT_EQ(Literal(kAbc)->Chars(), nullptr);
}

TEST_F(StringTest, GetCString) {
  struct Case {
    const char* name;
    IOXString* string;
    // The size includes the terminator, so "abc" needs 4.
    int32_t size;
    const util::IOXEncoding* encoding;
    bool complete;
    const char* text;
  };
  IOXString* heap = NewString(kAutoRelease, u"abc");
  IOXString* accented = NewString(kAutoRelease, u"a\xE9z");
  // A cut result is still terminated and never ends inside a character: with size 3, "a" leaves
  // one byte beside the terminator, too few for the two of \xE9, so only "a" is written.
  const Case cases[] = {
      {"fits", heap, 4, util::ASCII::Instance(), true, "abc"},
      {"one short", heap, 3, util::ASCII::Instance(), false, "ab"},
      {"size 1", heap, 1, util::ASCII::Instance(), false, ""},
      {"literal fits", Literal(kAbc), 8, util::UTF8::Instance(), true, "abc"},
      {"literal size 1", Literal(kAbc), 1, util::UTF8::Instance(), false, ""},
      {"unrepresentable", accented, 8, util::ASCII::Instance(), false, "a"},
      {"utf-8", accented, 8, util::UTF8::Instance(), true, "a\xC3\xA9z"},
      {"sequence cut", accented, 3, util::UTF8::Instance(), false, "a"},
      {"empty", EmptyString(), 1, util::UTF8::Instance(), true, ""},
  };
  for (const Case& c : cases) {
    char buffer[16];
    // The buffer holds no zero byte beforehand, so the terminator that the comparison finds must
    // come from GetCString.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(c.string->GetCString(buffer, c.size, c.encoding), c.complete) << c.name;
    EXPECT_STREQ(buffer, c.text) << c.name;
  }
  char buffer[4];
  // A size of 0 has no room even for the terminator and is refused, with the same message as a
  // negative length.
  EXPECT_TRUE(Raises<OXIllegalArgument>(
      [&] { heap->GetCString(buffer, 0, util::ASCII::Instance()); }, "length < 0"));
  EXPECT_TRUE(Raises<OXIllegalArgument>(
      [&] { Literal(kAbc)->GetCString(buffer, 0, util::ASCII::Instance()); }, "length < 0"));
  EXPECT_TRUE(
      Raises<OXNullPtr>([&] { heap->GetCString(nullptr, 4, util::ASCII::Instance()); }, ""));
  EXPECT_TRUE(Raises<OXNullPtr>([&] { heap->GetCString(buffer, 4, nullptr); }, ""));
}

TEST_F(StringTest, EncodeRanges) {
  struct Case {
    const char* name;
    IOXString* string;
    int32_t start;
    int32_t count;
    const util::IOXEncoding* encoding;
    // 0 means no replacement: encoding stops at the first unit the encoding cannot express.
    // Otherwise this byte is written for each such unit, so a surrogate pair becomes two of them.
    uint8_t replacement;
    int32_t capacity;  // -2: count only (no destination)
    int32_t consumed;
    std::string bytes;
    int32_t written;
  };
  static constexpr char kHello[] = "hello world";
  // Six units that take 1 + 2 + 3 + 4 + 1 = 11 bytes in UTF-8. With a capacity of 9, three bytes
  // remain after the first three units; the pair needs four, so encoding stops at 3 units and 6
  // bytes.
  IOXString* accented = NewString(kAutoRelease, u"a\xE9\x20AC\xD83D\xDE00z");
  // Without storage the units are encoded in chunks. From unit 10 with capacity 201, 100 units
  // fill 200 bytes and the odd byte stays unused, so the stop falls beyond the first 64 units.
  PlainString* plain = AutoRelease(PlainString::New(std::u16string(150, u'\xE9')));
  const util::IOXEncoding* ascii = util::ASCII::Instance();
  const util::IOXEncoding* utf8 = util::UTF8::Instance();
  const Case cases[] = {
      {"literal range", Literal(kHello), 6, 5, ascii, 0, 16, 5, "world", 5},
      {"literal cut by capacity", Literal(kHello), 0, 5, utf8, 0, 3, 3, "hel", 3},
      {"literal counting", Literal(kHello), 0, 11, utf8, 0, -2, 11, "", 11},
      {"utf-8 all", accented, 0, 6, utf8, 0, 16, 6, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 11},
      {"utf-8 pair does not fit", accented, 0, 6, utf8, 0, 9, 3, "a\xC3\xA9\xE2\x82\xAC", 6},
      {"utf-8 counting", accented, 0, 6, utf8, 0, -2, 6, "", 11},
      {"ascii stops", accented, 0, 6, ascii, 0, 16, 1, "a", 1},
      {"ascii replaces", accented, 0, 6, ascii, '?', 16, 6, "a????z", 6},
      {"ascii counting stops too", accented, 0, 6, ascii, 0, -2, 1, "", 1},
      {"chunked, all", plain, 0, 150, utf8, 0, 400, 150, std::string(), 300},
      {"chunked, capacity ends in the second chunk", plain, 10, 140, utf8, 0, 201, 100,
       std::string(), 200},
      {"chunked counting", plain, 0, 150, utf8, 0, -2, 150, "", 300},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer(512, 0xEE);
    int32_t written = -1;
    const bool counting = c.capacity == -2;
    const int32_t consumed =
        c.string->Encode(c.start, c.count, c.encoding, c.replacement,
                         counting ? nullptr : buffer.data(), counting ? 0 : c.capacity, &written);
    EXPECT_EQ(consumed, c.consumed) << c.name;
    EXPECT_EQ(written, c.written) << c.name;
    // Cases with an empty text here, such as the chunked ones, are checked by their counts alone.
    if (!counting && !c.bytes.empty()) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), written), c.bytes) << c.name;
    }
    if (!counting) {
      EXPECT_EQ(buffer[written], 0xEE) << c.name << ": wrote past its bytes";
    }
  }
  uint8_t buffer[4];
  int32_t written = 0;
  EXPECT_TRUE(Raises<OXIllegalArgument>(
      [&] { accented->Encode(0, 1, utf8, 0, buffer, -1, &written); }, "length < 0"));
  // Null is accepted as a destination only together with capacity 0, which asks for counting; with
  // room claimed it is an error.
  EXPECT_TRUE(
      Raises<OXNullPtr>([&] { accented->Encode(0, 1, utf8, 0, nullptr, 4, &written); }, ""));
  EXPECT_TRUE(
      Raises<OXNullPtr>([&] { accented->Encode(0, 1, nullptr, 0, buffer, 4, &written); }, ""));
  EXPECT_TRUE(
      Raises<OXNullPtr>([&] { Literal(kAbc)->Encode(0, 1, nullptr, 0, buffer, 4, &written); }, ""));
}

TEST_F(StringTest, StartsWithAndEndsWith) {
  struct Case {
    const char* affix;
    bool starts;
    bool ends;
  };
  static constexpr char kText[] = "banana";
  // "bananas" is longer than the text and must simply fail to match, without a range error from a
  // negative start.
  const Case cases[] = {
      {"", true, true},    {"b", true, false},     {"ban", true, false},
      {"na", false, true}, {"banana", true, true}, {"bananas", false, false},
      {"x", false, false}, {"anana", false, true},
  };
  const Kinds kinds = AllKinds(kText);
  for (const auto& kind : kinds.all) {
    for (const Case& c : cases) {
      const std::u16string units = U(c.affix);
      IOXString* affix = NewString(kAutoRelease, units.data(), static_cast<int32_t>(units.size()));
      EXPECT_EQ(kind.second->StartsWith(affix), c.starts) << kind.first << " " << c.affix;
      EXPECT_EQ(kind.second->EndsWith(affix), c.ends) << kind.first << " " << c.affix;
      // The affix is tried without storage as well, since either side of the comparison may have
      // no units to point at.
      IOXString* plainAffix = AutoRelease(PlainString::New(units));
      EXPECT_EQ(kind.second->StartsWith(plainAffix), c.starts) << kind.first << " " << c.affix;
      EXPECT_EQ(kind.second->EndsWith(plainAffix), c.ends) << kind.first << " " << c.affix;
    }
    EXPECT_TRUE(Raises<OXNullPtr>([&] { kind.second->StartsWith(nullptr); }, ""));
    EXPECT_TRUE(Raises<OXNullPtr>([&] { kind.second->EndsWith(nullptr); }, ""));
  }
  EXPECT_TRUE(EmptyString()->StartsWith(EmptyString()));
}

TEST_F(StringTest, Find) {
  struct Case {
    const char* target;
    int32_t start;
    int32_t count;
    int32_t position;
    int32_t length;
  };
  static constexpr char kText[] = "banana";
  // Positions count from the start of the string, not of the range: "ana" searched from 2 is found
  // at 3. A failed search gives position -1 and length 0.
  const Case
      cases[] =
          {
              {"a", 0, 6, 1, 1},      {"a", 2, 3, 3, 1},
              {"na", 0, 3, -1, 0},  // occurs at 2, but not wholly inside the range
              {"na", 0, 4, 2, 2},     {"na", 3, 3, 4, 2},
              {"banana", 0, 6, 0, 6}, {"bananas", 0, 6, -1, 0},
              {"", 0, 6, 0, 0},  // an empty target is found at the start of a non-empty range
              {"", 4, 2, 4, 0},       {"", 6, 0, -1, 0},  // nothing is found in an empty range
              {"a", 6, 0, -1, 0},     {"x", 0, 6, -1, 0},
              {"ana", 2, 4, 3, 3},
          };
  const Kinds kinds = AllKinds(kText);
  for (const auto& kind : kinds.all) {
    for (const Case& c : cases) {
      const std::u16string units = U(c.target);
      // The casts give both targets one common type, which the braced list needs.
      for (IOXString* target :
           {static_cast<IOXString*>(
                NewString(kAutoRelease, units.data(), static_cast<int32_t>(units.size()))),
            static_cast<IOXString*>(AutoRelease(PlainString::New(units)))}) {
        const OXRange found = kind.second->Find(target, c.start, c.count);
        EXPECT_EQ(found.position, c.position)
            << kind.first << " find '" << c.target << "' in " << c.start << "," << c.count;
        EXPECT_EQ(found.length, c.length)
            << kind.first << " find '" << c.target << "' in " << c.start << "," << c.count;
      }
    }
    EXPECT_TRUE(Raises<OXNullPtr>([&] { kind.second->Find(nullptr, 0, 6); }, ""));
  }
}

TEST_F(StringTest, FindAcrossWindowBoundaries) {
  // The target straddles the first 64-unit window of a string without storage.
  std::u16string units(150, u'.');
  // The target covers indices 60 to 67, four units on each side of the window boundary at 64, so a
  // search that looked at each window alone would miss it.
  units.replace(60, 8, u"needle!!");
  PlainString* plain = AutoRelease(PlainString::New(units));
  const OXRange found = plain->Find(NewString(kAutoRelease, u"needle!!"), 0, 150);
  EXPECT_EQ(found.position, 60);
  EXPECT_EQ(found.length, 8);
  EXPECT_EQ(plain->charAtCalls, 0);
}

TEST_F(StringTest, DescribeAppendsTheTextItself) {
  impl::UTF16BuilderT<255> out;
  // All three texts go into one builder, so each call must append to what is there. The quotes
  // inside the second string come out as they are, with no escaping.
  Literal(kAbc)->Describe(out);
  NewString(kAutoRelease, u"-\"x\"-")->Describe(out);
  AutoRelease(PlainString::New(u"plain"))->Describe(out);
  EXPECT_EQ(std::u16string(out.Data(), out.Count()), u"abc-\"x\"-plain");
}

// INT32_MAX units, all 'a', without storage of its own.
class MaximalString final : public IOXString {
 public:
  IOXType* Copy() const override { return Retain(const_cast<MaximalString*>(this)); }
  int32_t Length() const override { return INT32_MAX; }
  unichar CharAt(int32_t) const override { return u'a'; }
  // Null sends callers down the path for strings without storage, so no buffer of that size is
  // needed to run the test.
  const unichar* Chars() const override { return nullptr; }
  // The start is ignored because every unit is the same.
  void GetChars(unichar* destination, int32_t, int32_t count) const override {
    for (int32_t i = 0; i < count; ++i) destination[i] = u'a';
  }
  using IOXString::GetChars;
};

TEST_F(StringTest, StorageForTheLongestStringsIsRefusedNotWrapped) {
  // INT32_MAX units and their terminator take 2^32 bytes, which a 32-bit size wraps to 0: the
  // storage must be refused, never a block too small for the units written into it.
  MaximalString* longest = AutoRelease(new MaximalString);
  // These three refusals are expected whatever the width of size_t, while the two in the condition
  // below apply to a narrower one only.
  EXPECT_TRUE(Raises<OXOutOfMemory>([&] { longest->WCString(); }, "Out of memory"));
  EXPECT_TRUE(Raises<OXOutOfMemory>([&] { longest->UTF8String(); }, "Out of memory"));
  EXPECT_TRUE(
      Raises<OXOutOfMemory>([&] { longest->CString(util::ASCII::Instance()); }, "Out of memory"));
  // With a 64-bit size a string of INT32_MAX units is only big (4 GiB), not impossible; not
  // tried here.
  if (sizeof(std::size_t) < sizeof(uint64_t)) {
    EXPECT_TRUE(Raises<OXOutOfMemory>([] { UTF16String::Allocate(INT32_MAX); }, "Out of memory"));
    // The range 0 to INT32_MAX is valid for this string, so the refusal has to come from the
    // storage request and not from the range check.
    EXPECT_TRUE(Raises<OXOutOfMemory>([&] { NewString(longest, 0, INT32_MAX); }, "Out of memory"));
  }
}

}  // namespace
}  // namespace oxcore::data
