#include "oxcore/util/encoding.h"

#include <cstring>

// Eight units at a time with byte shuffles on x86 processors that have them (chosen when the
// program starts); the loops below alone elsewhere.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define OXCORE_UTF8_SHUFFLE 1
#include <tmmintrin.h>
#if defined(__i386__)
// 32-bit callers may align the stack to four bytes only; the vector code spills to it.
#define OXCORE_UTF8_ALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define OXCORE_UTF8_ALIGN_STACK
#endif
#endif

#include "oxcore/data/string.h"
#include "oxcore/util/encoding_internal.h"

namespace oxcore::util {

using encoding_detail::kMaxCount;
using encoding_detail::Limit;
using encoding_detail::Store;

const UTF8* UTF8::Instance() {
  static base::Immortal<UTF8> instance;
  return instance.get();
}

data::IOXString* UTF8::Name() const {
  static data::IOXString* const name = data::Literal("UTF-8");
  return name;
}

int32_t UTF8::Encode(const unichar* source, int32_t count, uint8_t /*replacement*/,
                     uint8_t* destination, int32_t capacity, int32_t* written) const {
  return EncodeUTF8(source, count, destination, capacity, written);
}

int32_t UTF8::Decode(const uint8_t* source, int32_t count, unichar* destination, int32_t capacity,
                     int32_t* written) const {
  return DecodeUTF8(source, count, destination, capacity, written);
}

namespace {

// Eight bytes from `p`, in memory order whatever the machine's.
inline uint64_t Load64(const void* p) noexcept {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Whether 16 bytes at `p` are all below 0x80.
inline bool Ascii16(const uint8_t* p) noexcept {
  return ((Load64(p) | Load64(p + 8)) & 0x8080808080808080u) == 0;
}

// Whether 8 code units at `p` are all below 0x80.
inline bool Ascii8Units(const unichar* p) noexcept {
  return ((Load64(p) | Load64(p + 4)) & 0xFF80FF80FF80FF80u) == 0;
}

// The ASCII code at `in` and, when it is ASCII too, the next, each converted to the other width
// (UTF-16 units to bytes, or bytes to units) and stored at `destination` + `produced` (when
// kStore); `run` counts the ASCII codes just copied. A run that reaches kBlock codes goes on kBlock
// at a time while `allAscii` says all of them are, up to a block starting at `lastBlock` (from
// `source`). One or two at a time first, since most ASCII runs of mixed text are short: the step
// is taken by a branch, not computed from the codes, so the next load need not wait for it. The
// caller guarantees that `in` + 1 lies in the input and that the room holds what is stored.
template <bool kStore, int kBlock, class In, class Out, class AllAscii>
inline void CopyAscii(const In*& in, const In* source, std::ptrdiff_t lastBlock, Out* destination,
                      std::size_t& produced, int32_t& run, AllAscii allAscii) noexcept {
  const uint32_t code = in[0];
  const uint32_t next = in[1];
  if (next < 0x80) {
    if constexpr (kStore) {
      destination[produced] = static_cast<Out>(code);
      destination[produced + 1] = static_cast<Out>(next);
    }
    in += 2;
    produced += 2;
    run += 2;
  } else {
    if constexpr (kStore) destination[produced] = static_cast<Out>(code);
    ++in;
    ++produced;
    ++run;
  }
  if (run < kBlock) return;
  while (in - source <= lastBlock && allAscii(in)) {
    if constexpr (kStore) {
      Out* out = destination + produced;
      for (int k = 0; k < kBlock; ++k) out[k] = static_cast<Out>(in[k]);
    }
    in += kBlock;
    produced += kBlock;
  }
  run = 0;
}

// The UTF-8 bytes of a unit from 0x80 to 0x7FF, of one from 0x800 to 0xFFFF (a surrogate by
// itself included), and of a code point above 0xFFFF.
inline void PutTwoBytes(uint32_t code, uint8_t* out) noexcept {
  out[0] = static_cast<uint8_t>(0xC0 | (code >> 6));
  out[1] = static_cast<uint8_t>(0x80 | (code & 0x3F));
}
inline void PutThreeBytes(uint32_t code, uint8_t* out) noexcept {
  out[0] = static_cast<uint8_t>(0xE0 | (code >> 12));
  out[1] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | (code & 0x3F));
}
inline void PutFourBytes(uint32_t code, uint8_t* out) noexcept {
  out[0] = static_cast<uint8_t>(0xF0 | (code >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((code >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (code & 0x3F));
}

inline bool IsHighSurrogate(uint32_t unit) noexcept { return unit - 0xD800u < 0x400u; }
inline bool IsLowSurrogate(uint32_t unit) noexcept { return unit - 0xDC00u < 0x400u; }

// The bytes of the code point of `code` (at least 0x80) at `in`, a surrogate pair with the unit
// after it; the caller guarantees that the input goes on past `in` and that the room holds four
// bytes at `destination` + `produced` (when kStore).
template <bool kStore>
[[gnu::always_inline]] inline void PutNonAscii(uint32_t code, const unichar*& in,
                                               uint8_t* destination,
                                               std::size_t& produced) noexcept {
  if (code < 0x800) {
    if constexpr (kStore) PutTwoBytes(code, destination + produced);
    ++in;
    produced += 2;
  } else if (IsHighSurrogate(code) && IsLowSurrogate(in[1])) {
    if constexpr (kStore) {
      PutFourBytes(0x10000 + ((code - 0xD800) << 10) + (in[1] - 0xDC00u), destination + produced);
    }
    in += 2;
    produced += 4;
  } else {
    if constexpr (kStore) PutThreeBytes(code, destination + produced);
    ++in;
    produced += 3;
  }
}

#if defined(OXCORE_UTF8_SHUFFLE)
// For four units, each of them 1 (ASCII), 2 (below 0x800) or 3 bytes long and spread over the
// first bytes of a 32-bit lane: the shuffle that packs their bytes together, and how many there
// are. Indexed by two bits a unit: bit 2k when unit k is ASCII, bit 2k + 1 when it is below 0x800.
struct PackTable {
  uint8_t shuffle[256][16];
  uint8_t length[256];
};

constexpr PackTable MakePackTable() {
  PackTable table{};
  for (int index = 0; index < 256; ++index) {
    int length = 0;
    for (int k = 0; k < 4; ++k) {
      const int bits = (index >> (2 * k)) & 3;
      const int unitLength = (bits & 1) != 0 ? 1 : (bits & 2) != 0 ? 2 : 3;
      for (int b = 0; b < unitLength; ++b)
        table.shuffle[index][length++] = static_cast<uint8_t>(4 * k + b);
    }
    for (int b = length; b < 16; ++b) table.shuffle[index][b] = 0x80;  // a zero byte
    table.length[index] = static_cast<uint8_t>(length);
  }
  return table;
}

alignas(16) constexpr PackTable kPackTable = MakePackTable();

const bool kHasShuffle = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();

// Encodes from `in` while at least 20 units remain before `end` and 88 bytes of room past
// `produced`, and returns the bytes produced. Eight units are formed at a time, each unit's one
// to three bytes in its own lane, and a shuffle packs each half of them together; the units from
// the first surrogate on are left to the next round, which takes a surrogate (a pair, or one by
// itself) one code point at a time. When a round takes t units, its stores reach at most 20 - t
// bytes past those it encodes; the 20 - t units or more still to come, which fit the room, give
// at least as many bytes and overwrite them.
[[gnu::target("ssse3")]] OXCORE_UTF8_ALIGN_STACK std::size_t EncodeBlocks(const unichar*& from,
                                                                          const unichar* end,
                                                                          uint8_t* destination,
                                                                          uint32_t limit) noexcept {
  const unichar* in = from;
  std::size_t produced = 0;
  const __m128i asciiTop = _mm_set1_epi16(0x7F);
  const __m128i twoByteTop = _mm_set1_epi16(0x7FF);
  const __m128i surrogateBase = _mm_set1_epi16(static_cast<short>(0xD800));
  const __m128i low6 = _mm_set1_epi16(0x3F);
  const __m128i continuation = _mm_set1_epi16(0x80);
  const __m128i lead2 = _mm_set1_epi16(0xC0);
  const __m128i lead3 = _mm_set1_epi16(0xE0);
  const __m128i zero = _mm_setzero_si128();
  while (end - in >= 20 && limit - produced >= 88) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i ascii = _mm_cmpeq_epi16(_mm_subs_epu16(units, asciiTop), zero);
    const int asciiMask = _mm_movemask_epi8(ascii);
    uint8_t* out = destination + produced;
    if (asciiMask == 0xFFFF) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(units, units));
      in += 8;
      produced += 8;
      continue;
    }
    const int surrogateMask = _mm_movemask_epi8(
        _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(units, surrogateBase), twoByteTop), zero));
    // Units taken here: those before the first surrogate. A branch, not a computed step, so
    // that the next block's load need not wait for this one's test.
    int taken = 8;
    if (surrogateMask != 0) {
      taken = __builtin_ctz(static_cast<unsigned>(surrogateMask)) / 2;
      if (taken == 0) {
        PutNonAscii<true>(*in, in, destination, produced);
        continue;
      }
    }
    const __m128i twoByte = _mm_cmpeq_epi16(_mm_subs_epu16(units, twoByteTop), zero);
    const __m128i last = _mm_or_si128(_mm_and_si128(units, low6), continuation);
    const __m128i middle =
        _mm_or_si128(_mm_and_si128(_mm_srli_epi16(units, 6), low6), continuation);
    // First byte: the unit, the lead of two bytes or the lead of three.
    __m128i first = _mm_or_si128(_mm_srli_epi16(units, 12), lead3);
    first = _mm_or_si128(_mm_and_si128(twoByte, _mm_or_si128(_mm_srli_epi16(units, 6), lead2)),
                         _mm_andnot_si128(twoByte, first));
    first = _mm_or_si128(_mm_and_si128(ascii, units), _mm_andnot_si128(ascii, first));
    // Second byte: the last of two bytes, the middle of three.
    const __m128i second =
        _mm_or_si128(_mm_and_si128(twoByte, last), _mm_andnot_si128(twoByte, middle));
    const __m128i firstTwo = _mm_or_si128(first, _mm_slli_epi16(second, 8));
    // The units not taken count as ASCII, one byte each, so that the lengths cover the taken.
    const int keep = (1 << (2 * taken)) - 1;
    const int index =
        (((asciiMask & 0x5555) | (_mm_movemask_epi8(twoByte) & 0xAAAA)) & keep) | (0x5555 & ~keep);
    const int lowIndex = index & 0xFF;
    const int highIndex = index >> 8;
    const __m128i low = _mm_shuffle_epi8(
        _mm_unpacklo_epi16(firstTwo, last),
        _mm_load_si128(reinterpret_cast<const __m128i*>(kPackTable.shuffle[lowIndex])));
    const __m128i high = _mm_shuffle_epi8(
        _mm_unpackhi_epi16(firstTwo, last),
        _mm_load_si128(reinterpret_cast<const __m128i*>(kPackTable.shuffle[highIndex])));
    const std::size_t lowLength = kPackTable.length[lowIndex];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + lowLength), high);
    in += taken;
    produced += lowLength + kPackTable.length[highIndex] - static_cast<std::size_t>(8 - taken);
  }
  from = in;
  return produced;
}
#endif

