/*
 * Decodes serialized bytes into values and, alongside, into lines that show each value's offset,
 * depth, type and text. Each call of Dumper::Next yields one item and moves the shared position
 * at_ forward; in a stream it also recognises tags and names the records. ReadValue descends
 * through lists and maps, and every read goes through Take, which checks the bounds. Input that
 * does not fit raises DumpError with the offset where something else was expected. LineText turns
 * a finished line into text.
 */
#include "tools/common/dump.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/io/serializer.h"
#include "oxcore/util/date.h"
#include "tools/common/ordered_map.h"
#include "tools/common/text_form.h"

namespace oxtools {

using namespace oxcore;

namespace {

constexpr uint8_t kTag[] = {'O', 'X', 'N', 'C'};

std::string Number(uint64_t value) { return std::to_string(value); }

// The kind of a record by its shape.
std::string RecordKind(const IOXType* value) {
  if (dynamic_cast<const data::IOXNull*>(value) != nullptr) return "closing";
  const auto* list = dynamic_cast<const data::IOXList*>(value);
  // The count is tested before Get(1) is reached. ["ping", {}] is a request and [1, {}] an error,
  // while [7, {}] or a list without a map in second place stays a plain "record".
  if (list == nullptr || list->Count() < 2 ||
      dynamic_cast<const data::IOXMap*>(list->Get(1)) == nullptr) {
    return "record";
  }
  if (dynamic_cast<const data::IOXString*>(list->Get(0)) != nullptr) return "request";
  if (const auto* kind = dynamic_cast<const data::IOXNumber*>(list->Get(0))) {
    switch (kind->IntValue()) {
      case 0:
        return "result";
      case 1:
        return "error";
      case 2:
        return "progress";
      default:
        break;
    }
  }
  return "record";
}

}  // namespace

DumpError::DumpError(uint64_t offset, const std::string& expected)
    : FormError("offset " + Number(offset) + ": expected " + expected) {}

// Compares with the bytes left instead of adding to at_, so a huge count cannot wrap around. On
// failure at_ has not moved, and the offset reported is where the read began. The pointer returned
// points into input_.
const uint8_t* Dumper::Take(uint64_t count, const char* what) {
  const uint64_t left = input_.size() - at_;
  if (count > left) {
    throw DumpError(at_,
                    Number(count) + " bytes of " + what + ", found " +
                        (left == 0 ? std::string("the end of the input") : "only " + Number(left)));
  }
  const uint8_t* bytes = input_.data() + at_;
  at_ += count;
  return bytes;
}

// The most significant byte comes first: 00 00 01 02 gives 258. The casts come before the shifts
// because a byte would otherwise be promoted to int, where a shift by 24 can reach the sign bit.
uint32_t Dumper::Word(const char* what) {
  const uint8_t* b = Take(4, what);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

uint64_t Dumper::DoubleWord(const char* what) {
  const uint8_t* b = Take(8, what);
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | b[i];
  return value;
}

IOXType* Dumper::ReadValue(int depth, const std::string& label, std::vector<DumpLine>* lines) {
  const uint64_t start = at_;
  const uint32_t id = Word("a type id");
  // An index is kept, not a reference, since reading nested values appends to `lines` and may move
  // its elements. The line is added now so that it precedes its children; type and text are filled
  // in later.
  const size_t lineIndex = lines->size();
  lines->push_back({start, depth, label, "", ""});
  IOXType* value = nullptr;
  std::string type;
  switch (id) {
    case io::kTypeNull:
      type = "null";
      value = data::Nil::Instance();
      break;
    case io::kTypeInt32:
      type = "int32";
      // The cast restores the sign: FF FF FF FF is shown as -1.
      value = data::NewInt(kAutoRelease, static_cast<int32_t>(Word("an int32")));
      break;
    case io::kTypeBool:
      type = "bool";
      value = data::Bool::Instance(Word("a bool") != 0);
      break;
    case io::kTypeDouble: {
      type = "double";
      const uint64_t bits = DoubleWord("a double");
      double number;
      std::memcpy(&number, &bits, sizeof number);
      value = data::NewDouble(kAutoRelease, number);
      break;
    }
    case io::kTypeString:
    case io::kTypeData: {
      const bool isString = id == io::kTypeString;
      type = isString ? "string" : "data";
      // Kept so that an error points at the length itself; at_ has moved past it by then.
      const uint64_t lengthAt = at_;
      const uint32_t length = Word("a byte length");
      if (length > io::Serializer::kMaxLength) {
        throw DumpError(lengthAt, "a byte length of at most " + Number(io::Serializer::kMaxLength) +
                                      ", found " + Number(length));
      }
      const uint64_t textAt = at_;
      // Rounds up to a multiple of four: 5 bytes take 8, 0 take none. Widening first keeps the
      // addition from wrapping. The pad is skipped unchecked, and only `length` bytes enter the
      // value.
      const uint8_t* bytes = Take((static_cast<uint64_t>(length) + 3) / 4 * 4,
                                  isString ? "text and pad" : "data and pad");
      if (isString) {
        try {
          value = StringOfUtf8(std::string(reinterpret_cast<const char*>(bytes), length));
        } catch (const FormError&) {
          throw DumpError(textAt, Number(length) + " bytes of UTF-8 text");
        }
      } else {
        value = data::NewData(kAutoRelease, bytes, static_cast<int32_t>(length));
      }
      break;
    }
    case io::kTypeList:
    case io::kTypeMap: {
      const bool isList = id == io::kTypeList;
      type = isList ? "list" : "map";
      // `depth` counts the lists and maps around this one, so depth + 1 includes it. The check
      // also bounds the recursion of ReadValue.
      if (depth + 1 > io::Serializer::kMaxNesting) {
        throw DumpError(
            start, "at most " + Number(io::Serializer::kMaxNesting) + " nested lists and maps");
      }
      const uint64_t countAt = at_;
      const int32_t count = static_cast<int32_t>(Word("a count"));
      if (count < 0)
        throw DumpError(countAt, "a count of 0 or more, found " + std::to_string(count));
      // The count is only a claim until the elements are read. With the cap, a count of two
      // billion with nothing behind it fails at the first missing element instead of reserving
      // room for all.
      const int32_t reserve = std::min(count, io::Serializer::kMaxReservedCount);
      (*lines)[lineIndex].text = std::to_string(count);
      if (isList) {
        data::MutableList* list = data::NewMutableList(kAutoRelease, reserve);
        for (int32_t i = 0; i < count; ++i) {
          list->Add(ReadValue(depth + 1, "[" + std::to_string(i) + "]", lines));
        }
        value = list;
      } else {
        OrderedMap* map = OrderedMap::Create(reserve);
        for (int32_t i = 0; i < count; ++i) {
          // Two statements fix the order: as arguments of one call, key and value could be read in
          // either order. Both get lines even if the key is a repeat.
          IOXType* key = ReadValue(depth + 1, "key", lines);
          IOXType* entry = ReadValue(depth + 1, "value", lines);
          map->PutIfAbsent(key, entry);
        }
        value = map;
      }
      break;
    }
    case io::kTypeInt64:
      type = "int64";
      value = data::NewInt(kAutoRelease, static_cast<int64_t>(DoubleWord("an int64")));
      break;
    case io::kTypeDate:
      type = "date";
      value = util::NewDate(
          kAutoRelease, static_cast<double>(static_cast<int64_t>(DoubleWord("a date"))) / 1000.0);
      break;
    default: {
      char found[16];
      std::snprintf(found, sizeof found, "0x%08X", id);
      throw DumpError(start, std::string("a type id from 0 to 9, found ") + found);
    }
  }
  DumpLine& line = (*lines)[lineIndex];
  line.type = type;
  // Lists and maps keep the count set above as their text, and null needs none beyond its type.
  if (id != io::kTypeList && id != io::kTypeMap && id != io::kTypeNull) line.text = TextOf(value);
  return value;
}

bool Dumper::Next(DumpItem* item) {
  *item = DumpItem();
  item->offset = at_;
  if (at_ == input_.size()) {
    // A stream must at least have its tag, so empty input is an error there; without a stream it
    // simply has no items.
    if (stream_ && at_ == 0)
      throw DumpError(0, "the stream tag \"OXNC\", found the end of the input");
    return false;
  }
  // The size test guards memcmp near the end of the input. In a stream a tag may appear again
  // later and starts a new handshake; a type id from 0 to 9 cannot be mistaken for it.
  const bool tagHere = input_.size() - at_ >= 4 && std::memcmp(input_.data() + at_, kTag, 4) == 0;
  if (stream_ && (at_ == 0 || tagHere)) {
    if (!tagHere) throw DumpError(at_, "the stream tag \"OXNC\"");
    Take(4, "the stream tag");
    item->kind = "tag";
    item->tag = "OXNC";
    item->protocol = Word("the protocol number");
    item->size = 8;
    item->lines.push_back(
        {item->offset, 0, "", "tag", "\"OXNC\" protocol " + Number(item->protocol)});
    expectHandshake_ = true;
    return true;
  }
  // If this throws, item->lines keeps the lines begun so far. Enclosing lists and maps then have a
  // count but no type yet, as that is set last.
  IOXType* value = ReadValue(0, "", &item->lines);
  item->value = value;
  item->size = at_ - item->offset;
  if (!stream_) {
    item->kind = "value";
  } else if (expectHandshake_) {
    item->kind = "handshake";
    expectHandshake_ = false;
  } else {
    item->kind = RecordKind(value);
  }
  // ReadValue adds the outermost value's line first, so lines[0] exists and is the one to label.
  if (stream_) item->lines[0].label = item->kind;
  return true;
}

std::string LineText(const DumpLine& line) {
  char offset[24];
  std::snprintf(offset, sizeof offset, "%08llx  ", static_cast<unsigned long long>(line.offset));
  // Two spaces per level: a value inside a list inside a map has depth 2 and is indented by four.
  std::string text = offset + std::string(static_cast<size_t>(line.depth) * 2, ' ');
  if (!line.label.empty()) text += line.label + " ";
  text += line.type;
  if (!line.text.empty()) {
    // Multi-line texts (a list or map used as a map key) stay on one line.
    std::string shown = line.text;
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    text += " " + shown;
  }
  return text;
}

}  // namespace oxtools
