#include "oxcore/io/serializer.h"

#include <cstddef>
#include <cstring>

#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/literal_cache.h"
#include "oxcore/io/byte_order.h"
#include "oxcore/io/serializer_internal.h"
#include "oxcore/util/date.h"
#include "oxcore/util/encoding.h"

namespace oxcore::io {

using serializer_detail::HeapBlock;
using serializer_detail::kLengthText;
using serializer_detail::kNestingText;
using serializer_detail::RoundUp;

namespace {

constexpr const char* kSerializePlace = "oxcore::io::Serializer::Serialize";
constexpr uint8_t kReplacement = '?';
constexpr uint8_t kZeros[4] = {0, 0, 0, 0};
// Loops over a list's elements ask for the object this many elements ahead, so that the walk
// does not wait on each object in turn.
constexpr int32_t kPrefetchAhead = 8;

// The binary64 pattern of `value`, with a zero of either sign as all zero bits.
uint64_t DoubleBits(double value) noexcept {
  if (value == 0.0) return 0;
  uint64_t bits;
  static_assert(sizeof(bits) == sizeof(value), "double must be IEEE 754 binary64");
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// The UTF-8 byte count of a whole string, '?' standing for what cannot be encoded.
int32_t EncodedLength(const data::IOXString* string, const util::IOXEncoding* encoding) {
  int32_t total = 0;
  string->Encode(0, string->Length(), encoding, kReplacement, nullptr, 0, &total);
  return total;
}

// A string of more code units than the limit has bytes; its byte count is not even measured (it
// may not fit in 32 bits). UTF-8 needs at most 3 bytes per UTF-16 unit, so shorter strings are
// only measured when they might exceed the limit.
void CheckTextLength(const data::IOXString* string, const util::IOXEncoding* encoding) {
  const uint32_t units = static_cast<uint32_t>(string->Length());
  if (units <= Serializer::kMaxLength / 3) return;
  const uint32_t bytes = units > Serializer::kMaxLength
                             ? units
                             : static_cast<uint32_t>(EncodedLength(string, encoding));
  if (bytes > Serializer::kMaxLength)
    base::ThrowIllegalArgument(kLengthText, kSerializePlace, bytes, Serializer::kMaxLength);
}

void CheckDataLength(const data::IOXData* data) {
  const uint32_t length = static_cast<uint32_t>(data->Length());
  if (length > Serializer::kMaxLength)
    base::ThrowIllegalArgument(kLengthText, kSerializePlace, length, Serializer::kMaxLength);
}

// Whether `count` bytes at `text` are all below 0x80.
bool IsASCII(const char* text, int32_t count) noexcept {
  uint8_t any = 0;
  for (int32_t i = 0; i < count; ++i) any |= static_cast<uint8_t>(text[i]);
  return (any & 0x80) == 0;
}

// The 0 to 3 zero bytes of a pad.
inline void ZeroPad(uint8_t* out, int32_t pad) noexcept {
  switch (pad) {
    case 3:
      out[2] = 0;
      [[fallthrough]];
    case 2:
      out[1] = 0;
      [[fallthrough]];
    case 1:
      out[0] = 0;
      break;
    default:
      break;
  }
}

// Stores the `count` units at `units` as bytes at `out`, and zeros up to the next multiple of
// four behind them (out must hold count + 4 bytes); true when every unit was below 0x80.
inline bool NarrowASCII(const unichar* units, int32_t count, uint8_t* out) noexcept {
  const uint32_t zero = 0;
  std::memcpy(out + (count & ~3), &zero, 4);
  uint64_t any = 0;
  int32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    uint64_t word;
    std::memcpy(&word, units + k, 8);
    any |= word;
    out[k] = static_cast<uint8_t>(units[k]);
    out[k + 1] = static_cast<uint8_t>(units[k + 1]);
    out[k + 2] = static_cast<uint8_t>(units[k + 2]);
    out[k + 3] = static_cast<uint8_t>(units[k + 3]);
  }
  for (; k < count; ++k) {
    any |= units[k];
    out[k] = static_cast<uint8_t>(units[k]);
  }
  return (any & 0xFF80FF80FF80FF80u) == 0;
}

[[noreturn]] void ThrowUnknownType(const IOXType* value) {
  base::ThrowIllegalArgument("OXSerialize unknown Type: %@", const_cast<IOXType*>(value));
}

}  // namespace

// A list or map is never left half-written: a value refused halfway would leave a truncated
// record in the stream, and the peer would misread all that follows. Into the library's writer a
// value is written as it comes, and taken back should it be refused while all of it is still in
// the buffer; before the first of its bytes would pass on to the channel, what is left of it is
// checked whole (Check). Any other writer gets the check first.
IOXSerializer* Serializer::Serialize(const IOXType* value) {
  if (value == nullptr) base::ThrowNullPtr();
  const base::ValueKind kind = value->Kind();
  if (!base::IsList(kind) && !base::IsMap(kind)) {
    WriteValue(value, kind, 0);
    return this;
  }
  if (inWriter_ == nullptr) {
    Check(value, kind, 0);
    WriteValue(value, kind, 0);
    return this;
  }
  unchecked_ = value;
  uncheckedKind_ = kind;
  start_ = inWriter_->Pending();
  try {
    WriteValue(value, kind, 0);
  } catch (...) {
    if (unchecked_ != nullptr) {
      unchecked_ = nullptr;
      inWriter_->Rewind(start_);
    }
    throw;
  }
  unchecked_ = nullptr;
  return this;
}

// Called before bytes may pass on to the channel: a value still unchecked is checked now, and
// taken back from the buffer if it is refused.
void Serializer::CheckBeforeSending() {
  if (unchecked_ == nullptr) return;
  const IOXType* value = unchecked_;
  unchecked_ = nullptr;
  try {
    Check(value, uncheckedKind_, 0);
  } catch (...) {
    inWriter_->Rewind(start_);
    throw;
  }
}

namespace {

// The elements of the library's lists in place; null for other lists.
IOXType* const* ValuesOf(const data::IOXList* list, base::ValueKind kind) noexcept {
  return kind == base::ValueKind::kMutableList
             ? static_cast<const data::MutableList*>(list)->Values()
         : kind == base::ValueKind::kFixedList ? static_cast<const data::List*>(list)->Values()
                                               : nullptr;
}

// Calls `visit(key, value)` for `count` entries of `map` in its iteration order: the library's
// maps through their table, others through their iterator (which raises should it end early).
template <class Visit>
void ForEachEntry(const data::IOXMap* map, base::ValueKind kind, int32_t count, Visit&& visit) {
  const impl::HashMap* table =
      kind == base::ValueKind::kMutableMap ? &static_cast<const data::MutableMap*>(map)->Table()
      : kind == base::ValueKind::kFixedMap ? &static_cast<const data::Map*>(map)->Table()
                                           : nullptr;
  if (table != nullptr) {
    impl::HashMap::Cursor cursor;
    for (int32_t i = 0; i < count && table->Advance(cursor); ++i)
      visit(cursor.entry->key, cursor.entry->value);
    return;
  }
  data::MapIterator* entries = map->Iterator();
  data::IOXMap::Pair pair{};
  for (int32_t i = 0; i < count; ++i) {
    entries->Next(pair);
    visit(pair.key, pair.value);
  }
}

}  // namespace

// `depth` is the number of lists and maps around `value`.
void Serializer::Check(const IOXType* value, base::ValueKind kind, int32_t depth) const {
  if (base::IsString(kind)) {
    CheckTextLength(static_cast<const data::IOXString*>(value), encoding_);
  } else if (base::IsData(kind)) {
    CheckDataLength(static_cast<const data::IOXData*>(value));
  } else if (base::IsList(kind)) {
    if (depth >= kMaxNesting)
      base::ThrowIllegalArgument(kNestingText, kSerializePlace, kMaxNesting);
    const auto* list = static_cast<const data::IOXList*>(value);
    const int32_t count = list->Count();
    if (IOXType* const* values = ValuesOf(list, kind)) {
      CheckElements(values, count, depth + 1);
      return;
    }
    for (int32_t i = 0; i < count; ++i)
      CheckElement(list->Get(static_cast<uint32_t>(i)), depth + 1);
  } else if (base::IsMap(kind)) {
    if (depth >= kMaxNesting)
      base::ThrowIllegalArgument(kNestingText, kSerializePlace, kMaxNesting);
    const auto* map = static_cast<const data::IOXMap*>(value);
    ForEachEntry(map, kind, map->Count(), [this, depth](const IOXType* key, const IOXType* item) {
      CheckElement(key, depth + 1);
      CheckElement(item, depth + 1);
    });
  } else if (!base::IsNumber(kind) && kind != base::ValueKind::kBool &&
             kind != base::ValueKind::kDate && kind != base::ValueKind::kNull) {
    ThrowUnknownType(value);
  }
}

void Serializer::CheckElement(const IOXType* value, int32_t depth) const {
  if (value == nullptr) base::ThrowNullPtr();
  Check(value, value->Kind(), depth);
}

// The elements of a library list in place; heap strings too short to exceed the limit and 32-bit
// integers, the common elements, pass without a call.
void Serializer::CheckElements(IOXType* const* values, int32_t count, int32_t depth) const {
  for (int32_t i = 0; i < count; ++i) {
    if (i + kPrefetchAhead < count) __builtin_prefetch(values[i + kPrefetchAhead]);
    const IOXType* value = values[i];
    if (value == nullptr) base::ThrowNullPtr();
    const base::ValueKind kind = value->Kind();
    if (kind == base::ValueKind::kUTF16String &&
        static_cast<uint32_t>(static_cast<const data::UTF16String*>(value)->UTF16Base::Length()) <=
            kMaxLength / 3) {
      continue;
    }
    if (kind == base::ValueKind::kInt) continue;
    Check(value, kind, depth);
  }
}

inline void Serializer::Put(const void* bytes, int32_t count) {
  if (inWriter_ != nullptr && count <= inWriter_->Room()) {
    std::memcpy(inWriter_->End(), bytes, static_cast<std::size_t>(count));
    inWriter_->Commit(count);
    return;
  }
  CheckBeforeSending();
  writer_->Write(bytes, count);
}

// Headers are stored straight into the writer's room when it has it: built on the stack and
// copied, their narrow stores would hold up the wide load of the copy.
inline void Serializer::PutHeader(uint32_t id, uint32_t word) {
  if (inWriter_ != nullptr && inWriter_->Room() >= 8) {
    uint8_t* out = inWriter_->End();
    StoreBigEndian32(out, id);
    StoreBigEndian32(out + 4, word);
    inWriter_->Commit(8);
    return;
  }
  uint8_t bytes[8];
  StoreBigEndian32(bytes, id);
  StoreBigEndian32(bytes + 4, word);
  Put(bytes, 8);
}

inline void Serializer::PutHeader64(uint32_t id, uint64_t value) {
  if (inWriter_ != nullptr && inWriter_->Room() >= 12) {
    uint8_t* out = inWriter_->End();
    StoreBigEndian32(out, id);
    StoreBigEndian64(out + 4, value);
    inWriter_->Commit(12);
    return;
  }
  uint8_t bytes[12];
  StoreBigEndian32(bytes, id);
  StoreBigEndian64(bytes + 4, value);
  Put(bytes, 12);
}

void Serializer::WriteValue(const IOXType* value, base::ValueKind kind, int32_t depth) {
  switch (kind) {
    case base::ValueKind::kInt:
      WriteInteger(static_cast<const data::Int*>(value));
      return;
    case base::ValueKind::kUint:
      WriteInteger(static_cast<const data::Uint*>(value));
      return;
    case base::ValueKind::kDouble:
      PutHeader64(kTypeDouble, DoubleBits(static_cast<const data::Double*>(value)->DoubleValue()));
      return;
    case base::ValueKind::kBool:
      PutHeader(kTypeBool, static_cast<const data::IOXBool*>(value)->BoolValue() ? 1u : 0u);
      return;
    case base::ValueKind::kDate:
      PutHeader64(kTypeDate,
                  static_cast<uint64_t>(static_cast<const util::IOXDate*>(value)->Milliseconds()));
      return;
    case base::ValueKind::kNull: {
      uint8_t id[4];
      StoreBigEndian32(id, kTypeNull);
      Put(id, 4);
      return;
    }
    default:
      break;
  }
  if (base::IsString(kind)) {
    WriteString(static_cast<const data::IOXString*>(value), kind);
  } else if (base::IsData(kind)) {
    WriteData(static_cast<const data::IOXData*>(value));
  } else if (base::IsNumber(kind)) {
    const auto* number = static_cast<const data::IOXNumber*>(value);
    if (number->IsDouble()) {
      PutHeader64(kTypeDouble, DoubleBits(number->DoubleValue()));
    } else {
      WriteInteger(number);
    }
  } else if (base::IsList(kind) || base::IsMap(kind)) {
    if (depth >= kMaxNesting)
      base::ThrowIllegalArgument(kNestingText, kSerializePlace, kMaxNesting);
    if (base::IsList(kind)) {
      WriteList(static_cast<const data::IOXList*>(value), kind, depth);
    } else {
      WriteMap(static_cast<const data::IOXMap*>(value), kind, depth);
    }
  } else {
    ThrowUnknownType(value);
  }
}

template <class Number>
inline void Serializer::WriteInteger(const Number* number) {
  if (number->Is64Bit()) {
    PutHeader64(kTypeInt64, static_cast<uint64_t>(number->Int64Value()));
  } else {
    PutHeader(kTypeInt32, static_cast<uint32_t>(number->IntValue()));
  }
}

// Heap strings of ASCII that fit the writer's room, the most common element, go in here without
// a call; everything else through WriteValue.
inline void Serializer::WriteElement(const IOXType* value, int32_t depth) {
  if (value == nullptr) base::ThrowNullPtr();
  const base::ValueKind kind = value->Kind();
  if (kind == base::ValueKind::kUTF16String && inWriter_ != nullptr &&
      PutASCIIText(static_cast<const data::UTF16String*>(value))) {
    return;
  }
  if (kind == base::ValueKind::kInt) {
    WriteInteger(static_cast<const data::Int*>(value));
    return;
  }
  WriteValue(value, kind, depth);
}

// A heap string all of ASCII whose header, bytes and pad fit the writer's room is put there
// whole; false otherwise, with nothing committed (the room may hold bytes of the attempt).
inline bool Serializer::PutASCIIText(const data::UTF16String* string) {
  const int32_t units = string->UTF16Base::Length();
  if (units > inWriter_->Room() - 12) return false;
  uint8_t* out = inWriter_->End();
  if (!NarrowASCII(string->UTF16String::Chars(), units, out + 8)) return false;
  StoreBigEndian32(out, kTypeString);
  StoreBigEndian32(out + 4, static_cast<uint32_t>(units));
  inWriter_->Commit(8 + static_cast<int32_t>(RoundUp(static_cast<uint32_t>(units), 4)));
  return true;
}

// Puts the run of elements from `first` that are heap strings of ASCII or Ints fitting the
// writer's room (the bytes PutASCIIText and WriteInteger give), with a cursor of the loop's own: a
// store through the room's bytes could alias the writer's fields, which would otherwise be loaded
// again for every element. Returns the index of the first element not put.
int32_t Serializer::PutASCIITexts(IOXType* const* values, int32_t first, int32_t count) {
  uint8_t* const start = inWriter_->End();
  uint8_t* out = start;
  const uint8_t* const limit = start + inWriter_->Room();
  int32_t i = first;
  for (; i < count; ++i) {
    if (i + kPrefetchAhead < count) __builtin_prefetch(values[i + kPrefetchAhead]);
    const IOXType* value = values[i];
    if (value == nullptr) break;
    const base::ValueKind kind = value->Kind();
    if (kind == base::ValueKind::kInt) {
      const auto* number = static_cast<const data::Int*>(value);
      if (limit - out < 12) break;
      if (number->Is64Bit()) {
        StoreBigEndian32(out, kTypeInt64);
        StoreBigEndian64(out + 4, static_cast<uint64_t>(number->Int64Value()));
        out += 12;
      } else {
        StoreBigEndian32(out, kTypeInt32);
        StoreBigEndian32(out + 4, static_cast<uint32_t>(number->IntValue()));
        out += 8;
      }
      continue;
    }
    if (kind != base::ValueKind::kUTF16String) break;
    const auto* string = static_cast<const data::UTF16String*>(value);
    const int32_t units = string->UTF16Base::Length();
    if (units > limit - out - 12) break;
    if (!NarrowASCII(string->UTF16String::Chars(), units, out + 8)) break;
    StoreBigEndian32(out, kTypeString);
    StoreBigEndian32(out + 4, static_cast<uint32_t>(units));
    out += 8 + RoundUp(static_cast<uint32_t>(units), 4);
  }
  inWriter_->Commit(static_cast<int32_t>(out - start));
  return i;
}

// A string that fits the writer's free room is encoded straight into it, behind room for its
// header: exactly the bytes, and the buffer state, that writing header, text and pad one after
// the other would give. Anything else takes the way through a separate buffer.
void Serializer::WriteString(const data::IOXString* string, base::ValueKind kind) {
  if (inWriter_ != nullptr) {
    const int32_t room = inWriter_->Room();
    if (room > 8) {
      uint8_t* out = inWriter_->End();
      int32_t length = -1;
      if (base::HasUTF16Storage(kind)) {
        // A heap string's length and text without a call.
        const bool heap = kind == base::ValueKind::kUTF16String;
        const auto* text = static_cast<const data::UTF16String*>(string);
        const int32_t units = heap ? text->UTF16Base::Length() : string->Length();
        const unichar* chars = heap ? text->UTF16String::Chars() : string->Chars();
        // Plain ASCII (the common case) is narrowed in one simple pass; anything else encoded.
        const bool ascii = units <= room - 12 && NarrowASCII(chars, units, out + 8);
        if (ascii) {
          length = units;
        } else if (util::EncodeUTF8(chars, units, out + 8, room - 8, &length) != units) {
          length = -1;
        }
      } else if (base::IsASCIIString(kind)) {
        const auto* wrapper = static_cast<const impl::OXASCIIWrapper*>(string);
        const int32_t units = wrapper->Length();
        if (units <= room - 8 && IsASCII(wrapper->Text(), units)) {
          if (units > 0) std::memcpy(out + 8, wrapper->Text(), static_cast<std::size_t>(units));
          length = units;
        }
      }
      if (length >= 0) {
        const auto padded = static_cast<int32_t>(RoundUp(static_cast<uint32_t>(length), 4));
        if (8 + padded <= room) {
          StoreBigEndian32(out, kTypeString);
          StoreBigEndian32(out + 4, static_cast<uint32_t>(length));
          ZeroPad(out + 8 + length, padded - length);
          inWriter_->Commit(8 + padded);
          return;
        }
      }
    }
  }
  WriteStringBuffered(string);
}

// Kept out of line so that the stack buffer is not part of every frame of a nested value.
[[gnu::noinline]] void Serializer::WriteStringBuffered(const data::IOXString* string) {
  const int32_t units = string->Length();
  uint8_t stackBuffer[kStackBufferBytes];
  uint8_t* bytes = stackBuffer;
  HeapBlock heap;
  int32_t length = 0;
  // Try the stack buffer first; measure only when the text does not fit.
  const int32_t consumed =
      string->Encode(0, units, encoding_, kReplacement, stackBuffer, kStackBufferBytes, &length);
  if (consumed != units) {
    CheckTextLength(string, encoding_);
    const int32_t total = EncodedLength(string, encoding_);
    const uint32_t padded = RoundUp(static_cast<uint32_t>(total), 4);
    int32_t capacity = kStackBufferBytes;
    if (padded > static_cast<uint32_t>(kStackBufferBytes)) {
      const uint32_t size = RoundUp(padded, kStackBufferBytes);
      bytes = heap.Allocate(size);
      capacity = static_cast<int32_t>(size);
    }
    if (string->Encode(0, units, encoding_, kReplacement, bytes, capacity, &length) != units ||
        length != total) {
      base::ThrowIllegalState("%s: string changed while being encoded", kSerializePlace);
    }
  }
  PutHeader(kTypeString, static_cast<uint32_t>(length));
  CheckBeforeSending();
  if (length > 0) writer_->Write(bytes, length);
  WritePadding(static_cast<uint32_t>(length));
}

// Data that fits the writer's free room is copied in with its header and pad at once; larger
// data goes to the writer as it stands (from the buffer's capacity on straight to the channel).
void Serializer::WriteData(const data::IOXData* data) {
  CheckDataLength(data);
  const int32_t length = data->Length();
  const auto padded = static_cast<int32_t>(RoundUp(static_cast<uint32_t>(length), 4));
  if (inWriter_ != nullptr && padded <= inWriter_->Room() - 8) {
    uint8_t* out = inWriter_->End();
    StoreBigEndian32(out, kTypeData);
    StoreBigEndian32(out + 4, static_cast<uint32_t>(length));
    if (length > 0) std::memcpy(out + 8, data->Bytes(), static_cast<std::size_t>(length));
    ZeroPad(out + 8 + length, padded - length);
    inWriter_->Commit(8 + padded);
    return;
  }
  PutHeader(kTypeData, static_cast<uint32_t>(length));
  CheckBeforeSending();
  if (length > 0) writer_->Write(data->Bytes(), length);
  WritePadding(static_cast<uint32_t>(length));
}

// The library's lists are read in place; others element by element through Get.
void Serializer::WriteList(const data::IOXList* list, base::ValueKind kind, int32_t depth) {
  const int32_t count = list->Count();
  PutHeader(kTypeList, static_cast<uint32_t>(count));
  if (IOXType* const* values = ValuesOf(list, kind)) {
    int32_t i = 0;
    while (i < count) {
      if (inWriter_ != nullptr) i = PutASCIITexts(values, i, count);
      if (i == count) break;
      WriteElement(values[i], depth + 1);
      ++i;
    }
    return;
  }
  for (int32_t i = 0; i < count; ++i) WriteElement(list->Get(static_cast<uint32_t>(i)), depth + 1);
}

// Exactly Count pairs in the map's iteration order (the order is part of the wire format); an
// iterator that ends early raises rather than leaving the stream short of pairs.
void Serializer::WriteMap(const data::IOXMap* map, base::ValueKind kind, int32_t depth) {
  const int32_t count = map->Count();
  PutHeader(kTypeMap, static_cast<uint32_t>(count));
  ForEachEntry(map, kind, count, [this, depth](const IOXType* key, const IOXType* value) {
    WriteElement(key, depth + 1);
    WriteElement(value, depth + 1);
  });
}

void Serializer::WritePadding(uint32_t length) {
  const uint32_t pad = RoundUp(length, 4) - length;
  if (pad > 0) Put(kZeros, static_cast<int32_t>(pad));
}

}  // namespace oxcore::io