// Aligned to a cache line: the branchy loop of mixed text ran 30% slower or faster with where
// the linker happened to place it.
template <bool kStore>
[[gnu::aligned(64)]] int32_t EncodeUTF8Units(const unichar* source, int32_t count,
                                             uint8_t* destination, uint32_t limit,
                                             int32_t* written) noexcept {
  // Code points that begin before `stop` have all their units in the input (a pair's second one
  // included), and their bytes fit the room: no unit takes more than three bytes, and the room
  // holds three bytes per unit up to `span`. Neither is tested for them.
  const uint32_t roomUnits = limit / 3;
  const int32_t span =
      static_cast<uint32_t>(count) < roomUnits ? count : static_cast<int32_t>(roomUnits);
  const unichar* in = source;
  std::size_t produced = 0;
#if defined(OXCORE_UTF8_SHUFFLE)
  if constexpr (kStore) {
    if (kHasShuffle) produced = EncodeBlocks(in, source + count, destination, limit);
  }
#endif
  if (span > 1) {
    const unichar* const stop = source + span - 1;
    const std::ptrdiff_t lastBlock = span - 8;  // where the last 8-unit block may start
    int32_t run = 0;                            // ASCII units just before `in`
    while (in < stop) {
      const uint32_t code = *in;
      if (code < 0x80) {
        CopyAscii<kStore, 8>(in, source, lastBlock, destination, produced, run, Ascii8Units);
        continue;
      }
      run = 0;
      PutNonAscii<kStore>(code, in, destination, produced);
    }
  }
  auto i = static_cast<int32_t>(in - source);
  // The rest, and every code point when the room is short: one at a time, each tested.
  while (i < count && produced < limit) {
    if (source[i] < 0x80) {
      // A run of ASCII: eight units at a time while they fit, then one at a time up to the next
      // other unit; exactly what the rules below give unit by unit.
      while (count - i >= 8 && limit - produced >= 8 && Ascii8Units(source + i)) {
        if constexpr (kStore) {
          uint8_t* out = destination + produced;
          for (int k = 0; k < 8; ++k) out[k] = static_cast<uint8_t>(source[i + k]);
        }
        i += 8;
        produced += 8;
      }
      while (i < count && produced < limit && source[i] < 0x80) {
        if constexpr (kStore) destination[produced] = static_cast<uint8_t>(source[i]);
        ++i;
        ++produced;
      }
      continue;
    }
    const int32_t first = i;
    uint32_t code = source[i++];
    if (code < 0x800) {
      if (limit - produced < 2) {
        i = first;  // the sequence does not fit: stop before this code point
        break;
      }
      if constexpr (kStore) PutTwoBytes(code, destination + produced);
      produced += 2;
      continue;
    }
    // A high surrogate followed by a low one is a pair; every other unit, an unpaired surrogate
    // included, is a code point by itself.
    if (IsHighSurrogate(code) && i < count && IsLowSurrogate(source[i])) {
      code = 0x10000 + ((code - 0xD800) << 10) + (source[i] - 0xDC00u);
      ++i;
      if (limit - produced < 4) {
        i = first;
        break;
      }
      if constexpr (kStore) PutFourBytes(code, destination + produced);
      produced += 4;
      continue;
    }
    if (limit - produced < 3) {
      i = first;
      break;
    }
    if constexpr (kStore) PutThreeBytes(code, destination + produced);
    produced += 3;
  }
  Store(written, static_cast<int32_t>(produced));
  return i;
}

