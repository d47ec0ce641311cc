#include "oxcore/impl/key_digest.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <typeinfo>

#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/mutable_string.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/hash_map.h"
#include "oxcore/impl/literal_cache.h"
#include "oxcore/util/date.h"

namespace oxcore::impl {
namespace {

using base::ValueKind;

// What kind of content a digest stands for, so that values of different kinds that could never
// be equal do not digest alike by accident of their bits.
enum Tag : uint64_t {
  kTagInteger = 1,  // an integral number, by its 64 bits (Int, Uint, an integral Double)
  kTagDouble,       // any other double, by its bits
  kTagNaN,
  kTagBool,
  kTagNull,
  kTagDate,
  kTagString,
  kTagData,
  kTagList,
  kTagMap,
  kTagPair,
  kTagNullValue,  // a map entry's null value
};

struct SipKey {
  uint64_t k0;
  uint64_t k1;
};

uint64_t DrawnWord(std::random_device& device) {
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

// Drawn once per process. Where the system has no random device, the clock and the address of
// this very object (placed anew in each process on systems that move images) stand in.
const SipKey& ProcessKey() noexcept {
  static const SipKey key = [] {
    SipKey drawn{0x736f6d6570736575u, 0x646f72616e646f6du};
    try {
      std::random_device device;
      drawn.k0 ^= DrawnWord(device);
      drawn.k1 ^= DrawnWord(device);
    } catch (...) {
      drawn.k0 ^=
          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      drawn.k1 ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&drawn));
    }
    return drawn;
  }();
  return key;
}

constexpr uint64_t RotateLeft(uint64_t x, int bits) noexcept {
  return (x << bits) | (x >> (64 - bits));
}

// SipHash-1-3 over 64-bit words: one compression round per word, three in the finish.
class Sip {
 public:
  explicit Sip(Tag tag) noexcept {
    const SipKey& key = ProcessKey();
    v0_ = key.k0 ^ 0x736f6d6570736575u;
    v1_ = key.k1 ^ 0x646f72616e646f6du;
    v2_ = key.k0 ^ 0x6c7967656e657261u;
    v3_ = key.k1 ^ 0x7465646279746573u;
    Add(tag);
  }

  void Add(uint64_t word) noexcept {
    v3_ ^= word;
    Round();
    v0_ ^= word;
    ++words_;
  }

