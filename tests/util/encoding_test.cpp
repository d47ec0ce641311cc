// US-ASCII and UTF-8: encoding and decoding with their stopping rules, counting, the fixed
// properties, and a random round trip checked against an independent reference codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/util/encoding.h"
#include "tests/support/text_support.h"

namespace oxcore::util {
namespace {

using texttest::Hex;
using texttest::HexBytes;

// Checks the US-ASCII and UTF-8 encodings from three sides: tables of worked cases, a strict
// reference codec, and a plain model that applies the library's own lenient rules one sequence at
// a time. The Expect helpers run one input through the encoding and the model at many capacities
// and compare consumed counts, written counts and whole buffers. The piece tables feed them,
// placed between ASCII runs or mixed at random. Buffers are filled with a marker beforehand, so
// that a write past the reported end shows.
class EncodingTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

const IOXEncoding* Ascii() { return ASCII::Instance(); }
const IOXEncoding* Utf8() { return UTF8::Instance(); }

// Encode returns the units it consumed and reports the bytes it wrote separately. It stops before
// the first character that it can't encode or that doesn't fit whole, so both numbers are needed
// to see where it stopped.
TEST_F(EncodingTest, Encode) {
  struct Case {
    const char* name;
    const IOXEncoding* encoding;
    std::u16string units;
    // Zero means no replacement: US-ASCII then stops at the first unit above 0x7F. UTF-8 can
    // encode each unit and ignores this value.
    uint8_t replacement;
    // A negative capacity sets no limit, so the buffer must be large enough for the whole result.
    int32_t capacity;
    int32_t consumed;
    std::string bytes;
  };
  // A surrogate pair is one character: D83D DE00 is U+1F600 and gives F0 9F 98 80, and with room
  // for 3 bytes neither unit is consumed. A lone surrogate gets the three-byte form of its own
  // value. The boundary row contains NUL, so its strings are built with explicit lengths.
  const Case cases[] = {
      {"ascii stops at e-acute", Ascii(), u"a\xE9", 0, 8, 1, "a"},
      {"ascii replaces e-acute", Ascii(), u"a\xE9", '?', 8, 2, "a?"},
      {"ascii capacity", Ascii(), u"abc", 0, 2, 2, "ab"},
      {"ascii 7f", Ascii(), u"\x7F\x80", 0, 8, 1, "\x7F"},
      {"utf-8 e-acute", Utf8(), u"\xE9", 0, 8, 1, "\xC3\xA9"},
      {"utf-8 euro", Utf8(), u"\x20AC", 0, 8, 1, "\xE2\x82\xAC"},
      {"utf-8 pair", Utf8(), u"\xD83D\xDE00", 0, 8, 2, "\xF0\x9F\x98\x80"},
      {"utf-8 lone high", Utf8(), u"\xD800", 0, 8, 1, "\xED\xA0\x80"},
      {"utf-8 lone high last", Utf8(), u"a\xD800", 0, 8, 2, "a\xED\xA0\x80"},
      {"utf-8 high then other", Utf8(), u"\xD800x", 0, 8, 2, "\xED\xA0\x80x"},
      {"utf-8 lone low", Utf8(), u"\xDC00", 0, 8, 1, "\xED\xB0\x80"},
      {"utf-8 low then high", Utf8(), u"\xDE00\xD83D", 0, 8, 2, "\xED\xB8\x80\xED\xA0\xBD"},
      {"utf-8 euro does not fit", Utf8(), u"\x20AC", 0, 2, 0, ""},
      {"utf-8 stops before euro", Utf8(), u"a\x20AC", 0, 3, 1, "a"},
      {"utf-8 pair does not fit", Utf8(), u"\xD83D\xDE00", 0, 3, 0, ""},
      {"utf-8 boundaries", Utf8(), std::u16string(u"\0\x7F\x80\x7FF\x800\xFFFF", 6), 0, 32, 6,
       std::string("\0\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", 12)},
      {"utf-8 highest", Utf8(), u"\xDBFF\xDFFF", 0, 8, 2, "\xF4\x8F\xBF\xBF"},
      {"utf-8 ignores the replacement", Utf8(), u"\xE9", '?', 8, 1, "\xC3\xA9"},
      {"utf-8 unbounded capacity", Utf8(), u"abc", 0, -1, 3, "abc"},
  };
  for (const Case& c : cases) {
    uint8_t buffer[40];
    // The marker byte occurs in none of the expected results, so finding it right behind the
    // output shows that nothing more was stored there.
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    // Starting at -1 keeps a call that never sets the count from passing as one that wrote
    // nothing.
    int32_t written = -1;
    const int32_t consumed =
        c.encoding->Encode(c.units.data(), static_cast<int32_t>(c.units.size()), c.replacement,
                           buffer, c.capacity, &written);
    EXPECT_EQ(consumed, c.consumed) << c.name;
    EXPECT_EQ(HexBytes(buffer, written), HexBytes(c.bytes.data(), c.bytes.size())) << c.name;
    EXPECT_EQ(buffer[written], 0xEE) << c.name << ": wrote past its bytes";
    // Counting (no destination) gives the bytes of an encoding with room to spare.
    uint8_t roomy[40];
    // The longest input has 6 units, at most 18 bytes, so a capacity of 40 never cuts the result
    // and gives the full count to compare with.
    int32_t unbounded = -1;
    c.encoding->Encode(c.units.data(), static_cast<int32_t>(c.units.size()), c.replacement, roomy,
                       40, &unbounded);
    int32_t counted = -1;
    // With a null destination the capacity of 0 is not a limit; the whole text is counted. Only an
    // unencodable unit without a replacement still ends the count early.
    c.encoding->Encode(c.units.data(), static_cast<int32_t>(c.units.size()), c.replacement, nullptr,
                       0, &counted);
    EXPECT_EQ(counted, unbounded) << c.name;
    EXPECT_EQ(
        c.encoding->ByteCount(c.units.data(), static_cast<int32_t>(c.units.size()), c.replacement),
        unbounded)
        << c.name;
  }
}

// Decode mirrors Encode: it returns the bytes consumed and reports the units written. A sequence
// cut off by the end of the input stays unconsumed, so a caller can see where to resume once more
// bytes are there.
TEST_F(EncodingTest, Decode) {
  struct Case {
    const char* name;
    const IOXEncoding* encoding;
    std::string bytes;
    int32_t capacity;
    int32_t consumed;
    std::u16string units;
  };
  // Decoding is lenient. Continuation bytes are not checked, a stray 80 becomes U+0080, and the
  // overlong C0 80 becomes NUL. E0 41 41 falls below the smallest three-byte sum, wraps to a huge
  // unsigned value and becomes U+FFFD. Lead bytes from F8 up stop the decoding with nothing
  // consumed for them.
  const Case cases[] = {
      {"utf-8 e-acute", Utf8(), "\xC3\xA9", 8, 2, u"\xE9"},
      {"utf-8 euro", Utf8(), "\xE2\x82\xAC", 8, 3, u"\x20AC"},
      {"utf-8 cut euro", Utf8(), "\xE2\x82", 8, 0, u""},
      {"utf-8 text then cut", Utf8(), "A\xE2\x82", 8, 1, u"A"},
      {"utf-8 above the last code point", Utf8(), "\xF4\x90\x80\x80", 8, 4, u"\xFFFD"},
      {"utf-8 stray continuation", Utf8(), "\x80", 8, 1, u"\x80"},
      {"utf-8 overlong nul", Utf8(), "\xC0\x80", 8, 2, std::u16string(1, u'\0')},
      {"utf-8 surrogate form", Utf8(), "\xED\xA0\x80", 8, 3, u"\xD800"},
      {"utf-8 four bytes", Utf8(), "\xF0\x9F\x98\x80", 8, 4, u"\xD83D\xDE00"},
      {"utf-8 pair needs two units", Utf8(), "\xF0\x9F\x98\x80", 1, 0, u""},
      {"utf-8 pair after text", Utf8(), "a\xF0\x9F\x98\x80", 2, 1, u"a"},
      {"utf-8 f8 stops", Utf8(),
       "ab\xF8"
       "c",
       8, 2, u"ab"},
      {"utf-8 ff stops", Utf8(), "\xFF", 8, 0, u""},
      {"utf-8 malformed wraps to replacement", Utf8(), "\xE0\x41\x41", 8, 3, u"\xFFFD"},
      {"utf-8 capacity", Utf8(), "abc", 2, 2, u"ab"},
      {"utf-8 unbounded capacity", Utf8(), "abc", -1, 3, u"abc"},
      {"ascii e9", Ascii(), "\xE9", 8, 1, u"\xE9"},
      {"ascii capacity", Ascii(), "abc", 2, 2, u"ab"},
      {"ascii all bytes", Ascii(), "\x7F\x80\xFF", 8, 3, u"\x7F\x80\xFF"},
  };
  for (const Case& c : cases) {
    unichar buffer[16];
    // The marker unit is in none of the expected texts, as with the byte marker in the encoding
    // test.
    std::fill(std::begin(buffer), std::end(buffer), u'\xEEEE');
    int32_t written = -1;
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
    const int32_t count = static_cast<int32_t>(c.bytes.size());
    const int32_t consumed = c.encoding->Decode(bytes, count, buffer, c.capacity, &written);
    EXPECT_EQ(consumed, c.consumed) << c.name;
    EXPECT_EQ(Hex(std::u16string(buffer, written)), Hex(c.units)) << c.name;
    // When a pair doesn't fit, this also shows that no half of it was stored behind the reported
    // units.
    EXPECT_EQ(buffer[written], u'\xEEEE') << c.name << ": wrote past its units";
  }
}

// ByteCount and CharCount must stop where Encode and Decode would stop, since callers size their
// buffers by them.
TEST_F(EncodingTest, Counting) {
  const std::string pair = "\xF0\x9F\x98\x80";
  EXPECT_EQ(Utf8()->CharCount(reinterpret_cast<const uint8_t*>(pair.data()), 4), 2);
  EXPECT_EQ(Utf8()->ByteCount(u"\xD83D\xDE00", 2, 0), 4);
  // The literal is split because a hex escape takes all hex digits that follow; "\xE9b" would be
  // one escape. Without a replacement the count ends before the second unit, with '?' it covers
  // all three.
  EXPECT_EQ(Ascii()->ByteCount(u"a\xE9"
                               u"b",
                               3, 0),
            1);
  EXPECT_EQ(Ascii()->ByteCount(u"a\xE9"
                               u"b",
                               3, '?'),
            3);
  EXPECT_EQ(Ascii()->CharCount(reinterpret_cast<const uint8_t*>("\xE9\xE9"), 2), 2);
  // Counting decodes with the same stopping rules, and within the capacity it is given.
  EXPECT_EQ(Utf8()->CharCount(reinterpret_cast<const uint8_t*>("ab\xE2\x82"), 4), 2);
  int32_t written = -1;
  // Unlike Encode, Decode keeps to its capacity even without a destination: of three bytes, two
  // are counted.
  EXPECT_EQ(Utf8()->Decode(reinterpret_cast<const uint8_t*>("abc"), 3, nullptr, 2, &written), 2);
  EXPECT_EQ(written, 2);
  // Nothing in, nothing out, and no fault for a null source.
  written = -1;
  // A null source with a count of 4 is treated as empty, and the written count is still set to 0.
  EXPECT_EQ(Utf8()->Encode(nullptr, 4, 0, nullptr, 0, &written), 0);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(Ascii()->Decode(nullptr, 4, nullptr, 0, &written), 0);
  EXPECT_EQ(written, 0);
  // A negative count is treated as empty too.
  EXPECT_EQ(Utf8()->CharCount(reinterpret_cast<const uint8_t*>("abc"), -3), 0);
}

TEST_F(EncodingTest, FixedProperties) {
  EXPECT_EQ(Ascii()->MaxBytes(10), 10);
  // Three bytes per unit is the worst case for UTF-8. A four-byte sequence uses up two units, so
  // it needs only two bytes for each.
  EXPECT_EQ(Utf8()->MaxBytes(10), 30);
  EXPECT_EQ(Ascii()->MaxCodePoint(), 127u);
  EXPECT_EQ(Utf8()->MaxCodePoint(), 1114111u);
  EXPECT_FALSE(Ascii()->IsUnicode());
  EXPECT_TRUE(Utf8()->IsUnicode());
  EXPECT_TRUE(Ascii()->IsASCIICompatible());
  EXPECT_TRUE(Utf8()->IsASCIICompatible());

  EXPECT_EQ(Ascii()->Name(), data::Literal("US-ASCII"));
  EXPECT_EQ(Utf8()->Name(), data::Literal("UTF-8"));
  // Describe appends to the builder it gets, so both names and the blank between them end up in
  // one text.
  impl::UTF16BuilderT<255> out;
  Ascii()->Describe(out);
  out.AppendASCII(" ", 1);
  Utf8()->Describe(out);
  EXPECT_EQ(std::u16string(out.Data(), out.Count()), u"US-ASCII UTF-8");

  // Each encoding is one shared, immortal object, so repeated calls must give the same pointer.
  EXPECT_EQ(ASCII::Instance(), ASCII::Instance());
  EXPECT_EQ(UTF8::Instance(), UTF8::Instance());
  EXPECT_TRUE(Ascii()->IsImmortal());
  EXPECT_TRUE(Utf8()->IsImmortal());
  EXPECT_FALSE(Ascii()->Equals(Utf8()));
  EXPECT_TRUE(Ascii()->Equals(Ascii()));
}

// ---------------------------------------------------------------------------------------------
// A reference UTF-8 codec written from the Unicode standard, with the "surrogatepass" treatment
// of surrogates: a valid pair is one supplementary code point, any other surrogate is encoded as
// the three-byte form of its own value and decoded back from that form. The decoder rejects every
// ill-formed sequence (overlong forms, values above U+10FFFF, missing continuation bytes).

std::string ReferenceEncode(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    uint32_t cp = units[i];
    // A high surrogate counts as half of a pair only if a low one follows directly. D83D DE00
    // gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. The length test comes first, so the unit
    // after the last one is not examined.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      cp = 0x10000 + (cp - 0xD800) * 0x400 + (units[i + 1] - 0xDC00);
      // The low surrogate is already part of cp; without this step it would be encoded a second
      // time.
      ++i;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 + cp / 64);
      out += static_cast<char>(0x80 + cp % 64);
    } else if (cp < 0x10000) {
      // U+20AC as an example: 0x20AC / 4096 is 2, giving E2; the middle six bits are 2, giving 82;
      // the low six are 0x2C, giving AC. Lone surrogates also come through this branch.
      out += static_cast<char>(0xE0 + cp / 4096);
      out += static_cast<char>(0x80 + cp / 64 % 64);
      out += static_cast<char>(0x80 + cp % 64);
    } else {
      out += static_cast<char>(0xF0 + cp / 262144);
      out += static_cast<char>(0x80 + cp / 4096 % 64);
      out += static_cast<char>(0x80 + cp / 64 % 64);
      out += static_cast<char>(0x80 + cp % 64);
    }
  }
  return out;
}