// The unit or units of the value `value` that a sequence of several bytes computes (see
// DecodeUTF8Bytes), stored at `out` when kStore; returns how many. The caller has room for two.
template <bool kStore>
inline uint32_t PutDecoded(uint32_t value, unichar* out) noexcept {
  if (value <= 0xFFFF) {
    if constexpr (kStore) out[0] = static_cast<unichar>(value);
    return 1;
  }
  if (value > 0x10FFFF) {
    if constexpr (kStore) out[0] = 0xFFFD;
    return 1;
  }
  if constexpr (kStore) {
    out[0] = static_cast<unichar>(0xD800 + ((value - 0x10000) >> 10));
    out[1] = static_cast<unichar>(0xDC00 + ((value - 0x10000) & 0x3FF));
  }
  return 2;
}

// The values of two-, three- and four-byte sequences from their bytes taken as they are; what
// the continuation bytes add is removed in one subtraction (with 32-bit wrap-around, so a
// malformed sequence may come out far above 0x10FFFF).
inline uint32_t TwoByteValue(const uint8_t* in) noexcept {
  return (static_cast<uint32_t>(in[0]) << 6) + in[1] - 0x3080u;
}
inline uint32_t ThreeByteValue(const uint8_t* in) noexcept {
  return (((static_cast<uint32_t>(in[0]) << 6) + in[1]) << 6) + in[2] - 0xE2080u;
}
inline uint32_t FourByteValue(const uint8_t* in) noexcept {
  return (((((static_cast<uint32_t>(in[0]) << 6) + in[1]) << 6) + in[2]) << 6) + in[3] - 0x3C82080u;
}

