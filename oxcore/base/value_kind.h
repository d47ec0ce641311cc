// What a counted object is, as one small number it reports about itself (IOXType::Kind), so that
// hot paths (string equality and hashing, map keys, the serializer's type dispatch) ask once and
// switch, instead of trying dynamic_cast after dynamic_cast.
//
// The kind is a virtual call rather than a field: a counted object is its table of virtual
// operations and its 32-bit count and nothing else, and on 32-bit Windows those two fill the
// header exactly, so a stored tag would add four bytes to every object. Each value interface
// reports its general kind (kString for any IOXString, kNumber for any IOXNumber, ...), and the
// library's own classes a more precise one that also says how their content may be read; a class
// outside the library that implements an interface gets that interface's general kind.
#pragma once

#include "oxcore/base/cxx_standard.h"

#include <cstdint>

namespace oxcore::base {

enum class ValueKind : uint8_t {
  kOther = 0,  // none of the value interfaces below (channels, iterators, requests, ...)

  // IOXString
  kString,         // a string class the library does not know: Chars() tells its storage
  kUTF16String,    // data::UTF16String: contiguous UTF-16 storage, never changes
  kASCIIString,    // impl::OXASCIIWrapper: single-byte text, no UTF-16 storage
  kLiteral,        // impl::OXLiteral: an interned, immortal ASCII wrapper
  kMutableString,  // data::MutableString: contiguous UTF-16 storage that may change

  // IOXData
  kData,

  // IOXNumber
  kNumber,  // a number class the library does not know
  kInt,     // data::Int
  kUint,    // data::Uint
  kDouble,  // data::Double

  kBool,  // IOXBool
  kNull,  // IOXNull
  kDate,  // util::IOXDate

  // IOXList
  kList,         // a list class the library does not know
  kFixedList,    // data::List
  kMutableList,  // data::MutableList

  // IOXMap
  kMap,         // a map class the library does not know
  kFixedMap,    // data::Map
  kMutableMap,  // data::MutableMap
};

constexpr bool IsString(ValueKind kind) noexcept {
  return kind >= ValueKind::kString && kind <= ValueKind::kMutableString;
}
// A string whose Chars() is its whole content, read in place.
constexpr bool HasUTF16Storage(ValueKind kind) noexcept {
  return kind == ValueKind::kUTF16String || kind == ValueKind::kMutableString;
}
// An impl::OXASCIIWrapper (a literal included).
constexpr bool IsASCIIString(ValueKind kind) noexcept {
  return kind == ValueKind::kASCIIString || kind == ValueKind::kLiteral;
}
constexpr bool IsData(ValueKind kind) noexcept { return kind == ValueKind::kData; }
constexpr bool IsNumber(ValueKind kind) noexcept {
  return kind >= ValueKind::kNumber && kind <= ValueKind::kDouble;
}
constexpr bool IsList(ValueKind kind) noexcept {
  return kind >= ValueKind::kList && kind <= ValueKind::kMutableList;
}
constexpr bool IsMap(ValueKind kind) noexcept {
  return kind >= ValueKind::kMap && kind <= ValueKind::kMutableMap;
}
// The interfaces that carry Copy (util::IOXCloning): strings, data, lists and maps. An object of
// kind kOther may still implement it; only dynamic_cast can tell.
constexpr bool IsCloning(ValueKind kind) noexcept {
  return IsString(kind) || IsData(kind) || IsList(kind) || IsMap(kind);
}

}  // namespace oxcore::base