// False for ill-formed input.
bool ReferenceDecode(const std::string& bytes, std::u16string* units) {
  // Callers reuse one string for several inputs, so old units must go first. After a false result
  // the string may hold the units decoded before the bad sequence.
  units->clear();
  std::size_t i = 0;
  while (i < bytes.size()) {
    const uint32_t b0 = static_cast<uint8_t>(bytes[i]);
    std::size_t n;
    uint32_t cp;
    // The smallest value that needs a sequence of this length; anything lower is an overlong form.
    uint32_t min;
    if (b0 < 0x80) {
      n = 1, cp = b0, min = 0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Must come before the loop below, which reads n - 1 more bytes without looking at the end.
    if (i + n > bytes.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const uint32_t b = static_cast<uint8_t>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp * 64 + (b & 0x3F);
    }
    // E0 80 80 has the right shape but gives 0, below 0x800; F4 90 80 80 gives 0x110000, above the
    // last code point. The lead byte alone rules out neither.
    if (cp < min || cp > 0x10FFFF) return false;
    if (cp >= 0x10000) {
      // The reverse of the pairing in ReferenceEncode: 0x1F600 - 0x10000 is 0xF600, which splits
      // into 0x3D and 0x200, so D83D DE00.
      units->push_back(static_cast<char16_t>(0xD800 + (cp - 0x10000) / 0x400));
      units->push_back(static_cast<char16_t>(0xDC00 + (cp - 0x10000) % 0x400));
    } else {
      units->push_back(static_cast<char16_t>(cp));  // surrogate values pass
    }
    i += n;
  }
  return true;
}

// The round trip below relies on this codec, so its pairing and its refusals are checked on their
// own first. It rejects C0 80 and F4 90 80 80, which the tested decoder accepts, so it can judge
// encoder output but not lenient decoding.
TEST_F(EncodingTest, ReferenceCodecSelfCheck) {
  std::u16string units;
  ASSERT_TRUE(ReferenceDecode("\xF0\x9F\x98\x80\xED\xA0\x80", &units));
  EXPECT_EQ(units, u"\xD83D\xDE00\xD800");
  EXPECT_FALSE(ReferenceDecode("\xC0\x80", &units));
  EXPECT_FALSE(ReferenceDecode("\xF4\x90\x80\x80", &units));
  EXPECT_EQ(ReferenceEncode(u"\xD800x\xDBFF\xDFFF"), "\xED\xA0\x80x\xF4\x8F\xBF\xBF");
}

TEST_F(EncodingTest, RandomUTF16RoundTripsThroughUTF8) {
  // The seed is fixed, so a failure comes back on the next run. The distributions are not
  // specified bit by bit, though, so another standard library may draw other texts.
  std::mt19937 random(20240611u);
  // Units from every encoded length, with surrogates (paired and unpaired) well represented.
  const uint32_t ranges[][2] = {{0x00, 0x7F},     {0x80, 0x7FF},    {0x800, 0xD7FF},
                                {0xD800, 0xDBFF}, {0xDC00, 0xDFFF}, {0xE000, 0xFFFF}};
  std::uniform_int_distribution<int> pickRange(0, 5);
  std::uniform_int_distribution<int> pickLength(0, 300);
  for (int round = 0; round < 300; ++round) {
    std::u16string units(static_cast<std::size_t>(pickLength(random)), u'\0');
    for (char16_t& unit : units) {
      // The range is drawn first, so one- and two-byte units are as frequent as the much larger
      // ranges. A high surrogate is followed by a low one in about one of 36 neighbouring places,
      // which yields both pairs and lone surrogates.
      const auto& range = ranges[pickRange(random)];
      unit = static_cast<char16_t>(
          std::uniform_int_distribution<uint32_t>(range[0], range[1])(random));
    }
    const int32_t count = static_cast<int32_t>(units.size());

    const int32_t size = Utf8()->ByteCount(units.data(), count, 0);
    // The extra byte keeps data() from being null for an empty text; a null destination would ask
    // Encode to count only.
    std::vector<uint8_t> bytes(static_cast<std::size_t>(size) + 1);
    int32_t written = -1;
    // The capacity is exactly the size counted before, so this fails if ByteCount comes out too
    // low, and the next check if it comes out too high.
    ASSERT_EQ(Utf8()->Encode(units.data(), count, 0, bytes.data(), size, &written), count)
        << Hex(units);
    ASSERT_EQ(written, size);
    const std::string encoded(reinterpret_cast<char*>(bytes.data()),
                              static_cast<std::size_t>(size));
    ASSERT_EQ(HexBytes(encoded.data(), encoded.size()),
              HexBytes(ReferenceEncode(units).data(), ReferenceEncode(units).size()))
        << Hex(units);

    std::u16string reference;
    // Strict decoding catches output that is ill-formed but that the lenient decoder would still
    // read back correctly.
    ASSERT_TRUE(ReferenceDecode(encoded, &reference)) << "ill-formed output for " << Hex(units);
    ASSERT_EQ(Hex(reference), Hex(units));

    ASSERT_EQ(Utf8()->CharCount(bytes.data(), size), count) << Hex(units);
    // One spare unit is allocated but not offered as capacity; it is dropped again before the
    // comparison.
    std::u16string decoded(units.size() + 1, u'\0');
    ASSERT_EQ(Utf8()->Decode(bytes.data(), size, &decoded[0], count, &written), size);
    ASSERT_EQ(written, count);
    decoded.resize(units.size());
    ASSERT_EQ(Hex(decoded), Hex(units));
  }
}

// ---------------------------------------------------------------------------------------------
// The fast paths against the rules taken one sequence at a time

// UTF-8 decoding exactly as the rules state it, one sequence at a time.
int32_t PlainDecode(const uint8_t* source, int32_t count, unichar* destination, uint32_t limit,
                    int32_t* written) {
  // For each number of continuation bytes, the sum that the marker bits of lead and continuation
  // bytes add to the value. For two bytes this is (0xC0 << 6) + 0x80 = 0x3080. C3 A9 sums to
  // 0x3169, and taking off 0x3080 leaves 0xE9.
  static const uint32_t kOffsets[4] = {0, 0x3080, 0xE2080, 0x3C82080};
  int32_t q = 0;
  int32_t r = count;
  uint32_t u = 0;
  while (r > 0 && u < limit) {
    const uint8_t b = source[q];
    int32_t e;
    // Bytes 80 to BF count as complete one-byte sequences here, so a stray continuation byte
    // decodes to its own value.
    if (b <= 0xBF)
      e = 0;
    else if (b <= 0xDF)
      e = 1;
    else if (b <= 0xEF)
      e = 2;
    else if (b <= 0xF7)
      e = 3;
    else
      break;
    // A sequence cut off by the end of the input is left alone: q has not moved yet, so its lead
    // byte counts as unconsumed.
    if (e > r - 1) break;
    uint32_t v = b;
    // Whole bytes are added without checking or masking their upper bits. This is what makes
    // malformed input give a definite value that the fast path has to reproduce.
    for (int32_t k = 1; k <= e; ++k) v = (v << 6) + source[q + k];
    // Unsigned wraparound is intended. C1 00 sums to 0x3040, less than 0x3080, so the result is
    // huge and ends as U+FFFD below.
    v -= kOffsets[e];
    if (v <= 0xFFFF) {
      if (destination != nullptr) destination[u] = static_cast<unichar>(v);
      u += 1;
    } else if (v > 0x10FFFF) {
      if (destination != nullptr) destination[u] = 0xFFFD;
      u += 1;
    } else {
      if (destination != nullptr) {
        // A pair is written whole or not at all. Leaving before q and u move keeps all bytes of
        // the sequence unconsumed, even with one unit of room left. Not only four-byte input gets
        // here: EF FF FF comes to 0x1103F and needs a pair too.
        if (limit - u < 2) break;
        destination[u] = static_cast<unichar>(0xD800 + ((v - 0x10000) >> 10));
        destination[u + 1] = static_cast<unichar>(0xDC00 + ((v - 0x10000) & 0x3FF));
      }
      u += 2;
    }
    q += 1 + e;
    r -= 1 + e;
  }
  *written = static_cast<int32_t>(u);
  // The bytes consumed, which is less than count if the room ran out, the last sequence was cut,
  // or a byte from F8 up came.
  return q;
}

// UTF-8 encoding exactly as the rules state it, one code point at a time.
int32_t PlainEncode(const unichar* source, int32_t count, uint8_t* destination, uint32_t limit,
                    int32_t* written) {
  int32_t i = 0;
  uint32_t p = 0;
  while (i < count && p < limit) {
    // Kept so that a character that doesn't fit can be given back whole, including the low
    // surrogate of a pair.
    const int32_t first = i;
    uint32_t c = source[i++];
    // The range and length tests must stand before source[i], which would otherwise be read past
    // the end for a high surrogate in last place.
    if (c >= 0xD800 && c <= 0xDBFF && i < count && source[i] >= 0xDC00 && source[i] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (source[i++] - 0xDC00u);
    const uint32_t n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (destination != nullptr) {
      // Encoding stops at the first character that doesn't fit, even if a shorter one behind it
      // would: with 2 bytes left, a three-byte character ends the loop.
      if (limit - p < n) {
        i = first;
        break;
      }
      uint8_t* out = destination + p;
      if (n == 1) {
        out[0] = static_cast<uint8_t>(c);
      } else if (n == 2) {
        // E9 as an example: the upper bits are 3, giving C3, and the lower six are 0x29, giving
        // A9.
        out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      } else if (n == 3) {
        out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      } else {
        out[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
        out[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      }
    }
    // Added when counting as well, so a null destination gives the same total as a buffer with
    // enough room.
    p += n;
  }
  *written = static_cast<int32_t>(p);
  return i;
}

// Malformed and boundary UTF-8 sequences.
const std::vector<std::vector<uint8_t>>& DecodePieces() {
  // The order matters: the mixed-text decoding test picks its well-formed pieces by the indexes 4,
  // 8 and 13. Add new pieces at the end, or change those indexes too.
  static const std::vector<std::vector<uint8_t>> pieces = {
      {},
      {0x80},  // stray continuation byte
      {0xBF, 0xBF},
      {0xC0, 0x80},              // overlong zero
      {0xC3, 0xA9},              // é
      {0xC3},                    // cut two-byte sequence
      {0xC3, 0x41},              // continuation that is not one
      {0xC1, 0x00},              // wraps round: U+FFFD
      {0xE2, 0x82, 0xAC},        // €
      {0xE2, 0x82},              // cut
      {0xED, 0xA0, 0x80},        // lone surrogate
      {0xEF, 0xFF, 0xFF},        // malformed, large
      {0xE0, 0x00, 0x00},        // wraps round
      {0xF0, 0x9F, 0x98, 0x80},  // a pair
      {0xF4, 0x90, 0x80, 0x80},  // above U+10FFFF
      {0xF7, 0xFF, 0xFF, 0xFF},
      {0xF0, 0x9F, 0x98},  // cut
      {0xF8},              // never a lead byte
      {0xFF, 0x41},
  };
  return pieces;
}

// Units of every UTF-8 length, paired and unpaired surrogates.
const std::vector<std::u16string>& EncodePieces() {
  static const std::vector<std::u16string> pieces = {
      u"",
      u"\u00e9",
      u"\u07ff",
      u"\u0800",
      u"\u20ac",
      u"\uffff",
      std::u16string(1, u'\xD800'),
      std::u16string(1, u'\xDC00'),
      u"\U0001F600",
      std::u16string{u'\xD83D', u'a'},
      std::u16string{u'\xDE00', u'\xD83D'},
      u"\u0080\u007f",
  };
  return pieces;
}

// Decodes `input` with every capacity that cuts it, and only counting: the same bytes consumed,
// units written and units (the buffer around them untouched) as the rules one sequence at a time.
void ExpectDecodeMatchesTheRules(const std::vector<uint8_t>& input) {
  const UTF8* utf8 = UTF8::Instance();
  const auto count = static_cast<int32_t>(input.size());
  // From no limit (-1) through every cut to one more than needed; a byte never yields more than
  // one unit, so capacities from count upward cut nothing.
  for (int32_t capacity = -1; capacity <= count + 1; ++capacity) {
    // One unit longer than the largest capacity, so at least one marker unit lies beyond whatever
    // may be written.
    std::vector<unichar> fast(static_cast<std::size_t>(count) + 2, 0x1234);
    std::vector<unichar> plain(fast);
    int32_t fastWritten = -1;
    int32_t plainWritten = -1;
    const int32_t fastConsumed =
        utf8->Decode(input.data(), count, fast.data(), capacity, &fastWritten);
    // The model takes an unsigned limit, so a negative capacity is translated to the largest
    // int32_t.
    const int32_t plainConsumed =
        PlainDecode(input.data(), count, plain.data(),
                    capacity < 0 ? 0x7FFFFFFFu : static_cast<uint32_t>(capacity), &plainWritten);
    const std::string where =
        HexBytes(input.data(), input.size()) + " capacity " + std::to_string(capacity);
    ASSERT_EQ(plainConsumed, fastConsumed) << where;
    ASSERT_EQ(plainWritten, fastWritten) << where;
    // Both buffers began with the same fill, so comparing them whole covers the units written and
    // the untouched rest in one step.
    ASSERT_EQ(plain, fast) << where;
  }
  int32_t counted = -1;
  int32_t expected = -1;
  // Without a destination only the totals can be compared, here with no limit on either side.
  EXPECT_EQ(PlainDecode(input.data(), count, nullptr, 0x7FFFFFFFu, &expected),
            utf8->Decode(input.data(), count, nullptr, -1, &counted));
  EXPECT_EQ(expected, counted) << HexBytes(input.data(), input.size());
}

// The same for encoding, with every capacity up to three bytes per unit and beyond.
void ExpectEncodeMatchesTheRules(const std::u16string& input) {
  const UTF8* utf8 = UTF8::Instance();
  const auto count = static_cast<int32_t>(input.size());
  const auto* units = reinterpret_cast<const unichar*>(input.data());
  // Three bytes per unit is the most UTF-8 needs, so this range runs from no room at all to one
  // byte to spare, and stops inside every sequence on the way.
  for (int32_t capacity = 0; capacity <= 3 * count + 1; ++capacity) {
    // Two bytes more than the worst case, so the buffer is never empty and its last byte lies past
    // each capacity.
    std::vector<uint8_t> fast(static_cast<std::size_t>(3 * count) + 2, 0xEE);
    std::vector<uint8_t> plain(fast);
    int32_t fastWritten = -1;
    int32_t plainWritten = -1;
    ASSERT_EQ(
        PlainEncode(units, count, plain.data(), static_cast<uint32_t>(capacity), &plainWritten),
        utf8->Encode(units, count, 0, fast.data(), capacity, &fastWritten))
        << Hex(input) << " capacity " << capacity;
    ASSERT_EQ(plainWritten, fastWritten) << Hex(input) << " capacity " << capacity;
    ASSERT_EQ(plain, fast) << Hex(input) << " capacity " << capacity;
  }
  int32_t counted = -1;
  int32_t expected = -1;
  // The two sides express "count everything" differently: the model needs a large limit, while
  // Encode takes 0 together with a null destination.
  EXPECT_EQ(PlainEncode(units, count, nullptr, 0x7FFFFFFFu, &expected),
            utf8->Encode(units, count, 0, nullptr, 0, &counted));
  EXPECT_EQ(expected, counted) << Hex(input);
}

// Each malformed or boundary sequence after ASCII runs of every length around the fast paths'
// block sizes, followed by more ASCII.
TEST(UTF8FastPathTest, DecodeMatchesTheRulesOnMalformedAndBoundaryInput) {
  for (const std::vector<uint8_t>& piece : DecodePieces()) {
    for (int32_t before : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33}) {
      // What follows changes the meaning of a cut piece. E2 82 at the end stays unconsumed, but
      // with a 'z' behind it the three bytes sum up to U+207A.
      for (int32_t after : {0, 1, 16, 20}) {
        std::vector<uint8_t> input(static_cast<std::size_t>(before), 'a');
        input.insert(input.end(), piece.begin(), piece.end());
        input.insert(input.end(), static_cast<std::size_t>(after), 'z');
        // A fatal failure only leaves the helper it happens in; this wrapper ends the test as
        // well, so one defect doesn't repeat for each combination.
        ASSERT_NO_FATAL_FAILURE(ExpectDecodeMatchesTheRules(input));
      }
    }
  }
}

// The runs are shorter than in the decoding test but again lie on both sides of 4, 8 and 16 units,
// so that each piece starts at, just before and just after such a boundary.
TEST(UTF8FastPathTest, EncodeMatchesTheRulesOnBoundaryInput) {
  for (const std::u16string& piece : EncodePieces()) {
    for (int32_t before : {0, 1, 3, 4, 7, 8, 9, 16, 17}) {
      for (int32_t after : {0, 1, 8, 9}) {
        std::u16string input(static_cast<std::size_t>(before), u'a');
        input += piece;
        input += std::u16string(static_cast<std::size_t>(after), u'z');
        ASSERT_NO_FATAL_FAILURE(ExpectEncodeMatchesTheRules(input));
      }
    }
  }
}

// Texts that mix the sequences above with ASCII runs of every short length, as real mixed text
// does: runs of sequences of one length, sequences right behind partial ASCII blocks, and every
// kind of sequence at the ends of the stretches converted without tests.
TEST(UTF8FastPathTest, DecodeMatchesTheRulesOnMixedText) {
  std::mt19937 random(3);
  const std::vector<std::vector<uint8_t>>& pieces = DecodePieces();
  for (int text = 0; text < 400; ++text) {
    std::vector<uint8_t> input;
    // One to 14 items; an item may be empty, through a run of length 0 or the empty piece.
    const int items = 1 + static_cast<int>(random() % 14);
    for (int item = 0; item < items; ++item) {
      if (random() % 3 == 0) {
        input.insert(input.end(), random() % 20, static_cast<uint8_t>('a' + random() % 26));
      } else {
        // Mostly well-formed pieces (é, €, a pair), so that decoding goes on behind them.
        static const std::size_t kWellFormed[] = {4, 8, 13};
        // One time in four any piece may come, the empty and malformed ones included. A byte from
        // F8 up ends decoding for good, so if such pieces were frequent most of the text would
        // never be reached.
        const std::vector<uint8_t>& piece =
            pieces[random() % 4 == 0 ? random() % pieces.size() : kWellFormed[random() % 3]];
        input.insert(input.end(), piece.begin(), piece.end());
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectDecodeMatchesTheRules(input));
  }
}

TEST(UTF8FastPathTest, EncodeMatchesTheRulesOnMixedText) {
  std::mt19937 random(4);
  const std::vector<std::u16string>& pieces = EncodePieces();
  for (int text = 0; text < 400; ++text) {
    std::u16string input;
    const int items = 1 + static_cast<int>(random() % 14);
    for (int item = 0; item < items; ++item) {
      if (random() % 3 == 0) {
        input += std::u16string(random() % 20, static_cast<char16_t>(u'a' + random() % 26));
      } else {
        // Neighbouring pieces can join: a piece that is a lone high surrogate followed by one that
        // begins with a low surrogate makes a valid pair, in the input of both sides alike.
        input += pieces[random() % pieces.size()];
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectEncodeMatchesTheRules(input));
  }
}

// Encodes `input` into a buffer of exactly `capacity` bytes and `slack` more (one at least, so
// that it is not a null pointer; never reached, so they stay as they were): the same result as
// the plain rules.
void ExpectEncodeInto(const std::u16string& input, int32_t capacity, int32_t slack) {
  const auto count = static_cast<int32_t>(input.size());
  const auto* units = reinterpret_cast<const unichar*>(input.data());
  // The lower bound of 1 matters when capacity and slack are both 0: an empty vector may give a
  // null pointer, and Encode would then count instead of writing nothing.
  std::vector<uint8_t> fast(static_cast<std::size_t>(std::max(capacity + slack, 1)), 0xEE);
  std::vector<uint8_t> plain(fast);
  int32_t fastWritten = -1;
  int32_t plainWritten = -1;
  const std::string where = Hex(input) + " capacity " + std::to_string(capacity);
  // Only `capacity` is passed on, never the slack, so a change in the slack bytes appears as a
  // difference between the buffers.
  ASSERT_EQ(PlainEncode(units, count, plain.data(), static_cast<uint32_t>(capacity), &plainWritten),
            UTF8::Instance()->Encode(units, count, 0, fast.data(), capacity, &fastWritten))
      << where;
  ASSERT_EQ(plainWritten, fastWritten) << where;
  ASSERT_EQ(plain, fast) << where;
}

// Every kind of unit at every position of texts of every length up to 40, over backgrounds of
// each length of sequence, alone and ahead of a long mixed tail (so that the blocks of eight of
// the fast path run over them, starting at every offset): the reference's bytes with ample room,
// the plain rules' with the room cut short, and no byte past those written touched.
TEST(UTF8FastPathTest, EncodeMatchesTheReferenceWithEveryUnitAtEveryPosition) {
  const std::vector<std::u16string> kinds = {u"a",
                                             u"\u007f",
                                             u"\u0080",
                                             u"\u00e9",
                                             u"\u07ff",
                                             u"\u0800",
                                             u"\u20ac",
                                             u"\ud7ff",
                                             u"\ue000",
                                             u"\uffff",
                                             u"\U0001F600",
                                             std::u16string(1, u'\xD800'),
                                             std::u16string(1, u'\xDBFF'),
                                             std::u16string(1, u'\xDC00'),
                                             std::u16string(1, u'\xDFFF')};
  // One background for each of the lengths of one, two and three bytes per unit, and one that
  // mixes them.
  const std::u16string backgrounds[] = {u"x", u"\u00fc", u"\u6771",
                                        u"Gr\u00fc\u00dfe \u2013 \u6771"};
  std::u16string tail;
  while (tail.size() < 48) tail += u"na\u00efve caf\u00e9 \u20ac 12 \U0001F600 ";
  for (const std::u16string& background : backgrounds) {
    for (std::size_t length = 0; length <= 40; ++length) {
      std::u16string base;
      while (base.size() < length) base += background;
      // The loop above may overshoot, as it adds whole backgrounds; this cuts the text to the
      // exact length.
      base.resize(length);
      // At least one pass is made even for length 0, so that the empty text is tested alone and
      // with the tail.
      for (std::size_t position = 0; position < std::max<std::size_t>(length, 1); ++position) {
        for (const std::u16string& kind : kinds) {
          std::u16string text = base;
          // A pair covers two units. In the last position replace() has only one to remove, so the
          // text grows by one and the resize below trims it.
          if (length > 0) text.replace(position, kind.size(), kind);
          text.resize(length);  // a pair at the end loses its low surrogate
          // The tail begins with a letter, so a high surrogate at the end of the text stays
          // unpaired in both inputs.
          for (const std::u16string& input : {text, text + tail}) {
            const std::string expected = ReferenceEncode(input);
            const auto size = static_cast<int32_t>(expected.size());
            // The 64 spare bytes are part of the capacity given to Encode, so the encoder is free
            // to run its widest steps up to the end of the text.
            std::vector<uint8_t> out(expected.size() + 64, 0xEE);
            int32_t written = -1;
            ASSERT_EQ(static_cast<int32_t>(input.size()),
                      UTF8::Instance()->Encode(reinterpret_cast<const unichar*>(input.data()),
                                               static_cast<int32_t>(input.size()), 0, out.data(),
                                               static_cast<int32_t>(out.size()), &written))
                << Hex(input);
            ASSERT_EQ(expected, std::string(out.begin(), out.begin() + written)) << Hex(input);
            // Although the spare bytes lie within the capacity, those behind the reported output
            // must still hold the marker.
            ASSERT_EQ(std::vector<uint8_t>(64, 0xEE),
                      std::vector<uint8_t>(out.begin() + written, out.end()))
                << Hex(input);
            // Here the buffer ends exactly at the capacity. Cuts of 1 to 3 bytes can fall inside
            // the last sequence, 5 reaches past it. The cuts ascend, so once one exceeds the size
            // the rest would too.
            for (int32_t cut : {0, 1, 2, 3, 5}) {
              if (cut > size) break;
              ASSERT_NO_FATAL_FAILURE(ExpectEncodeInto(input, size - cut, 0));
            }
            // Half the size makes the text stop far from its end, with four marker bytes behind
            // the limit to show an overrun.
            ASSERT_NO_FATAL_FAILURE(ExpectEncodeInto(input, size / 2, 4));
          }
        }
      }
    }
  }
}

// Strings made from UTF-8 straight into their block read as the builder would make them.
TEST(UTF8FastPathTest, StringFromBytesMatchesTheBuilder) {
  base::AutoReleaseScope pool;
  // Besides empty, plain and mixed input there are bytes on which decoding stops early, a cut
  // sequence and F8, so that both ways of making a string must also agree on failing.
  const std::vector<std::vector<uint8_t>> inputs = {{},
                                                    {'a'},
                                                    std::vector<uint8_t>(40, 'x'),
                                                    {0xC3, 0xA9, 'a'},
                                                    {0xF0, 0x9F, 0x98, 0x80},
                                                    {0xC0, 0x80},
                                                    {0x41, 0xE2, 0x82},
                                                    {0xF8}};
  for (const std::vector<uint8_t>& input : inputs) {
    const auto count = static_cast<int32_t>(input.size());
    impl::UTF16BuilderT<255> builder;
    // The messages stay empty on success, so comparing them below also catches the case where only
    // one of the two ways throws.
    std::string builderError;
    std::string directError;
    data::UTF16String* expected = nullptr;
    data::UTF16String* direct = nullptr;
    try {
      builder.AppendBytes(input.data(), count, UTF8::Instance());
      expected = builder.ToString(kAutoRelease);
    } catch (const base::OXException& failure) {
      builderError = texttest::Narrow(texttest::MessageOf(failure));
    }
    try {
      // This call hands over a reference of its own, so it goes to the pool explicitly, while the
      // builder is told to do so by kAutoRelease.
      direct = AutoRelease(data::StringFromBytes(input.data(), count, UTF8::Instance()));
    } catch (const base::OXException& failure) {
      directError = texttest::Narrow(texttest::MessageOf(failure));
    }
    EXPECT_EQ(builderError, directError) << HexBytes(input.data(), input.size());
    // Where both ways failed there is no string to compare, and the equal messages above are the
    // whole check.
    if (expected != nullptr) {
      ASSERT_NE(nullptr, direct) << HexBytes(input.data(), input.size());
      EXPECT_TRUE(expected->Equals(direct)) << HexBytes(input.data(), input.size());
      // A zero unit must follow the text outside its length; Equals would not necessarily notice
      // if it were absent.
      EXPECT_EQ(0, direct->Chars()[direct->Length()]);
    }
  }
}

}  // namespace
}  // namespace oxcore::util