template <bool kStore>
int32_t DecodeUTF8Bytes(const uint8_t* source, int32_t count, unichar* destination, uint32_t limit,
                        int32_t* written) noexcept {
  // Sequences that begin before `stop` lie wholly in the input, and their units fit the room: no
  // sequence has more units than bytes, and the room holds a unit per byte up to `span`. Neither
  // is tested for them.
  const int32_t span = static_cast<uint32_t>(count) < limit ? count : static_cast<int32_t>(limit);
  const uint8_t* in = source;
  std::size_t produced = 0;
  if (span > 3) {
    const uint8_t* const stop = source + span - 3;
    const std::ptrdiff_t lastBlock = span - 16;  // where the last 16-byte block may start
    int32_t run = 0;                             // ASCII bytes just before `in`
    while (in < stop) {
      const uint32_t lead = *in;
      if (lead < 0x80) {
        CopyAscii<kStore, 16>(in, source, lastBlock, destination, produced, run, Ascii16);
        continue;
      }
      run = 0;
      if (lead <= 0xBF) {
        // A stray continuation byte is a sequence of its own, the unit of the same value.
        if constexpr (kStore) destination[produced] = static_cast<unichar>(lead);
        ++in;
        ++produced;
      } else if (lead <= 0xDF) {
        // At most 0x83F, or wrapped round far above 0x10FFFF: one unit either way.
        const uint32_t value = TwoByteValue(in);
        if constexpr (kStore) {
          destination[produced] = value <= 0xFFFF ? static_cast<unichar>(value) : 0xFFFD;
        }
        in += 2;
        ++produced;
      } else if (lead <= 0xEF) {
        produced +=
            PutDecoded<kStore>(ThreeByteValue(in), kStore ? destination + produced : nullptr);
        in += 3;
      } else if (lead <= 0xF7) {
        produced +=
            PutDecoded<kStore>(FourByteValue(in), kStore ? destination + produced : nullptr);
        in += 4;
      } else {
        break;  // 0xF8 to 0xFF never start a sequence: the loop below stops there too
      }
    }
  }
  auto consumed = static_cast<int32_t>(in - source);
  // The rest, and every sequence when the room is short: one at a time, each tested.
  while (consumed < count && produced < limit) {
    if (source[consumed] < 0x80) {
      // A run of ASCII: sixteen bytes at a time while they fit, then one at a time up to the next
      // other byte. Each is a sequence of its own giving the unit of the same value, as below.
      while (count - consumed >= 16 && limit - produced >= 16 && Ascii16(source + consumed)) {
        if constexpr (kStore) {
          const uint8_t* in = source + consumed;
          unichar* out = destination + produced;
          for (int k = 0; k < 16; ++k) out[k] = in[k];
        }
        consumed += 16;
        produced += 16;
      }
      while (consumed < count && produced < limit && source[consumed] < 0x80) {
        if constexpr (kStore) destination[produced] = source[consumed];
        ++consumed;
        ++produced;
      }
      continue;
    }
    const int32_t remaining = count - consumed;
    const uint8_t* in = source + consumed;
    const uint32_t lead = in[0];
    // The number of continuation bytes follows from the lead byte alone; they are taken as they
    // are, without checking their form.
    uint32_t value;
    int32_t length;
    if (lead <= 0xBF) {
      value = lead;  // a stray continuation byte counts as a sequence of its own
      length = 1;
    } else if (lead <= 0xDF) {
      if (remaining < 2) break;  // the input ends inside the sequence
      value = TwoByteValue(in);
      if constexpr (kStore) {
        destination[produced] = value <= 0xFFFF ? static_cast<unichar>(value) : 0xFFFD;
      }
      produced += 1;
      consumed += 2;
      continue;
    } else if (lead <= 0xEF) {
      if (remaining < 3) break;
      value = ThreeByteValue(in);
      length = 3;
    } else if (lead <= 0xF7) {
      if (remaining < 4) break;
      value = FourByteValue(in);
      length = 4;
    } else {
      break;  // 0xF8 to 0xFF never start a sequence
    }
    if (value <= 0xFFFF) {
      if constexpr (kStore) destination[produced] = static_cast<unichar>(value);
      produced += 1;
    } else if (value > 0x10FFFF) {
      if constexpr (kStore) destination[produced] = 0xFFFD;
      produced += 1;
    } else {
      if constexpr (kStore) {
        if (limit - produced < 2) break;
        destination[produced] = static_cast<unichar>(0xD800 + ((value - 0x10000) >> 10));
        destination[produced + 1] = static_cast<unichar>(0xDC00 + ((value - 0x10000) & 0x3FF));
      }
      produced += 2;
    }
    consumed += length;
  }
  Store(written, static_cast<int32_t>(produced));
  return consumed;
}

}  // namespace

int32_t EncodeUTF8(const unichar* source, int32_t count, uint8_t* destination, int32_t capacity,
                   int32_t* written) noexcept {
  if (source == nullptr || count <= 0) {
    Store(written, 0);
    return 0;
  }
  // Counting is unbounded (up to INT32_MAX bytes).
  if (destination == nullptr)
    return EncodeUTF8Units<false>(source, count, nullptr, kMaxCount, written);
  return EncodeUTF8Units<true>(source, count, destination, Limit(capacity), written);
}

int32_t DecodeUTF8(const uint8_t* source, int32_t count, unichar* destination, int32_t capacity,
                   int32_t* written) noexcept {
  if (source == nullptr || count <= 0) {
    Store(written, 0);
    return 0;
  }
  // The capacity bounds the units also when only counting (CharCount passes it unbounded).
  if (destination == nullptr)
    return DecodeUTF8Bytes<false>(source, count, nullptr, Limit(capacity), written);
  return DecodeUTF8Bytes<true>(source, count, destination, Limit(capacity), written);
}

}  // namespace oxcore::util