  uint64_t Finish() noexcept {
    Add(words_);
    v2_ ^= 0xFF;
    Round();
    Round();
    Round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void Round() noexcept {
    v0_ += v1_;
    v1_ = RotateLeft(v1_, 13) ^ v0_;
    v0_ = RotateLeft(v0_, 32);
    v2_ += v3_;
    v3_ = RotateLeft(v3_, 16) ^ v2_;
    v0_ += v3_;
    v3_ = RotateLeft(v3_, 21) ^ v0_;
    v2_ += v1_;
    v1_ = RotateLeft(v1_, 17) ^ v2_;
    v2_ = RotateLeft(v2_, 32);
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t words_ = 0;
};

uint64_t Digest1(Tag tag, uint64_t word) noexcept {
  Sip sip(tag);
  sip.Add(word);
  return sip.Finish();
}

// Text by its UTF-16 units, four to a word, however the string stores them.
template <class Unit>
uint64_t TextDigest(const Unit* units, int32_t count) noexcept {
  Sip sip(kTagString);
  sip.Add(static_cast<uint64_t>(count));
  uint64_t word = 0;
  int filled = 0;
  for (int32_t i = 0; i < count; ++i) {
    using Unsigned = std::make_unsigned_t<Unit>;
    word |= static_cast<uint64_t>(static_cast<Unsigned>(units[i])) << (16 * filled);
    if (++filled == 4) {
      sip.Add(word);
      word = 0;
      filled = 0;
    }
  }
  if (filled != 0) sip.Add(word);
  return sip.Finish();
}

uint64_t BitsOf(double value) noexcept {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A double equals an integer only when it holds exactly that integer (data/number.cpp), so an
// integral double digests as the integer's 64 bits; NaNs are all equal to each other.
uint64_t DoubleDigest(double value) noexcept {
  constexpr double kTwoPow63 = 9223372036854775808.0;
  constexpr double kTwoPow64 = 18446744073709551616.0;
  if (std::isnan(value)) return Digest1(kTagNaN, 0);
  if (value >= -kTwoPow63 && value < kTwoPow64 && std::trunc(value) == value) {
    const uint64_t bits = value < kTwoPow63 ? static_cast<uint64_t>(static_cast<int64_t>(value))
                                            : static_cast<uint64_t>(value);
    return Digest1(kTagInteger, bits);
  }
  return Digest1(kTagDouble, BitsOf(value));
}

template <class T>
bool IsExactly(const IOXType* object) noexcept {
  return typeid(*object) == typeid(T);
}

bool Digest(const IOXType* key, uint64_t& digest) noexcept;

bool ListDigest(const data::IOXList* list, uint64_t& digest) noexcept {
  const int32_t count = list->Count();
  Sip sip(kTagList);
  sip.Add(static_cast<uint64_t>(count));
  for (uint32_t i = 0; i < static_cast<uint32_t>(count); ++i) {
    uint64_t element = 0;
    if (!Digest(list->Get(i), element)) return false;
    sip.Add(element);
  }
  digest = sip.Finish();
  return true;
}

// Entries in any order: a sum of each entry's digest.
bool MapDigest(const HashMap& table, uint64_t& digest) noexcept {
  uint64_t sum = 0;
  HashMap::Cursor cursor;
  while (table.Advance(cursor)) {
    uint64_t key = 0;
    uint64_t value = 0;
    if (!Digest(cursor.entry->key, key)) return false;
    if (cursor.entry->value == nullptr)
      value = Digest1(kTagNullValue, 0);
    else if (!Digest(cursor.entry->value, value))
      return false;
    Sip pair(kTagPair);
    pair.Add(key);
    pair.Add(value);
    sum += pair.Finish();
  }
  Sip sip(kTagMap);
  sip.Add(static_cast<uint64_t>(table.Count()));
  sip.Add(sum);
  digest = sip.Finish();
  return true;
}

bool Digest(const IOXType* key, uint64_t& digest) noexcept {
  if (key == nullptr) return false;
  switch (key->Kind()) {
    case ValueKind::kUTF16String: {
      const auto* string = static_cast<const data::UTF16String*>(key);
      digest = TextDigest(string->Chars(), string->Length());
      return true;
    }
    case ValueKind::kMutableString: {
      const auto* string = static_cast<const data::MutableString*>(key);
      digest = TextDigest(string->Chars(), string->Length());
      return true;
    }
    case ValueKind::kASCIIString:
    case ValueKind::kLiteral: {
      const auto* string = static_cast<const OXASCIIWrapper*>(key);
      digest = TextDigest(string->Text(), string->Length());
      return true;
    }
    case ValueKind::kData: {
      if (!IsExactly<data::Data>(key) && !IsExactly<data::DataWrapper>(key)) return false;
      const auto* data = static_cast<const data::IOXData*>(key);
      const int32_t length = data->Length();
      const uint8_t* bytes = data->Bytes();
      Sip sip(kTagData);
      sip.Add(static_cast<uint64_t>(length));
      for (int32_t i = 0; i < length; i += 8) {
        uint64_t word = 0;
        const int32_t n = length - i < 8 ? length - i : 8;
        std::memcpy(&word, bytes + i, static_cast<std::size_t>(n));
        sip.Add(word);
      }
      digest = sip.Finish();
      return true;
    }
    case ValueKind::kInt:
      digest = Digest1(kTagInteger, static_cast<const data::Int*>(key)->Uint64Value());
      return true;
    case ValueKind::kUint:
      digest = Digest1(kTagInteger, static_cast<const data::Uint*>(key)->Uint64Value());
      return true;
    case ValueKind::kDouble:
      digest = DoubleDigest(static_cast<const data::Double*>(key)->DoubleValue());
      return true;
    case ValueKind::kBool:
      if (!IsExactly<data::Bool>(key)) return false;
      digest = Digest1(kTagBool, static_cast<const data::Bool*>(key)->BoolValue() ? 1 : 0);
      return true;
    case ValueKind::kNull:
      if (!IsExactly<data::Nil>(key)) return false;
      digest = Digest1(kTagNull, 0);
      return true;
    case ValueKind::kDate: {
      if (!IsExactly<util::Date>(key)) return false;
      const double seconds = static_cast<const util::Date*>(key)->Seconds();
      digest = Digest1(kTagDate, seconds == 0.0 ? 0 : BitsOf(seconds));  // +0.0 equals -0.0
      return true;
    }
    case ValueKind::kFixedList:
    case ValueKind::kMutableList:
      return ListDigest(static_cast<const data::IOXList*>(key), digest);
    case ValueKind::kFixedMap:
      return MapDigest(static_cast<const data::Map*>(key)->Table(), digest);
    case ValueKind::kMutableMap:
      return MapDigest(static_cast<const data::MutableMap*>(key)->Table(), digest);
    default:  // another class: its Equals is its own
      return false;
  }
}

}  // namespace

bool KeyDigest(const IOXType* key, uint64_t& digest) noexcept { return Digest(key, digest); }

}  // namespace oxcore::impl
