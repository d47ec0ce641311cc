#include "tools/common/json_form.h"

#include <cmath>
#include <limits>
#include <string>

#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/util/date.h"
#include "tools/common/ordered_map.h"
#include "tools/common/scalar_forms.h"

namespace oxtools {

using namespace oxcore;

namespace {

template <class T>
const T* As(const IOXType* value) {
  return dynamic_cast<const T*>(value);
}

const std::string& TaggedString(const Json& value, const char* tag) {
  if (!value.is_string()) throw FormError(std::string("\"") + tag + "\" needs a string");
  return value.get_ref<const std::string&>();
}

IOXType* MapFromPairs(const Json& pairs) {
  if (!pairs.is_array()) throw FormError("\"$map\" needs a list of [key, value] pairs");
  OrderedMap* map = OrderedMap::Create(CheckedLength(pairs.size(), "\"$map\""));
  for (const Json& pair : pairs) {
    if (!pair.is_array() || pair.size() != 2) {
      throw FormError("\"$map\" needs a list of [key, value] pairs");
    }
    map->PutIfAbsent(FromJson(pair[0]), FromJson(pair[1]));
  }
  return map;
}

IOXType* FromTagged(const std::string& tag, const Json& value) {
  if (tag == "$data") {
    const Bytes bytes = DecodeBase64(TaggedString(value, "$data"));
    return data::NewData(kAutoRelease, bytes.data(), CheckedLength(bytes.size(), "data"));
  }
  if (tag == "$date") {
    const int64_t milliseconds = ParseIsoDate(TaggedString(value, "$date"));
    return util::NewDate(kAutoRelease, static_cast<double>(milliseconds) / 1000.0);
  }
  if (tag == "$double") {
    if (value.is_number()) return data::NewDouble(kAutoRelease, value.get<double>());
    const std::string& text = TaggedString(value, "$double");
    if (text == "NaN") {
      return data::NewDouble(kAutoRelease, std::numeric_limits<double>::quiet_NaN());
    }
    if (text == "Infinity" || text == "-Infinity") {
      const double infinity = std::numeric_limits<double>::infinity();
      return data::NewDouble(kAutoRelease, text[0] == '-' ? -infinity : infinity);
    }
    throw FormError("\"$double\" is a number, \"NaN\", \"Infinity\" or \"-Infinity\"");
  }
  if (tag == "$map") return MapFromPairs(value);
  throw FormError("unknown tagged value \"" + tag + "\"");
}

}  // namespace

Json ToJson(const IOXType* value) {
  if (value == nullptr) return nullptr;
  if (const auto* string = As<data::IOXString>(value)) return Utf8Of(string);
  if (const auto* bytes = As<data::IOXData>(value)) {
    return Json{{"$data", EncodeBase64(bytes->Bytes(), static_cast<size_t>(bytes->Length()))}};
  }
  if (const auto* number = As<data::IOXNumber>(value)) {
    if (number->IsDouble()) {
      const double d = number->DoubleValue();
      if (std::isnan(d)) return Json{{"$double", "NaN"}};
      if (std::isinf(d)) return Json{{"$double", d > 0 ? "Infinity" : "-Infinity"}};
      return d;
    }
    if (number->IsUint()) return number->Uint64Value();
    return number->Int64Value();
  }
  if (const auto* boolean = As<data::IOXBool>(value)) return boolean->BoolValue();
  if (const auto* date = As<util::IOXDate>(value)) {
    return Json{{"$date", FormatIsoDate(date->Milliseconds())}};
  }
  if (const auto* list = As<data::IOXList>(value)) {
    Json array = Json::array();
    for (int32_t i = 0; i < list->Count(); ++i) {
      array.push_back(ToJson(list->Get(static_cast<uint32_t>(i))));
    }
    return array;
  }
  if (const auto* map = As<data::IOXMap>(value)) {
    Json object = Json::object();
    Json pairs = Json::array();
    bool plain = true;
    data::MapIterator* entries = map->Iterator();
    data::IOXMap::Pair pair;
    while (entries->HasNext()) {
      entries->Next(pair);
      const auto* key = As<data::IOXString>(pair.key);
      if (key == nullptr) plain = false;
      if (plain) object[Utf8Of(key)] = ToJson(pair.value);
      pairs.push_back(Json::array({ToJson(pair.key), ToJson(pair.value)}));
    }
    if (plain && object.size() == 1 && object.begin().key().rfind('$', 0) == 0) plain = false;
    return plain ? object : Json{{"$map", pairs}};
  }
  return nullptr;
}

IOXType* FromJson(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
      return data::Nil::Instance();
    case Json::value_t::boolean:
      return data::Bool::Instance(json.get<bool>());
    case Json::value_t::number_integer:
      return data::NewInt(kAutoRelease, json.get<int64_t>());
    case Json::value_t::number_unsigned: {
      const uint64_t value = json.get<uint64_t>();
      // The wire carries signed 64-bit integers: a larger one would arrive as another number.
      if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw FormError("integer out of the signed 64-bit range: " + std::to_string(value));
      return data::NewInt(kAutoRelease, static_cast<int64_t>(value));
    }
    case Json::value_t::number_float:
      return data::NewDouble(kAutoRelease, json.get<double>());
    case Json::value_t::string:
      return StringOfUtf8(json.get_ref<const std::string&>());
    case Json::value_t::array: {
      data::MutableList* list =
          data::NewMutableList(kAutoRelease, CheckedLength(json.size(), "list"));
      for (const Json& element : json) list->Add(FromJson(element));
      return list;
    }
    case Json::value_t::object: {
      if (json.size() == 1 && json.begin().key().rfind('$', 0) == 0) {
        return FromTagged(json.begin().key(), json.begin().value());
      }
      OrderedMap* map = OrderedMap::Create(CheckedLength(json.size(), "map"));
      for (auto entry = json.begin(); entry != json.end(); ++entry) {
        map->PutIfAbsent(StringOfUtf8(entry.key()), FromJson(entry.value()));
      }
      return map;
    }
    default:
      throw FormError("binary JSON values are not supported");
  }
}

std::string DumpJson(const Json& json, int indent) {
  return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace oxtools
