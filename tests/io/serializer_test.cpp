// The value serializer: wire bytes of each kind of value, what they read back as, round trips of
// nested values, malformed input and the limits against hostile peers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "oxcore/base/allocators.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/byte_order.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/serializer.h"
#include "oxcore/util/date.h"
#include "tests/support/io_fake_channel.h"

namespace oxcore::io {
namespace {

using data::IOXNumber;
using iotest::Bytes;
using iotest::Catch;
using iotest::Concat;
using iotest::DoubleWord;
using iotest::FakeChannel;
using iotest::Hex;
using iotest::Text;
using iotest::Thrown;
using iotest::Word;

// Prefix of the messages the reading side raises. The tests compare whole messages, so the place
// name and the wording after it must change together with the serializer's own text.
constexpr const char* kReadPlace = "oxcore::io::Serializer::InternalDeserialize";
// The same for refusals on writing, whose messages name Serialize as the place whichever nested
// value is at fault.
constexpr const char* kWritePlace = "oxcore::io::Serializer::Serialize";

// ---------------------------------------------------------------------------------------------
// Values the library's creation functions cannot make

// A number answering IsDouble with any value: NewDouble turns zeros into the shared Int 0.
class RawDouble final : public IOXNumber {
 public:
  // Used with +0.0 and -0.0. Both are expected on the wire as id 3 followed by eight zero bytes,
  // so the sign of a zero does not travel.
  explicit RawDouble(double value) : value_(value) {}
  int32_t IntValue() const override { return 0; }
  uint32_t UintValue() const override { return 0; }
  int64_t Int64Value() const override { return 0; }
  uint64_t Uint64Value() const override { return 0; }
  double DoubleValue() const override { return value_; }
  bool IsInt() const override { return false; }
  bool IsUint() const override { return false; }
  bool IsDouble() const override { return true; }
  bool Is64Bit() const override { return true; }

 private:
  double value_;
};

// Data that claims more bytes than the serializer accepts; its bytes are never to be touched.
class HugeData final : public data::IOXData {
 public:
  // Null on purpose: a serializer that looked at the bytes before it checked the length would
  // dereference it instead of raising.
  const uint8_t* Bytes() const override { return nullptr; }
  // 268435456 + 1 = 268435457, which still fits an int32_t, so the length arrives as a positive
  // number just past the limit and not as a negative one.
  int32_t Length() const override { return static_cast<int32_t>(Serializer::kMaxLength + 1); }
};

// A string of more code units than the serializer accepts, all 'a', without storage of its own.
class HugeString final : public data::IOXString {
 public:
  // Gives the caller one more reference to this same object, which has no state that could differ
  // between copies. The const_cast is needed because the result type is not const.
  IOXType* Copy() const override { return Retain(const_cast<HugeString*>(this)); }
  int32_t Length() const override { return static_cast<int32_t>(Serializer::kMaxLength + 1); }
  unichar CharAt(int32_t) const override { return u'a'; }
  const unichar* Chars() const override { return nullptr; }
  // The start index is left unnamed because each unit is 'a' wherever the copy begins. The
  // caller's buffer must have room for count units.
  void GetChars(unichar* destination, int32_t, int32_t count) const override {
    for (int32_t i = 0; i < count; ++i) destination[i] = u'a';
  }
};

// Hands the reference that a plain creation function or new returned to the current pool and gives
// the typed pointer back, so a value can be made inside an expression without a matching Release.
// It needs an open AutoReleaseScope, which the fixture's pool_ provides.
template <class T>
T* Autoreleased(T* object) {
  return AutoRelease(object);
}

data::IOXString* Str(const char16_t* text) { return data::NewString(kAutoRelease, text); }
// Passes the length explicitly, so the text is not measured up to a terminator. The overload above
// has only the pointer and depends on the terminating zero.
data::IOXString* Str(const std::u16string& text) {
  return data::NewString(kAutoRelease, text.data(), static_cast<int32_t>(text.size()));
}
data::Int* Int(int64_t value) { return data::NewInt(kAutoRelease, value); }
IOXNumber* Dbl(double value) { return data::NewDouble(kAutoRelease, value); }
// For an empty vector the count is 0 and data() may be null, which is the form the empty-list
// cases pass on.
IOXType* ListOf(std::vector<IOXType*> values) {
  return data::NewList(kAutoRelease, static_cast<int32_t>(values.size()), values.data());
}

// Copies the bits and converts nothing, so infinities, NaN payloads and subnormals arrive as
// written in the pattern. A cast would convert the integer's value, and reading through a cast
// pointer would break the aliasing rules.
double FromBits(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}
// The reverse of FromBits. Tests compare these bits because a NaN is unequal to itself and ==
// takes +0.0 and -0.0 for the same.
uint64_t BitsOf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// `count` lists, each holding the next one; the innermost is empty.
Bytes NestedListBytes(int count) {
  Bytes bytes;
  for (int i = 0; i < count; ++i) {
    // Each level is a list id and a count of 1, the last one a count of 0. A count argument of 3
    // gives the words 6 1, 6 1, 6 0, which is 24 bytes; the 512 levels of kMaxNesting take 4096.
    const Bytes level = Concat({Word(kTypeList), Word(i + 1 < count ? 1 : 0)});
    bytes.insert(bytes.end(), level.begin(), level.end());
  }
  return bytes;
}

// The outer list counts as the first level, which is why the loop starts at 1; a count of 1 gives
// a single empty list. An inner list is added while still empty and filled afterwards, which works
// because the outer one refers to the object itself. The result matches NestedListBytes for the
// same count.
data::MutableList* NestedLists(int count) {
  data::MutableList* outer = data::NewMutableList(kAutoRelease, 0);
  data::MutableList* current = outer;
  for (int i = 1; i < count; ++i) {
    data::MutableList* inner = data::NewMutableList(kAutoRelease, 0);
    current->Add(inner);
    current = inner;
  }
  return outer;
}

// A serializer over a fresh pair of counting channels, each behind an 8192-byte buffer as a
// remote-call connection has them.
struct Pipeline {
  // Members are initialized in the order they are declared: the channels must exist before the
  // reader and writer made over them, and those before the serializer. Adopt takes over the
  // reference that New returns instead of adding another.
  Ref<FakeChannel> in = Ref<FakeChannel>::Adopt(FakeChannel::New());
  Ref<FakeChannel> out = Ref<FakeChannel>::Adopt(FakeChannel::New());
  BufferedReader* reader = BufferedReader::Create(in, 8192);
  BufferedWriter* writer = BufferedWriter::Create(out, 8192);
  Serializer* serializer = Serializer::Create(reader, writer);

