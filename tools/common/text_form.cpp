#include "tools/common/text_form.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/util/date.h"
#include "tools/common/json_form.h"
#include "tools/common/ordered_map.h"
#include "tools/common/scalar_forms.h"

namespace oxtools {

using namespace oxcore;

namespace {

std::string Pad(int count) { return std::string(static_cast<size_t>(count), ' '); }

bool IsPlainName(const std::string& text) {
  if (text.empty() || text == "true" || text == "false" || text == "null") return false;
  const char first = text[0];
  if (!(std::isalpha(static_cast<unsigned char>(first)) || first == '_')) return false;
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) {
      return false;
    }
  }
  return true;
}

template <class T>
const T* As(const IOXType* value) {
  return dynamic_cast<const T*>(value);
}

}  // namespace

std::string KeyText(const IOXType* key) {
  if (const auto* string = As<data::IOXString>(key)) {
    const std::string text = Utf8Of(string);
    if (IsPlainName(text)) return text;
  }
  return TextOf(key, 0);
}

std::string TextOf(const IOXType* value, int indent) {
  if (value == nullptr) return "null";
  if (const auto* string = As<data::IOXString>(value)) return DumpJson(Json(Utf8Of(string)));
  if (const auto* bytes = As<data::IOXData>(value)) {
    return "base64:" + EncodeBase64(bytes->Bytes(), static_cast<size_t>(bytes->Length()));
  }
  if (const auto* number = As<data::IOXNumber>(value)) {
    if (number->IsDouble()) return FormatDouble(number->DoubleValue());
    if (number->IsUint()) return std::to_string(number->Uint64Value());
    return std::to_string(number->Int64Value());
  }
  if (const auto* boolean = As<data::IOXBool>(value))
    return boolean->BoolValue() ? "true" : "false";
  if (const auto* date = As<util::IOXDate>(value)) return "@" + FormatIsoDate(date->Milliseconds());
  if (const auto* list = As<data::IOXList>(value)) {
    if (list->Count() == 0) return "[]";
    std::string text = "[\n";
    for (int32_t i = 0; i < list->Count(); ++i) {
      text += Pad(indent + 2) + TextOf(list->Get(static_cast<uint32_t>(i)), indent + 2) + "\n";
    }
    return text + Pad(indent) + "]";
  }
  if (const auto* map = As<data::IOXMap>(value)) {
    if (map->Count() == 0) return "{}";
    std::string text = "{\n";
    data::MapIterator* entries = map->Iterator();
    data::IOXMap::Pair pair;
    while (entries->HasNext()) {
      entries->Next(pair);
      text += Pad(indent + 2) + KeyText(pair.key) + " = " + TextOf(pair.value, indent + 2) + "\n";
    }
    return text + Pad(indent) + "}";
  }
  return "null";  // IOXNull: the only other kind a stream carries
}

IOXType* SortedCopy(IOXType* value) {
  if (auto* list = dynamic_cast<data::IOXList*>(value)) {
    data::MutableList* copy =
        data::NewMutableList(kAutoRelease, list->Count() < 1024 ? list->Count() : 1024);
    for (int32_t i = 0; i < list->Count(); ++i)
      copy->Add(SortedCopy(list->Get(static_cast<uint32_t>(i))));
    return copy;
  }
  auto* map = dynamic_cast<data::IOXMap*>(value);
  if (map == nullptr) return value;
  struct Entry {
    std::string text;
    IOXType* key;
    IOXType* value;
  };
  std::vector<Entry> entries;
  data::IOXMap::Pair pair;
  for (data::MapIterator* at = map->Iterator(); at->HasNext();) {
    at->Next(pair);
    entries.push_back({KeyText(pair.key), pair.key, pair.value});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.text < b.text; });
  OrderedMap* copy = OrderedMap::Create(map->Count());
  for (const Entry& entry : entries)
    copy->PutIfAbsent(SortedCopy(entry.key), SortedCopy(entry.value));
  return copy;
}

std::string ResultLines(const data::IOXMap* map) {
  std::string text;
  data::MapIterator* entries = map->Iterator();
  data::IOXMap::Pair pair;
  while (entries->HasNext()) {
    entries->Next(pair);
    const bool json = As<data::IOXString>(pair.value) != nullptr ||
                      As<data::IOXList>(pair.value) != nullptr ||
                      As<data::IOXMap>(pair.value) != nullptr;
    text += KeyText(pair.key) +
            (json ? " := " + DumpJson(ToJson(pair.value)) : " = " + TextOf(pair.value, 0)) + "\n";
  }
  return text;
}

}  // namespace oxtools