  // Without the Flush, short values would stay in the writer's buffer and be absent from the
  // result. Tests that use one pipeline for several values depend on TakeOutput removing what it
  // returns.
  Bytes Write(const IOXType* value) {
    serializer->Serialize(value);
    serializer->Flush();
    return out->TakeOutput();
  }
  // Appends to whatever input is still unread, so bytes left over from an earlier value would be
  // decoded first. That is why the table-driven tests make a fresh Pipeline for each case.
  IOXType* Read(const Bytes& bytes) {
    in->AddInput(bytes);
    return serializer->Deserialize();
  }
  IOXType* RoundTrip(const IOXType* value) { return Read(Write(value)); }
};

class SerializerTest : public ::testing::Test {
 protected:
  // Declared before pipe_ so that the pool is open while the pipeline's objects are created and
  // closes after the pipeline's members are gone. Values that a test makes autoreleased live until
  // then.
  base::AutoReleaseScope pool_;
  Pipeline pipe_;
};

// ---------------------------------------------------------------------------------------------
// Wire form

struct WireCase {
  const char* name;
  // A function and not a value, so each object is made just before it is written and not while the
  // table is built.
  std::function<IOXType*()> make;
  Bytes bytes;
  // False where the wire form loses something: an unsigned value sent as a 32-bit pattern, a date
  // finer than a millisecond, or a zero that stays a double only in RawDouble.
  bool readsBackEqual;
};

// The numbers in the table sit on the edges where the form changes. 2147483647 goes in one word
// under id 1, 2147483648 in two words under id 8, while the unsigned 3000000000 keeps id 1 because
// its pattern fits 32 bits. Dates go as whole milliseconds, rounded to the nearest: 2.0009765625 s
// is 2000.9765625 ms and is sent as 2001, not 2000.
std::vector<WireCase> WireCases() {
  const std::u16string x600(600, u'x');
  const std::u16string eAcute1000(1000, u'\u00e9');
  Bytes eAcuteBytes;
  // U+00E9 takes two bytes in UTF-8, so 1000 code units become 2000 bytes. The length word
  // expected with them is 2000, since it counts encoded bytes and not characters.
  for (int i = 0; i < 1000; ++i) eAcuteBytes.insert(eAcuteBytes.end(), {0xC3, 0xA9});
  // 510 one-byte characters leave 2 bytes of a 512-byte buffer, and U+20AC needs 3. The text comes
  // to 513 bytes, so an encoder that looked only at whether the buffer was already full would cut
  // or overrun the last character.
  const std::u16string overflowing = std::u16string(510, u'x') + u"\u20ac";
  const Bytes x510(510, 'x');

  // Each form begins with a type id word. Texts and data follow with a byte length and the bytes,
  // filled up with zeros to a multiple of four; the length leaves the filling out. "abcde" has
  // length 5 and 3 pad bytes, "abcd" has none, and an empty text ends after its length. Lists and
  // maps follow with a count and then their elements or key and value pairs.
  return {
      {"example list [ab, 300]",
       [] {
         return ListOf({Str(u"ab"), Int(300)});
       },
       Concat({Word(6), Word(2), Word(4), Word(2), Bytes{0x61, 0x62, 0, 0}, Word(1), Word(300)}),
       true},
      {"empty string", [] { return Str(u""); }, Concat({Word(4), Word(0)}), true},
      {"4-byte string", [] { return Str(u"abcd"); }, Concat({Word(4), Word(4), Text("abcd")}),
       true},
      {"5-byte string", [] { return Str(u"abcde"); },
       Concat({Word(4), Word(5), Text("abcde"), Bytes{0, 0, 0}}), true},
      {"e acute", [] { return Str(u"\u00e9"); },
       Concat({Word(4), Word(2), Bytes{0xC3, 0xA9, 0, 0}}), true},
      {"surrogate pair", [] { return Str(u"\U0001F600"); },
       Concat({Word(4), Word(4), Bytes{0xF0, 0x9F, 0x98, 0x80}}), true},
      {"600 ASCII characters", [x600] { return Str(x600); },
       Concat({Word(4), Word(600), Bytes(600, 'x')}), true},
      {"2000 bytes of two-byte characters", [eAcute1000] { return Str(eAcute1000); },
       Concat({Word(4), Word(2000), eAcuteBytes}), true},
      {"last character does not fit the stack buffer", [overflowing] { return Str(overflowing); },
       Concat({Word(4), Word(513), x510, Bytes{0xE2, 0x82, 0xAC, 0, 0, 0}}), true},
      {"Int 5", [] { return Int(5); }, Concat({Word(1), Word(5)}), true},
      {"Int -1", [] { return Int(-1); }, Concat({Word(1), Word(0xFFFFFFFF)}), true},
      {"Int 2147483647", [] { return Int(2147483647); }, Concat({Word(1), Word(0x7FFFFFFF)}), true},
      {"Int 2147483648", [] { return Int(2147483648LL); },
       Concat({Word(8), DoubleWord(0x80000000ULL)}), true},
      {"Int -2147483648", [] { return Int(-2147483647LL - 1); },
       Concat({Word(1), Word(0x80000000)}), true},
      {"Int -2147483649", [] { return Int(-2147483649LL); },
       Concat({Word(8), DoubleWord(0xFFFFFFFF7FFFFFFFULL)}), true},
      {"Uint 3000000000", [] { return Autoreleased(data::NewUint(uint64_t{3000000000u})); },
       Concat({Word(1), Word(0xB2D05E00)}), false},
      {"Uint 2^32 + 5", [] { return Autoreleased(data::NewUint(uint64_t{0x100000005ULL})); },
       Concat({Word(8), DoubleWord(0x100000005ULL)}), true},
      {"Double 1.0", [] { return Dbl(1.0); }, Concat({Word(3), Word(0x3FF00000), Word(0)}), true},
      {"Double -2.5", [] { return Dbl(-2.5); },
       Concat({Word(3), DoubleWord(0xC004000000000000ULL)}), true},
      {"Double +0.0", [] { return Autoreleased(new RawDouble(0.0)); },
       Concat({Word(3), DoubleWord(0)}), false},
      {"Double -0.0", [] { return Autoreleased(new RawDouble(-0.0)); },
       Concat({Word(3), DoubleWord(0)}), false},
      {"zero double from NewDouble", [] { return Dbl(-0.0); }, Concat({Word(1), Word(0)}), true},
      {"true", [] { return data::Bool::Instance(true); }, Concat({Word(2), Word(1)}), true},
      {"false", [] { return data::Bool::Instance(false); }, Concat({Word(2), Word(0)}), true},
      {"null", [] { return data::Nil::Instance(); }, Word(0), true},
      {"date 2.0009765625", [] { return Autoreleased(util::NewDate(2.0009765625)); },
       Concat({Word(9), DoubleWord(2001)}), false},
      {"date -2.0009765625", [] { return Autoreleased(util::NewDate(-2.0009765625)); },
       Concat({Word(9), DoubleWord(static_cast<uint64_t>(int64_t{-2001}))}), false},
      {"date 1.5", [] { return Autoreleased(util::NewDate(1.5)); },
       Concat({Word(9), DoubleWord(1500)}), true},
      {"data 01 02 03",
       [] {
         // The array ends with the lambda while the value is written later, so this case depends
         // on NewData taking a copy.
         const uint8_t bytes[] = {1, 2, 3};
         return data::NewData(kAutoRelease, bytes, 3);
       },
       Concat({Word(5), Word(3), Bytes{1, 2, 3, 0}}), true},
      {"empty data", [] { return data::NewData(kAutoRelease, nullptr, 0); },
       Concat({Word(5), Word(0)}), true},
      {"empty list", [] { return ListOf({}); }, Concat({Word(6), Word(0)}), true},
      {"empty map", [] { return data::NewMutableMap(kAutoRelease, 0); }, Concat({Word(7), Word(0)}),
       true},
      {"map k = true",
       [] { return data::NewMap(kAutoRelease, Str(u"k"), data::Bool::Instance(true), nullptr); },
       Concat({Word(7), Word(1), Word(4), Word(1), Bytes{'k', 0, 0, 0}, Word(2), Word(1)}), true},
  };
}

TEST_F(SerializerTest, WireBytesOfEachKindOfValue) {
  for (const WireCase& c : WireCases()) {
    Pipeline pipe;
    IOXType* value = c.make();
    EXPECT_EQ(Hex(c.bytes), Hex(pipe.Write(value))) << c.name;
    if (!c.readsBackEqual) continue;
    // Decodes the expected bytes and not the ones just written, so the reading half is still
    // checked against the table when the writing half has failed.
    IOXType* back = pipe.Read(c.bytes);
    EXPECT_TRUE(value->Equals(back)) << c.name;
    // The reader fetches input ahead into its buffer, so an empty channel alone does not prove
    // that the value was read to its end. This check and the next one together cover both places
    // where bytes could be left.
    EXPECT_EQ(0u, pipe.in->RemainingInput()) << c.name;
    EXPECT_EQ(0, pipe.reader->Available()) << c.name << ": the whole value, pad included, is read";
  }
}

TEST_F(SerializerTest, UnpairedSurrogateIsWrittenInTheThreeByteForm) {
  // A lone U+D800 is not valid in strict UTF-8, yet it goes out by the ordinary three-byte rule:
  // its bits 1101 100000 000000 give ED A0 80. The length is 3 and one pad byte follows.
  EXPECT_EQ(Hex(Concat({Word(4), Word(3), Bytes{0xED, 0xA0, 0x80, 0}})),
            Hex(pipe_.Write(Str(u"\xD800"))));
}

// Covers values whose decoded form differs from what was sent, or is a shared object. Where
// EXPECT_EQ compares pointers, the test asks for the very same instance and not merely an equal
// one.
TEST_F(SerializerTest, WhatSpecialPayloadsReadBackAs) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<void(IOXType*)> check;
  };
  const Case cases[] = {
      {"Uint low word", Concat({Word(1), Word(0xB2D05E00)}),
       [](IOXType* v) {
         auto* n = dynamic_cast<data::Int*>(v);
         ASSERT_NE(nullptr, n);
         // Id 1 is read as signed: 0xB2D05E00 is 3000000000 as an unsigned word, and 3000000000 -
         // 4294967296 = -1294967296.
         EXPECT_EQ(-1294967296, n->Int64Value());
       }},
      {"64-bit pattern", Concat({Word(8), DoubleWord(0xFFFFFFFFFFFFFFFFULL)}),
       [](IOXType* v) { EXPECT_EQ(data::NewInt(int32_t{-1}), v); }},
      {"small Int is shared", Concat({Word(1), Word(5)}),
       [](IOXType* v) { EXPECT_EQ(data::NewInt(int32_t{5}), v); }},
      {"eight zero bytes", Concat({Word(3), DoubleWord(0)}),
       [](IOXType* v) {
         EXPECT_EQ(data::NewDouble(0.0), v);
         // A zero that travelled as a double comes back as the shared Int 0, so it answers IsInt
         // and no longer IsDouble. Code that tells numbers apart by kind has to expect this for
         // zeros.
         EXPECT_TRUE(dynamic_cast<IOXNumber*>(v)->IsInt());
       }},
      {"negative zero pattern", Concat({Word(3), DoubleWord(0x8000000000000000ULL)}),
       [](IOXType* v) { EXPECT_EQ(data::NewDouble(0.0), v); }},
      {"Bool payload 2", Concat({Word(2), Word(2)}),
       [](IOXType* v) { EXPECT_EQ(data::Bool::Instance(true), v); }},
      {"Bool payload 0", Concat({Word(2), Word(0)}),
       [](IOXType* v) { EXPECT_EQ(data::Bool::Instance(false), v); }},
      {"null", Word(0), [](IOXType* v) { EXPECT_EQ(data::Nil::Instance(), v); }},
      {"2001 ms", Concat({Word(9), DoubleWord(2001)}),
       [](IOXType* v) {
         auto* d = dynamic_cast<util::IOXDate*>(v);
         ASSERT_NE(nullptr, d);
         EXPECT_DOUBLE_EQ(2.001, d->Seconds());
       }},
      {"-2001 ms", Concat({Word(9), DoubleWord(static_cast<uint64_t>(int64_t{-2001}))}),
       [](IOXType* v) { EXPECT_DOUBLE_EQ(-2.001, dynamic_cast<util::IOXDate*>(v)->Seconds()); }},
      {"empty list", Concat({Word(6), Word(0)}),
       [](IOXType* v) {
         // Asks for a MutableList and not just a list: a decoded list can be changed by the
         // receiver, even when it came empty.
         auto* list = dynamic_cast<data::MutableList*>(v);
         ASSERT_NE(nullptr, list);
         EXPECT_EQ(0, list->Count());
       }},
      {"repeated map key keeps the first value",
       Concat({Word(7), Word(2), Word(4), Word(1), Bytes{'k', 0, 0, 0}, Word(1), Word(1), Word(4),
               Word(1), Bytes{'k', 0, 0, 0}, Word(1), Word(2)}),
       [](IOXType* v) {
         auto* map = dynamic_cast<data::MutableMap*>(v);
         ASSERT_NE(nullptr, map);
         // Two pairs were declared and one remains. The second pair must still be read in full
         // although its value is dropped; otherwise the check for leftover bytes after the
         // callback would fail, and in a real stream the next value would start in the wrong
         // place.
         EXPECT_EQ(1, map->Count());
         EXPECT_EQ(data::NewInt(int32_t{1}), map->Get(Str(u"k")));
       }},
      {"pad bytes are skipped whatever they hold", Concat({Word(5), Word(3), Bytes{1, 2, 3, 0xFF}}),
       [](IOXType* v) {
         const uint8_t bytes[] = {1, 2, 3};
         EXPECT_TRUE(data::NewData(kAutoRelease, bytes, 3)->Equals(v));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline pipe;
    IOXType* value = pipe.Read(c.bytes);
    // Stops before the callback, since several of them use the value without a null check of their
    // own.
    ASSERT_NE(nullptr, value);
    // An ASSERT inside the callback returns only from the callback, so the check for leftover
    // bytes still runs after a failed one.
    c.check(value);
    EXPECT_EQ(0, pipe.reader->Available());
  }
}

// Doubles travel as their exact binary64 pattern: infinities, NaN payloads and subnormals too.
// (Signalling NaNs are left out: on 32-bit x86 a double returned by value passes through the x87
// stack, which quiets them before any serializer code sees the value.)
TEST_F(SerializerTest, DoublesRoundTripBitExactly) {
  // None of these patterns is a zero, because NewDouble would turn a zero into an Int and the
  // expected id 3 would not appear.
  const uint64_t patterns[] = {
      0x7FF0000000000000ULL,  // +infinity
      0xFFF0000000000000ULL,  // -infinity
      0x7FF8000000000000ULL,  // quiet NaN
      0x7FF8000000000123ULL,  // quiet NaN with a payload
      0xFFF800000000ABCDULL,  // negative quiet NaN with a payload
      0x0000000000000001ULL,  // smallest subnormal
      0x800FFFFFFFFFFFFFULL,  // largest negative subnormal
      0x0010000000000000ULL,  // smallest normal
      0x7FEFFFFFFFFFFFFFULL,  // largest finite
      0x3FB999999999999AULL,  // 0.1
  };
  for (uint64_t bits : patterns) {
    SCOPED_TRACE(Hex(DoubleWord(bits)));
    Pipeline pipe;
    const Bytes wire = pipe.Write(Dbl(FromBits(bits)));
    EXPECT_EQ(Hex(Concat({Word(3), DoubleWord(bits)})), Hex(wire));
    auto* back = dynamic_cast<IOXNumber*>(pipe.Read(wire));
    ASSERT_NE(nullptr, back);
    EXPECT_TRUE(back->IsDouble());
    // Compares bits, since a NaN would fail a comparison by value even when it came back
    // unchanged.
    EXPECT_EQ(bits, BitsOf(back->DoubleValue()));
  }
}

TEST_F(SerializerTest, NestedValuesRoundTrip) {
  const uint8_t bytes[] = {0, 1, 2, 3, 4, 5, 6};
  data::MutableMap* inner = data::NewMutableMap(kAutoRelease, 0);
  inner->Put(Str(u"inner"), Int(-7));
  inner->Put(Int(42), Str(u"number key"));
  data::MutableList* list = data::NewMutableList(kAutoRelease, 0);
  // The casts give the elements of the braced list one common type, which the loop needs to deduce
  // it. ListOf already returns IOXType* and has none.
  for (IOXType* element :
       {static_cast<IOXType*>(Int(1)), static_cast<IOXType*>(Dbl(2.5)),
        static_cast<IOXType*>(data::Bool::Instance(true)),
        static_cast<IOXType*>(data::Nil::Instance()),
        static_cast<IOXType*>(Autoreleased(util::NewDate(1.5))),
        static_cast<IOXType*>(data::NewData(kAutoRelease, bytes, 7)), ListOf({}),
        static_cast<IOXType*>(inner), static_cast<IOXType*>(Int(int64_t{1} << 40))}) {
    list->Add(element);
  }
  data::MutableMap* top = data::NewMutableMap(kAutoRelease, 0);
  top->Put(Str(u"name"), Str(u"QuitServer"));
  top->Put(Str(u"list"), list);
  // 3000 characters of three bytes each make 9000 bytes, more than the 8192-byte buffers on both
  // sides, so this text has to cross a buffer boundary in the middle of the map.
  top->Put(Str(u"long"), Str(std::u16string(3000, u'\u20ac')));
  top->Put(Str(u""), ListOf({ListOf({ListOf({Str(u"deep")})})}));

  IOXType* back = pipe_.RoundTrip(top);
  EXPECT_TRUE(top->Equals(back));
  EXPECT_NE(nullptr, dynamic_cast<data::MutableMap*>(back));

  // Several values in a row come back one by one.
  pipe_.serializer->Serialize(Int(7))->Serialize(Str(u"two"))->Serialize(data::Nil::Instance());
  // One flush sends all three values. Nothing separates them on the wire, so the reads below work
  // only if each value is consumed exactly to its end.
  pipe_.serializer->Flush();
  pipe_.in->AddInput(pipe_.out->TakeOutput());
  EXPECT_EQ(data::NewInt(int32_t{7}), pipe_.serializer->Deserialize());
  EXPECT_TRUE(Str(u"two")->Equals(pipe_.serializer->Deserialize()));
  EXPECT_EQ(data::Nil::Instance(), pipe_.serializer->Deserialize());
}

TEST_F(SerializerTest, SerializeBuffersAndFlushSends) {
  pipe_.serializer->Serialize(Int(1));
  EXPECT_TRUE(pipe_.out->Calls().empty());
  // One word for the id and one for the number make 8 bytes, all still in the writer; the channel
  // sees them as a single write followed by a flush.
  EXPECT_EQ(8, pipe_.writer->Pending());
  pipe_.serializer->Flush();
  EXPECT_EQ((std::vector<iotest::ChannelCall>{iotest::WriteCall(8), iotest::FlushCall()}),
            pipe_.out->Calls());
}

// Up to 512 bytes a text is encoded on the stack, and a text that fits the writer's free room
// straight into it; only a longer one takes a heap buffer, exactly one.
TEST_F(SerializerTest, StringsUpTo512BytesOrThatFitTheWriterUseNoHeapBuffer) {
  struct Case {
    std::size_t units;
    uint64_t allocations;
  };
  for (const Case& c : {Case{512, 0}, Case{600, 0}, Case{9000, 1}}) {
    data::IOXString* text = Str(std::u16string(c.units, u'x'));
    // Taken after the text exists, so only what Serialize allocates is counted. Nothing is flushed
    // between the cases: the first text leaves 520 bytes pending, the second needs 608 and still
    // fits the 8192, and the third with 9000 cannot.
    const uint64_t before = base::HeapAllocationCount();
    pipe_.serializer->Serialize(text);
    EXPECT_EQ(c.allocations, base::HeapAllocationCount() - before) << c.units << " units";
  }
}

TEST_F(SerializerTest, InternalDeserializeReturnsAnOwnedReference) {
  pipe_.in->AddInput(Concat({Word(4), Word(3), Text("abc"), Bytes{0}}));
  IOXType* value = pipe_.serializer->InternalDeserialize();
  // The single reference belongs to the caller, who must release it. Results of Deserialize are
  // not released anywhere in these tests; only this call hands over ownership.
  EXPECT_EQ(1, value->RefCount());
  Release(value);
}

TEST_F(SerializerTest, CreateNeedsBothChannels) {
  // Either side missing is refused when the serializer is created, so a test that only reads or
  // only writes still has to supply both.
  EXPECT_TRUE(Catch([&] { Serializer::Create(nullptr, pipe_.writer); }).Is<base::OXNullPtr>());
  EXPECT_TRUE(Catch([&] { Serializer::Create(pipe_.reader, nullptr); }).Is<base::OXNullPtr>());
}

// ---------------------------------------------------------------------------------------------
// Malformed input and limits on reading

TEST_F(SerializerTest, MalformedInputRaises) {
  // An unknown id is printed as a signed number, so FF FF FF FF shows as -1. Lengths are printed
  // unsigned, so the same word as a data length shows as 4294967295.
  const std::string unknown = std::string(kReadPlace) + ": Unknown type id: ";
  const std::string tooLong = std::string(kReadPlace) + ": length ";
  const std::string limit = " exceeds the limit of 268435456 bytes";
  const Bytes kPad = {'k', 0, 0, 0};
  struct Case {
    const char* name;
    Bytes bytes;
    // A reference, because std::type_info cannot be copied.
    const std::type_info& type;
    std::string message;
  };
  // The order of the checks shows in the expected errors. An overlong length raises the limit
  // message although no payload follows, so it is tested before reading on. A negative list or map
  // count raises "size < 0", whereas the count 2147483647 is accepted and fails only when the
  // stream ends. In the cut UTF-8 case the length of 1 takes C3 alone; A9 falls into the pad.
  const Case cases[] = {
      {"id 10", Word(10), typeid(base::OXException), unknown + "10"},
      {"id FF FF FF FF", Word(0xFFFFFFFF), typeid(base::OXException), unknown + "-1"},
      {"unknown id inside a list", Concat({Word(6), Word(2), Word(1), Word(1), Word(12)}),
       typeid(base::OXException), unknown + "12"},
      {"list count FF FF FF FF", Concat({Word(6), Word(0xFFFFFFFF)}),
       typeid(base::OXIllegalArgument), "size < 0"},
      {"map count 80 00 00 00", Concat({Word(7), Word(0x80000000)}),
       typeid(base::OXIllegalArgument), "size < 0"},
      {"no id", Bytes{0, 0}, typeid(OXEndOfFile), "<End Of File>"},
      {"short Int", Concat({Word(1), Bytes{0, 0}}), typeid(OXEndOfFile), "<End Of File>"},
      {"short string", Concat({Word(4), Word(5), Text("abc")}), typeid(OXEndOfFile),
       "<End Of File>"},
      {"missing pad", Concat({Word(4), Word(5), Text("abcde")}), typeid(OXEndOfFile),
       "<End Of File>"},
      {"short data", Concat({Word(5), Word(8), Word(0)}), typeid(OXEndOfFile), "<End Of File>"},
      {"list ends early", Concat({Word(6), Word(3), Word(0), Word(4), Word(1)}),
       typeid(OXEndOfFile), "<End Of File>"},
      {"map key without value", Concat({Word(7), Word(1), Word(4), Word(1), kPad}),
       typeid(OXEndOfFile), "<End Of File>"},
      {"huge list count, short stream", Concat({Word(6), Word(0x7FFFFFFF), Word(0), Word(0)}),
       typeid(OXEndOfFile), "<End Of File>"},
      {"huge map count, short stream", Concat({Word(7), Word(0x7FFFFFFF), Word(1), Word(1)}),
       typeid(OXEndOfFile), "<End Of File>"},
      {"string length 7F FF FF FF", Concat({Word(4), Word(0x7FFFFFFF)}), typeid(base::OXException),
       tooLong + "2147483647" + limit},
      {"string one byte over the limit", Concat({Word(4), Word(Serializer::kMaxLength + 1)}),
       typeid(base::OXException), tooLong + "268435457" + limit},
      {"data length FF FF FF FF", Concat({Word(5), Word(0xFFFFFFFF)}), typeid(base::OXException),
       tooLong + "4294967295" + limit},
      {"byte that starts no UTF-8 sequence", Concat({Word(4), Word(1), Bytes{0xFF, 0, 0, 0}}),
       typeid(base::OXIllegalArgument), "decode failed"},
      {"UTF-8 sequence cut by the length", Concat({Word(4), Word(1), Bytes{0xC3, 0xA9, 0, 0}}),
       typeid(base::OXIllegalArgument), "decode failed"},
      {"undecodable map key",
       Concat({Word(7), Word(1), Word(4), Word(2), Bytes{'k', 0xF8, 0, 0}, Word(0)}),
       typeid(base::OXIllegalArgument), "decode failed"},
  };
  for (const Case& c : cases) {
    Pipeline pipe;
    pipe.in->AddInput(c.bytes);
    Thrown thrown = Catch([&] { pipe.serializer->Deserialize(); });
    // Ends the test if nothing was thrown, because the next line dereferences the type.
    ASSERT_NE(nullptr, thrown.type) << c.name;
    // Comparing type_info accepts exactly the listed class, so a class derived from it would fail
    // here.
    EXPECT_TRUE(*thrown.type == c.type) << c.name << ": " << thrown.TypeName();
    EXPECT_EQ(c.message, thrown.message) << c.name;
  }
}

TEST_F(SerializerTest, LongPayloadsRoundTripAcrossTheTrustedLength) {
  const uint32_t trusted = Serializer::kTrustedLength;
  // Lengths just below, at and just above kTrustedLength, and one of several times that, so the
  // payload is read both within the first block and through repeated growth.
  for (uint32_t length : {trusted - 4, trusted, trusted + 1, 5 * trusted + 3}) {
    SCOPED_TRACE(length);
    std::u16string text(length, u'x');
    // Marks one character in every 997 with a letter that depends on its position: index 0 gets
    // 'a', index 997 gets 'j' because 997 % 26 is 9. In a text of nothing but 'x', a block copied
    // to the wrong offset would go unnoticed.
    for (uint32_t i = 0; i < length; i += 997) text[i] = static_cast<char16_t>(u'a' + i % 26);
    EXPECT_TRUE(Str(text)->Equals(pipe_.RoundTrip(Str(text))));
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    data::Data* value = data::NewData(kAutoRelease, bytes.data(), static_cast<int32_t>(length));
    IOXType* back = pipe_.RoundTrip(value);
    EXPECT_TRUE(value->Equals(back));
    // Whatever block it grew in, it is a Data (its class is part of descriptions and casts).
    EXPECT_TRUE(typeid(*back) == typeid(data::Data));
  }
}

TEST_F(SerializerTest, LongPayloadsCostWhatArrivedNotWhatWasDeclared) {
  // 209715200 bytes, below the limit of 268435456, so the length is accepted and the test measures
  // the cost of reading, not an early refusal.
  constexpr uint32_t kDeclared = 200u * 1024u * 1024u;
  struct Case {
    const char* name;
    uint32_t id;
    std::size_t arrived;
  };
  const Case cases[] = {{"string, nothing after its length", kTypeString, 0},
                        {"string, 100 KiB of it", kTypeString, 100 * 1024},
                        {"data, nothing after its length", kTypeData, 0},
                        {"data, 300 KiB of it", kTypeData, 300 * 1024}};
  for (const Case& c : cases) {
    Pipeline pipe;
    pipe.in->AddInput(Concat({Word(c.id), Word(kDeclared), Bytes(c.arrived, 'x')}));
    // Read after the input was queued, so the channel's copy of it does not count. For 300 KiB
    // arrived the bound is 1228800 bytes plus two first blocks, far below the 200 MiB declared.
    const uint64_t before = base::HeapAllocationBytes();
    Thrown thrown = Catch([&] { pipe.serializer->Deserialize(); });
    const uint64_t cost = base::HeapAllocationBytes() - before;
    EXPECT_TRUE(thrown.Is<OXEndOfFile>()) << c.name << ": " << thrown.TypeName();
    // Every block doubles the one before only once that is full: all of them together stay
    // within four times what arrived, plus the first blocks.
    EXPECT_LE(cost, 4 * c.arrived + 2 * Serializer::kTrustedLength) << c.name;
  }
}

// A long list takes address space for its count, not memory: a stream that ends early costs what
// arrived, also when lists inside it declare long counts too; complete ones read back whole.
TEST_F(SerializerTest, LongListsCostWhatArrivedNotWhatWasDeclared) {
  // Small numbers come back as shared objects that cost nothing. Starting at 5000 makes each
  // element take an object of its own, so the measured cost contains real decoding work.
  const auto numbers = [](int count) {
    Bytes bytes;
    for (int i = 0; i < count; ++i) {
      const Bytes element = Concat({Word(kTypeInt32), Word(static_cast<uint32_t>(5000 + i))});
      bytes.insert(bytes.end(), element.begin(), element.end());
    }
    return bytes;
  };
  // Eight bytes that promise a million elements. The same head repeated makes nested lists, each
  // of which declares the full count again.
  const Bytes head = Concat({Word(kTypeList), Word(1000000)});
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {{"1 M declared, 1000 arrived", Concat({head, numbers(1000)})},
                        {"1 M declared inside 1 M declared", Concat({head, head, numbers(1000)})},
                        {"three deep", Concat({head, head, head, numbers(1000)})}};
  for (const Case& c : cases) {
    Pipeline pipe;
    pipe.in->AddInput(c.bytes);
    const uint64_t before = base::HeapAllocationBytes();
    Thrown thrown = Catch([&] { pipe.serializer->Deserialize(); });
    const uint64_t cost = base::HeapAllocationBytes() - before;
    EXPECT_TRUE(thrown.Is<OXEndOfFile>()) << c.name << ": " << thrown.TypeName();
    EXPECT_LE(cost, 256u * 1024u) << c.name << " (the count alone is 8 MiB of places)";
  }
  // Lists of 20,000 inside one of 3, and one of 20,000 after it: each reads back whole.
  constexpr int kLong = 20000;
  const Bytes inner = Concat({Word(kTypeList), Word(kLong), numbers(kLong)});
  Pipeline pipe;
  // The first three inner lists are the elements of the list of three; the fourth stands alone
  // after it and is read by the second pass of the loop below. A miscounted element would shift
  // that list and fail there.
  pipe.in->AddInput(Concat({Word(kTypeList), Word(3), inner, inner, inner, inner}));
  for (int32_t expected : {3, kLong}) {
    auto* list = Cast<data::IOXList>(pipe.serializer->Deserialize());
    ASSERT_EQ(list->Count(), expected);
    // On the first pass the list checked is the third inner one, so all elements before it must
    // have been consumed correctly. On the second pass it is the list that was read itself.
    const auto* last = expected == 3 ? Cast<data::IOXList>(list->Get(2)) : list;
    ASSERT_EQ(last->Count(), kLong);
    for (uint32_t i = 0; i < static_cast<uint32_t>(kLong); i += 997)
      EXPECT_EQ(Cast<data::IOXNumber>(last->Get(i))->Int64Value(), 5000 + i);
  }
}

TEST_F(SerializerTest, RecordBudgetBoundsEachValueRead) {
  const std::string exceeds = std::string(kReadPlace) + ": record exceeds the budget of 256 bytes";
  const Bytes kString40 = Concat({Word(kTypeString), Word(40), Bytes(40, 's')});  // 48 bytes
  Bytes tinyKeys = Concat({Word(kTypeMap), Word(12)});  // 104 bytes, 12 strings and 12 numbers
  for (int i = 0; i < 12; ++i) {
    // An entry takes 20 bytes: 12 for the key and 8 for the number. With the 8 bytes of the head
    // the map comes to 248, still below 256, so it is the objects made from it that go past the
    // budget.
    const Bytes entry = Concat({Word(kTypeString),
                                Word(1),
                                {static_cast<uint8_t>('a' + i), 0, 0, 0},
                                Word(kTypeInt32),
                                Word(1000 + i)});
    tinyKeys.insert(tinyKeys.end(), entry.begin(), entry.end());
  }
  struct Case {
    const char* name;
    uint32_t budget;
    Bytes bytes;
    std::string message;  // empty: read whole
  };
  // A string of 249 bytes costs 8 + 249 = 257, one too many. A list of 100 needs at least 400
  // bytes of ids and a map of 40 at least 320, so their counts alone are enough to refuse them. 1
  // << 27 is below the general length limit, which makes the budget the first bound it meets. A
  // budget of 0 sets no bound.
  const Case cases[] = {
      {"string within the budget", 256, kString40, ""},
      {"string one byte beyond", 256, Concat({Word(kTypeString), Word(249), Bytes(252, 's')}),
       exceeds},
      {"string declared far beyond, nothing sent", 256, Concat({Word(kTypeString), Word(1u << 27)}),
       exceeds},
      {"data declared beyond", 256, Concat({Word(kTypeData), Word(300)}), exceeds},
      {"list count that cannot fit", 256, Concat({Word(kTypeList), Word(100)}), exceeds},
      {"map count that cannot fit", 256, Concat({Word(kTypeMap), Word(40)}), exceeds},
      // The bytes fit; the objects decoding makes of them do not.
      {"list of four short strings", 256,
       Concat({Word(kTypeList), Word(4), kString40, kString40, kString40, kString40}), exceeds},
      {"map of tiny keys", 256, tinyKeys, exceeds},
      {"map of tiny keys, budget for its objects", 4096, tinyKeys, ""},
      {"no budget", 0,
       Concat({Word(kTypeList), Word(4), kString40, kString40, kString40, kString40}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline pipe;
    pipe.serializer->SetRecordBudget(c.budget);
    EXPECT_EQ(pipe.serializer->GetRecordBudget(), c.budget);
    pipe.in->AddInput(c.bytes);
    Thrown thrown = Catch([&] { pipe.serializer->Deserialize(); });
    if (c.message.empty()) {
      EXPECT_EQ(nullptr, thrown.type) << thrown.message;
    } else {
      EXPECT_TRUE(thrown.Is<base::OXException>()) << thrown.TypeName();
      EXPECT_EQ(c.message, thrown.message);
    }
  }
  // The budget is per value: values that each fit may follow each other without end.
  Pipeline pipe;
  // Four of these strings in one list exceed the budget, while five sent one after the other are
  // expected to pass, so the count must start again with each Deserialize.
  pipe.serializer->SetRecordBudget(256);
  for (int i = 0; i < 5; ++i) pipe.in->AddInput(kString40);
  for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(pipe.serializer->Deserialize()) << i;
}

// The memory of a value beyond its first step is asked for in steps as decoding goes, before the
// value grows past what was granted; a refusal abandons the value with the grant's exception.
TEST_F(SerializerTest, MemoryGrantIsAskedAsDecodingGrows) {
  class Granter final : public IOXMemoryGrant {
   public:
    void Grant(uint64_t bytes) override {
      // A negative refuseAfter grants everything; otherwise it is the number of requests granted
      // before the refusals begin. The exception leaves before push_back, so asked holds granted
      // steps only.
      if (refuseAfter >= 0 && static_cast<int64_t>(asked.size()) >= refuseAfter)
        base::ThrowIllegalState("no memory for you");
      asked.push_back(bytes);
    }
    int64_t refuseAfter = -1;
    std::vector<uint64_t> asked;
  };
  // 20,000 distinct numbers: some 0.5 MiB of objects from 160 KiB of bytes.
  constexpr int kCount = 20000;
  Bytes list = Concat({Word(kTypeList), Word(kCount)});
  for (int i = 0; i < kCount; ++i) {
    // Distinct numbers from a million up, so no element can be served by a shared small Int.
    const Bytes element = Concat({Word(kTypeInt32), Word(1000000 + i)});
    list.insert(list.end(), element.begin(), element.end());
  }
  {
    Granter grant;
    Pipeline pipe;
    pipe.serializer->SetMemoryGrant(&grant);
    pipe.in->AddInput(list);
    const uint64_t before = base::HeapAllocationBytes();
    IOXType* value = pipe.serializer->Deserialize();
    const uint64_t allocated = base::HeapAllocationBytes() - before;
    EXPECT_EQ(Cast<data::IOXList>(value)->Count(), kCount);
    // With no request at all, the loop below would check nothing and still pass.
    ASSERT_FALSE(grant.asked.empty());
    uint64_t total = 0;
    for (const uint64_t step : grant.asked) {
      // Requests come in steps of at least kGrantStep, not object by object, so the grant is
      // called rarely compared with the number of elements.
      EXPECT_GE(step, Serializer::kGrantStep);
      total += step;
    }
    EXPECT_EQ(total, pipe.serializer->GrantedMemory());
    // Granted covers what decoding took beyond the first step, and the memory counted covers
    // every byte allocated.
    EXPECT_GE(pipe.serializer->DecodedMemory(), allocated);
    // Together with the next line this pins the free first step: the memory counted is more than
    // what was asked for, but by no more than one kGrantStep.
    EXPECT_GE(total + Serializer::kGrantStep, pipe.serializer->DecodedMemory());
    EXPECT_LT(total, pipe.serializer->DecodedMemory());
    // A small value after it asks for nothing.
    pipe.in->AddInput(Concat({Word(kTypeInt32), Word(7)}));
    pipe.serializer->Deserialize();
    // GrantedMemory describes the latest value only. It went back to 0 although the long list
    // before it had been granted memory.
    EXPECT_EQ(pipe.serializer->GrantedMemory(), 0u);
  }
  Granter refusing;
  refusing.refuseAfter = 1;
  Pipeline pipe;
  pipe.serializer->SetMemoryGrant(&refusing);
  pipe.in->AddInput(list);
  Thrown thrown = Catch([&] { pipe.serializer->Deserialize(); });
  EXPECT_TRUE(thrown.Is<base::OXIllegalState>()) << thrown.TypeName();
  EXPECT_EQ(thrown.message, "no memory for you");
  // The first step was granted and the second refused. Decoding must stop there and not ask again
  // while the exception passes through.
  EXPECT_EQ(refusing.asked.size(), 1u);
}

TEST_F(SerializerTest, NestingIsBoundedOnRead) {
  {
    IOXType* value = pipe_.Read(NestedListBytes(Serializer::kMaxNesting));
    int depth = 0;
    // Goes down through the first element until it meets the empty list, counting the lists on the
    // way. An element that is no list gives null and ends the walk early, which the count then
    // shows.
    for (auto* list = dynamic_cast<data::IOXList*>(value); list != nullptr;
         list = list->Count() > 0 ? dynamic_cast<data::IOXList*>(list->Get(0)) : nullptr) {
      ++depth;
    }
    EXPECT_EQ(Serializer::kMaxNesting, depth);
  }
  const std::string message = std::string(kReadPlace) + ": nesting deeper than 512 levels";
  Pipeline lists;
  lists.in->AddInput(NestedListBytes(Serializer::kMaxNesting + 1));
  Thrown thrown = Catch([&] { lists.serializer->Deserialize(); });
  EXPECT_TRUE(thrown.Is<base::OXException>()) << thrown.TypeName();
  EXPECT_EQ(message, thrown.message);

  // Maps count as levels too: lists and maps (null key, next level as the value) alternating.
  Bytes mixed;
  // The <= makes 513 levels, one too many. The innermost is again a list that declares an element
  // which does not follow, so the nesting message is expected only if depth is checked before the
  // missing element is read.
  for (int i = 0; i <= Serializer::kMaxNesting; ++i) {
    const Bytes level = i % 2 == 0 ? Concat({Word(kTypeList), Word(1)})
                                   : Concat({Word(kTypeMap), Word(1), Word(kTypeNull)});
    mixed.insert(mixed.end(), level.begin(), level.end());
  }
  Pipeline maps;
  maps.in->AddInput(mixed);
  thrown = Catch([&] { maps.serializer->Deserialize(); });
  EXPECT_TRUE(thrown.Is<base::OXException>()) << thrown.TypeName();
  EXPECT_EQ(message, thrown.message);
}

// ---------------------------------------------------------------------------------------------
// Refused values on writing: nothing of them reaches the writer

TEST_F(SerializerTest, RefusedValuesWriteNothing) {
  // A channel is an IOXType and can stand in a list, but it is none of the kinds that have a wire
  // form.
  Ref<FakeChannel> stranger = Ref<FakeChannel>::Adopt(FakeChannel::New());
  data::MutableMap* nullValue = data::NewMutableMap(kAutoRelease, 0);
  nullValue->Put(Str(u"key"), nullptr);
  const std::string unknown = "OXSerialize unknown Type: <oxcore::iotest::FakeChannel ";
  const std::string tooLong =
      std::string(kWritePlace) + ": length 268435457 exceeds the limit of 268435456 bytes";
  const std::string tooDeep = std::string(kWritePlace) + ": nesting deeper than 512 levels";
  struct Case {
    const char* name;
    IOXType* value;
    const std::type_info& type;
    std::string message;
    // Set where the message goes on after the class name with text this test does not fix; only
    // the beginning is compared then.
    bool prefixOnly;
  };
  // In several cases valid elements stand before the bad one, such as Int(1) ahead of the
  // oversized data. Since nothing at all may be pending afterwards, the whole value has to be
  // checked before its first byte is written.
  const Case cases[] = {
      {"null", nullptr, typeid(base::OXNullPtr), "", false},
      {"no serializable kind", stranger.get(), typeid(base::OXIllegalArgument), unknown, true},
      {"unknown kind inside a list", ListOf({Int(1), Str(u"x"), stranger.get()}),
       typeid(base::OXIllegalArgument), unknown, true},
      {"null map value", ListOf({Str(u"before"), nullValue}), typeid(base::OXNullPtr), "", false},
      {"data over the limit", Autoreleased(new HugeData()), typeid(base::OXIllegalArgument),
       tooLong, false},
      {"data over the limit inside a list", ListOf({Int(1), Autoreleased(new HugeData())}),
       typeid(base::OXIllegalArgument), tooLong, false},
      {"string over the limit", Autoreleased(new HugeString()), typeid(base::OXIllegalArgument),
       tooLong, false},
      {"513 nested lists", NestedLists(Serializer::kMaxNesting + 1),
       typeid(base::OXIllegalArgument), tooDeep, false},
  };
  for (const Case& c : cases) {
    Pipeline pipe;
    Thrown thrown = Catch([&] { pipe.serializer->Serialize(c.value); });
    ASSERT_NE(nullptr, thrown.type) << c.name;
    EXPECT_TRUE(*thrown.type == c.type) << c.name << ": " << thrown.TypeName();
    if (c.prefixOnly) {
      EXPECT_EQ(c.message, thrown.message.substr(0, c.message.size())) << c.name;
    } else {
      EXPECT_EQ(c.message, thrown.message) << c.name;
    }
    EXPECT_EQ(0, pipe.writer->Pending()) << c.name;
    EXPECT_TRUE(pipe.out->Calls().empty()) << c.name;
  }
}

TEST_F(SerializerTest, DeepestAllowedNestingIsWrittenWhole) {
  // 512 levels are accepted and 513 refused, so the limit is inclusive. The wire form is compared
  // as a whole and comes to 4096 bytes.
  const Bytes wire = pipe_.Write(NestedLists(Serializer::kMaxNesting));
  EXPECT_EQ(NestedListBytes(Serializer::kMaxNesting), wire);
}

// A list that holds itself would recurse without end; the nesting bound stops it.
TEST_F(SerializerTest, SelfContainingListIsRefused) {
  data::MutableList* list = data::NewMutableList(kAutoRelease, 0);
  list->Add(Int(1));
  list->Add(list);
  // Catch keeps the exception as a value, so the next line takes the list out of itself in either
  // case. The expectations come after that; otherwise the list could go on holding a reference to
  // itself.
  Thrown thrown = Catch([&] { pipe_.serializer->Serialize(list); });
  list->RemoveRange(1, 1);  // break the cycle
  EXPECT_TRUE(thrown.Is<base::OXIllegalArgument>()) << thrown.TypeName();
  EXPECT_EQ(std::string(kWritePlace) + ": nesting deeper than 512 levels", thrown.message);
  EXPECT_EQ(0, pipe_.writer->Pending());
}

// A value refused after other values were buffered leaves those buffered and sends nothing, also
// when the refused value is larger than the buffer (it is checked before its first byte would
// pass on to the channel).
TEST_F(SerializerTest, RefusedValuesLeaveWhatWasBufferedAndSendNothing) {
  Ref<FakeChannel> stranger = Ref<FakeChannel>::Adopt(FakeChannel::New());
  const std::u16string big(20000, u'b');
  struct Case {
    const char* name;
    IOXType* value;
  };
  // The large payloads exceed the 8192-byte buffer, so a serializer that found the bad element
  // only on reaching it would already have sent bytes. In the last case the outer list adds one
  // level to the 512 inside it.
  const Case cases[] = {
      {"unknown kind after a short string", ListOf({Str(u"short"), stranger.get()})},
      {"unknown kind after a string larger than the buffer", ListOf({Str(big), stranger.get()})},
      {"unknown kind in a map after data larger than the buffer",
       Autoreleased(data::NewMap(
           Str(u"data"), data::NewData(kAutoRelease, std::vector<uint8_t>(9000).data(), 9000),
           Str(u"bad"), stranger.get(), nullptr))},
      {"too deep after a string larger than the buffer",
       ListOf({Str(big), NestedLists(Serializer::kMaxNesting)})},
  };
  for (const Case& c : cases) {
    Pipeline pipe;
    pipe.serializer->Serialize(Str(u"kept"));
    // Id, length and four characters: 12 bytes, which must be unchanged after the refusal and come
    // out alone with the flush.
    const int32_t pending = pipe.writer->Pending();
    Thrown thrown = Catch([&] { pipe.serializer->Serialize(c.value); });
    EXPECT_TRUE(thrown.Is<base::OXIllegalArgument>()) << c.name << ": " << thrown.TypeName();
    EXPECT_EQ(pending, pipe.writer->Pending()) << c.name;
    EXPECT_TRUE(pipe.out->Calls().empty()) << c.name;
    pipe.serializer->Flush();
    EXPECT_EQ(Concat({Word(kTypeString), Word(4), Text("kept")}), pipe.out->TakeOutput()) << c.name;
  }
}

// A writer and a reader that are not the library's classes: the serializer then takes the plain
// way through Write and Read, which the in-place way must match exactly.
class ForwardingWriter final : public IOXBufferedWriter {
 public:
  explicit ForwardingWriter(IOXBufferedWriter* target) : target_(target) {}
  int32_t Read(void* buffer, int32_t count) override { return target_->Read(buffer, count); }
  int32_t Write(const void* buffer, int32_t count) override {
    return target_->Write(buffer, count);
  }
  void Flush() override { target_->Flush(); }
  void Close() override { target_->Close(); }
  Handle GetHandle() const override { return kInvalidHandle; }

 private:
  // Built from a plain pointer and not adopted, so the wrapper holds a reference of its own and
  // the target stays alive as long as it does.
  Ref<IOXBufferedWriter> target_;
};

class ForwardingReader final : public IOXBufferedReader {
 public:
  explicit ForwardingReader(IOXBufferedReader* target) : target_(target) {}
  int32_t Read(void* buffer, int32_t count) override { return target_->Read(buffer, count); }
  int32_t Write(const void* buffer, int32_t count) override {
    return target_->Write(buffer, count);
  }
  // Does nothing, where ForwardingWriter passes the call on: the wrapped reader has no output of
  // this test waiting in it.
  void Flush() override {}
  void Close() override { target_->Close(); }
  Handle GetHandle() const override { return kInvalidHandle; }

 private:
  Ref<IOXBufferedReader> target_;
};

// Values of every kind, written after fillers that leave the buffer at many fill levels, so that
// each piece lands in place, just fits, or just misses the room: the same bytes in the same
// channel calls as through the plain way; read back from buffers cut at the same places, the same
// values and the same bytes left over. The same values also go as the elements of a list and the
// values of a map, where those read in place and those read field by field (null, data, texts
// and numbers cut by the buffer's end) follow one another.
TEST_F(SerializerTest, InPlaceWritingAndReadingMatchThePlainWay) {
  const std::vector<uint8_t> bytes1000(1000, 0x5A);
  std::vector<IOXType*> values = {
      Str(u"name"),
      Str(u"Gr\u00FC\u00DFe \u6771\u4EAC \U0001F600"),
      Str(std::u16string(700, u'a')),
      Str(std::u16string(3000, u'\u00e9')),
      data::Literal("taskname"),
      data::NewData(kAutoRelease, bytes1000.data(), 1000),
      data::NewData(kAutoRelease, bytes1000.data(), 3),
      Int(7),
      Int(int64_t{1} << 40),
      Dbl(2.5),
      data::Bool::Instance(true),
      data::Nil::Instance(),
      Autoreleased(util::NewDate(12.5)),
      ListOf({Str(u"a"), Int(1), ListOf({Str(u"deep")})}),
      Autoreleased(data::NewMap(Str(u"k"), Str(u"v"), Str(u"n"), Int(3), nullptr)),
  };
  // A long run of short texts and numbers of both widths, crossing the writer's room.
  std::vector<IOXType*> run;
  // The texts have 2 to 8 bytes, so all pad lengths from 0 to 3 occur, and apart from the 0 at the
  // start each third number needs the 64-bit form. The run takes about 35 KB, more than four
  // buffers, so pieces of different sizes meet the buffer's end at different offsets.
  for (int32_t i = 0; i < 1500; ++i) {
    run.push_back(Str(u"s-" + std::u16string(static_cast<std::size_t>(i % 7), u'x')));
    run.push_back(i % 3 == 0 ? Int(int64_t{i} << 33) : Int(i));
  }
  values.push_back(ListOf(run));
  data::MutableMap* all = data::NewMutableMap(kAutoRelease, 0);
  // The map is filled before the list of all values and the map itself are appended below.
  // Appending first would put the map into itself, which cannot be serialized.
  for (std::size_t i = 0; i < values.size(); ++i) all->Put(Int(static_cast<int32_t>(i)), values[i]);
  values.push_back(ListOf(values));
  values.push_back(all);
  // The fill decides the room left for the first value, "name", which takes 12 bytes. At 8176
  // there are 16 bytes and it fits with some to spare, at 8180 it fits exactly, and at 8184 or
  // 8188 only its beginning does.
  for (int32_t fill : {0, 4, 7000, 8100, 8150, 8170, 8176, 8180, 8184, 8188}) {
    SCOPED_TRACE(fill);
    Ref<FakeChannel> direct = Ref<FakeChannel>::Adopt(FakeChannel::New());
    Ref<FakeChannel> plain = Ref<FakeChannel>::Adopt(FakeChannel::New());
    BufferedWriter* directWriter = BufferedWriter::Create(direct, 8192);
    Serializer* inPlace = Serializer::Create(BufferedReader::Create(direct, 8192), directWriter);
    // Wraps the same kind of writer with the same buffer size, so the two sides differ only in the
    // class the serializer sees and thus in the way it takes.
    auto* forwarding = Autoreleased(new ForwardingWriter(BufferedWriter::Create(plain, 8192)));
    Serializer* byWrite = Serializer::Create(BufferedReader::Create(plain, 8192), forwarding);
    const std::vector<uint8_t> filler(static_cast<std::size_t>(fill), 1);
    // With a fill of 0 the vector is empty and its data() may be null, so the write is left out.
    if (fill > 0) {
      directWriter->Write(filler.data(), fill);
      forwarding->Write(filler.data(), fill);
    }
    for (IOXType* value : values) {
      inPlace->Serialize(value);
      byWrite->Serialize(value);
    }
    inPlace->Flush();
    byWrite->Flush();
    // Compares sizes and order of the channel calls too: writing in place must not flush earlier
    // or split the output differently.
    EXPECT_EQ(plain->Calls(), direct->Calls());
    const Bytes wire = direct->TakeOutput();
    ASSERT_EQ(plain->TakeOutput(), wire);

    // Reading: the same stream behind readers that were left at the same fill levels.
    Ref<FakeChannel> source = Ref<FakeChannel>::Adopt(FakeChannel::New());
    Ref<FakeChannel> copy = Ref<FakeChannel>::Adopt(FakeChannel::New());
    source->AddInput(wire);
    copy->AddInput(wire);
    BufferedReader* directReader = BufferedReader::Create(source, 8192);
    Serializer* fromBuffer = Serializer::Create(directReader, BufferedWriter::Create(source, 64));
    auto* plainReader = Autoreleased(new ForwardingReader(BufferedReader::Create(copy, 8192)));
    Serializer* byRead = Serializer::Create(plainReader, BufferedWriter::Create(copy, 64));
    // One byte longer than the fill, so the buffer is never empty, even for a fill of 0.
    std::vector<uint8_t> skipped(static_cast<std::size_t>(fill) + 1);
    if (fill > 0) {
      // Takes the filler off both readers by the same amount before any value is decoded. This
      // puts the values at the offsets they had when written and keeps the ids from being read out
      // of the filler.
      directReader->ReadFully(skipped.data(), fill);
      plainReader->ReadFully(skipped.data(), fill);
    }
    for (IOXType* value : values) {
      IOXType* a = fromBuffer->Deserialize();
      IOXType* b = byRead->Deserialize();
      // Checks the in-place result against the original, and the next line checks the two ways
      // against each other, so an error common to both is still found.
      EXPECT_TRUE(value->Equals(a));
      EXPECT_TRUE(a->Equals(b));
    }
    EXPECT_EQ(copy->Calls(), source->Calls());
  }
}

// A decoded value costs one block per object it produces, and its lists and maps their storage
// sized once from their counts: here a map (its object, buckets and entries), 3 keys, 2 strings,
// a list (its object and array), 2 numbers, a date and data.
TEST_F(SerializerTest, DecodingAllocatesOneBlockPerObject) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  // 1000 lies outside the shared small numbers and 1 << 40 needs the 64-bit form, so each of the
  // two costs a block.
  IOXType* list = ListOf({Str(u"item"), Int(1000), Int(int64_t{1} << 40)});
  data::MutableMap* map = data::NewMutableMap(kAutoRelease, 0);
  map->Put(Str(u"name"), Str(u"Gr\u00FC\u00DFe"));
  map->Put(Str(u"items"), list);
  map->Put(Str(u"payload"), data::NewData(kAutoRelease, bytes, 5));
  map->Put(Str(u"when"), Autoreleased(util::NewDate(3.5)));
  const Bytes wire = pipe_.Write(map);
  pipe_.in->AddInput(wire);
  // Read after the input was queued. The four keys, the two texts, two numbers, the date, the data
  // and the containers with their storage are expected to take 15 blocks from here on.
  const uint64_t before = base::HeapAllocationCount();
  IOXType* back = pipe_.serializer->InternalDeserialize();
  // Fixed before Equals and Release run, so nothing they might allocate enters the count.
  const uint64_t blocks = base::HeapAllocationCount() - before;
  EXPECT_TRUE(map->Equals(back));
  Release(back);
  // Library blocks: 4 keys, 2 strings, 2 numbers, date, data, the map and the list objects, the
  // list's array, the map's buckets and its entries.
  EXPECT_EQ(4u + 2u + 2u + 1u + 1u + 2u + 1u + 2u, blocks);
}

}  // namespace
}  // namespace oxcore::io
